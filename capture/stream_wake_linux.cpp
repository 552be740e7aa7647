// The stream writer's wake on Linux: a futex word.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "capture/stream_wake.h"

namespace capture {
namespace {

// A futex word, 1 once woken, and whether the writer sleeps on it. The
// producer sets the word, then reads the count; the writer raises the count,
// then sleeps only while the word is still 0. Sequentially consistent both:
// either the producer sees the sleeper and wakes it, or the writer sees the
// word set and does not sleep.
std::atomic<std::uint32_t> streamWoken{0};
std::atomic<std::uint32_t> streamSleepers{0};
static_assert(sizeof(streamWoken) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
           const timespec* bound = nullptr) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, bound,
                   nullptr, 0);
}

}  // namespace

void wakeStreamWriter() {
  // A wake already pending, or nobody asleep: no system call.
  if (streamWoken.exchange(1) == 0 && streamSleepers.load() != 0) {
    const int saved = errno;
    futex(streamWoken, FUTEX_WAKE_PRIVATE, 1);
    errno = saved;
  }
}

void waitForStreamWake(std::chrono::nanoseconds bound) {
  if (streamWoken.exchange(0) == 1) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
  const timespec relative{static_cast<time_t>(seconds.count()),
                          static_cast<long>((bound - seconds).count())};
  streamSleepers.fetch_add(1);
  // Sleeps only while the word is still 0: a wake between the exchange above
  // and here makes this return at once.
  futex(streamWoken, FUTEX_WAIT_PRIVATE, 0, &relative);
  streamSleepers.fetch_sub(1);
  streamWoken.exchange(0);
}

}  // namespace capture
