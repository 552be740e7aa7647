// The bounded wait every test uses: poll a condition until it holds or the
// bound has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration bound,
                      std::chrono::steady_clock::duration period = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace support
