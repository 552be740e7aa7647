// Process entry point.
#include "app/run.h"

int main(int argc, char** argv) {
  app::run(argc, argv);
}
