// The stream writer's wake between two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "capture/stream_wake.h"

namespace {

using namespace std::chrono_literals;

// Ping-pong: each value is published only once the waiter has taken the one
// before, so every wake races the waiter on its way into its wait. A lost
// wake leaves the waiter asleep with a value it has not taken.
TEST(StreamWake, NoWakeIsLostOnTheWayIntoTheWait) {
  constexpr int kRounds = 100000;
  std::atomic<int> published{0};
  std::atomic<int> taken{0};
  auto waiter = std::async(std::launch::async, [&] {
    int seen = 0;
    while (seen < kRounds) {
      const int now = published.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        taken.store(seen, std::memory_order_release);
        continue;
      }
      capture::waitForStreamWake(10s);
    }
  });
  for (int i = 1; i <= kRounds; ++i) {
    published.store(i, std::memory_order_release);
    capture::wakeStreamWriter();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (taken.load(std::memory_order_acquire) != i &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (taken.load() != i) {
      ADD_FAILURE() << "the waiter slept through the wake of " << i;
      published.store(kRounds);
      capture::wakeStreamWriter();
      break;
    }
  }
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

// The writer also looks at the ring on its own: a wait ends at its bound
// with no wake.
TEST(StreamWake, AWaitEndsAtItsBoundWithoutAWake) {
  auto waiter = std::async(std::launch::async, [] { capture::waitForStreamWake(20ms); });
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

}  // namespace
