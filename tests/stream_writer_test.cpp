// Complete writes: every byte reaches the descriptor through short writes,
// EINTR and EAGAIN; EPIPE means the reader is gone; any other error is
// reported with its errno. And the size of the stream's writes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/events/write_all.h"
#include "capture/capture.h"
#include "capture/stream_clock.h"
#include "capture/stream_writer.h"
#include "support/wait.h"

namespace {

using app::WriteResult;

// One scripted answer of write(): bytes taken, or -1 with an errno.
struct Answer {
  ssize_t result;
  int error = 0;
};

std::deque<Answer> answers;
std::string taken;
int polls = 0;

ssize_t scriptedWrite(int, const void* data, std::size_t size) {
  Answer answer{static_cast<ssize_t>(size)};
  if (!answers.empty()) {
    answer = answers.front();
    answers.pop_front();
  }
  if (answer.result < 0) {
    errno = answer.error;
    return -1;
  }
  const auto count = std::min(static_cast<std::size_t>(answer.result), size);
  taken.append(static_cast<const char*>(data), count);
  return static_cast<ssize_t>(count);
}

int scriptedPoll(pollfd* fds, nfds_t, int) {
  ++polls;
  fds[0].revents = POLLOUT;
  return 1;
}

struct Case {
  const char* name;
  std::vector<Answer> answers;
  WriteResult result;
  std::size_t bytesTaken;
  int polls;
  int error = 0;  // errno after a failure
};

class WriterSeam : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    answers.assign(GetParam().answers.begin(), GetParam().answers.end());
    taken.clear();
    polls = 0;
    app::writerCalls = {scriptedWrite, scriptedPoll};
  }
  void TearDown() override { app::writerCalls = app::kSystemWriterCalls; }
};

TEST_P(WriterSeam, HandsOverEveryByteOrSaysWhyNot) {
  const std::string payload = "0123456789abcdef";
  EXPECT_EQ(app::writeAll(1, payload.data(), payload.size()), GetParam().result);
  if (GetParam().result == WriteResult::failed) {
    EXPECT_EQ(errno, GetParam().error);
  }
  EXPECT_EQ(taken, payload.substr(0, GetParam().bytesTaken));
  EXPECT_EQ(polls, GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterSeam,
    testing::Values(
        Case{"whole", {}, WriteResult::written, 16, 0},
        Case{"short_writes", {{5}, {1}, {7}}, WriteResult::written, 16, 0},
        Case{"eintr_retried", {{-1, EINTR}, {3}, {-1, EINTR}}, WriteResult::written, 16, 0},
        Case{"eagain_waits_for_room",
             {{4}, {-1, EAGAIN}, {-1, EAGAIN}},
             WriteResult::written,
             16,
             2},
        Case{"epipe_is_reader_gone", {{6}, {-1, EPIPE}}, WriteResult::readerGone, 6, 0},
        Case{"eio_fails", {{3}, {-1, EIO}}, WriteResult::failed, 3, 0, EIO},
        Case{"enospc_fails", {{-1, ENOSPC}}, WriteResult::failed, 0, 0, ENOSPC},
        Case{"nothing_taken_fails_as_eio", {{0}}, WriteResult::failed, 0, 0, EIO}),
    [](const auto& p) { return std::string(p.param.name); });

// The stream's writes on a pipe or a socket are small enough for the kernel
// to take all or nothing, so a writer cut off mid-write never leaves part of
// a frame; elsewhere they are large. Always whole frames.
TEST(StreamChunks, AtomicOnPipesAndSocketsWholeFramesEverywhere) {
  int pipeFds[2];
  int socketFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketFds), 0);
  const int file = ::open("/tmp", O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  for (const std::size_t frameBytes : {4U, 8U, 24U, 36U}) {
    for (const int fd : {pipeFds[1], socketFds[1]}) {
      const std::size_t chunk = capture::streamChunkBytes(fd, frameBytes);
      EXPECT_LE(chunk, static_cast<std::size_t>(PIPE_BUF));
      EXPECT_GT(chunk + frameBytes, static_cast<std::size_t>(PIPE_BUF));
      EXPECT_EQ(chunk % frameBytes, 0U);
    }
    const std::size_t large = capture::streamChunkBytes(file, frameBytes);
    EXPECT_GE(large, 512U * 1024);
    EXPECT_EQ(large % frameBytes, 0U);
  }
  // A frame wider than PIPE_BUF still goes out whole.
  EXPECT_EQ(capture::streamChunkBytes(pipeFds[1], 4 * 2048), 4U * 2048);
  for (const int fd : {pipeFds[0], pipeFds[1], socketFds[0], socketFds[1], file}) ::close(fd);
}

// On a pipe, the stream may go out in writes larger than PIPE_BUF that never
// wait, but only for frames that a cut at a page's end cannot split; never
// on sockets or files, which take such writes in other pieces.
TEST(StreamSpans, OnlyOnPipesWithFramesThatDivideAPage) {
  int pipeFds[2];
  int socketFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketFds), 0);
  const int file = ::open("/tmp", O_TMPFILE | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  for (const std::size_t frameBytes : {4U, 8U, 16U, 24U, 36U}) {
    const std::size_t span = capture::streamSpanBytes(pipeFds[1], frameBytes);
    if (PIPE_BUF % frameBytes == 0) {
      EXPECT_GT(span, static_cast<std::size_t>(PIPE_BUF)) << frameBytes;
      EXPECT_EQ(span % frameBytes, 0U);
    } else {
      EXPECT_EQ(span, 0U) << frameBytes;
    }
    EXPECT_EQ(capture::streamSpanBytes(socketFds[1], frameBytes), 0U);
    EXPECT_EQ(capture::streamSpanBytes(file, frameBytes), 0U);
  }
  for (const int fd : {pipeFds[0], pipeFds[1], socketFds[0], socketFds[1], file}) ::close(fd);
}

// The ring and a pipe for the writer's tests: stereo frames, a pattern that
// shows any byte lost, doubled or moved.
class WriteToPipe : public testing::Test {
 protected:
  static constexpr std::size_t kFrameBytes = 8;
  static constexpr std::size_t kRingBytes = 32 * 1024;
  void SetUp() override {
    ASSERT_EQ(::pipe(fds_), 0);
    capture::ring.allocate(kRingBytes, kFrameBytes);
  }
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
  }
  // Appends `bytes` of the pattern to the ring; what finds no room is dropped
  // and becomes silence.
  void append(std::size_t bytes) {
    const auto space = capture::ring.reserve(bytes, kFrameBytes);
    for (std::size_t i = 0; i < space.firstBytes; ++i) space.first[i] = patternAt(next_ + i);
    for (std::size_t i = 0; i < space.secondBytes; ++i) {
      space.second[i] = patternAt(next_ + space.firstBytes + i);
    }
    next_ += space.bytes();
    capture::ring.commit(space, bytes);
  }
  static unsigned char patternAt(std::size_t i) {
    return static_cast<unsigned char>(i * 7 + i / 251);
  }
  std::string pattern(std::size_t from, std::size_t bytes) const {
    std::string out;
    for (std::size_t i = from; i < from + bytes; ++i)
      out.push_back(static_cast<char>(patternAt(i)));
    return out;
  }
  std::size_t queued() const {
    int bytes = 0;
    ::ioctl(fds_[0], FIONREAD, &bytes);
    return static_cast<std::size_t>(bytes);
  }
  // Reads `bytes`, or what comes of them within a bound.
  std::string drain(std::size_t bytes) const {
    std::string out(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
      pollfd readable{fds_[0], POLLIN, 0};
      if (::poll(&readable, 1, 2000) <= 0) break;
      const ssize_t n = ::read(fds_[0], out.data() + got, bytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  app::WriteResult writeAll() const {
    return capture::writeFromRing(fds_[1], capture::streamChunkBytes(fds_[1], kFrameBytes),
                                  capture::streamChunkBytes(fds_[1], kFrameBytes),
                                  capture::streamSpanBytes(fds_[1], kFrameBytes));
  }
  int fds_[2] = {-1, -1};
  std::size_t next_ = 0;
};

// Write system calls this process has made so far.
std::uint64_t writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return 0;
}

// A pipe with room takes a whole cycle, and a gap's silence, in one write
// each, so its reader is woken once per cycle.
TEST_F(WriteToPipe, OneWritePerStretchWhenThePipeHasRoom) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime writes through calls of its own: the count is off.
  GTEST_SKIP() << "write calls are not counted under a sanitizer";
#endif
  if (capture::streamSpanBytes(fds_[1], kFrameBytes) == 0) GTEST_SKIP() << "no such writes here";
  append(8192);
  const std::uint64_t before = writeCalls();
  ASSERT_EQ(writeAll(), app::WriteResult::written);
  EXPECT_EQ(writeCalls() - before, 1U);
  EXPECT_EQ(drain(8192), pattern(0, 8192));
  // 24 KiB reach the ring's end; of the next 16 KiB, 8 KiB fit at its start
  // and the other 8 KiB are dropped: silence after them.
  append(24 * 1024);
  append(16 * 1024);
  capture::ring.closeOverflow();
  const std::uint64_t again = writeCalls();
  ASSERT_EQ(writeAll(), app::WriteResult::written);
  EXPECT_EQ(writeCalls() - again, 3U);  // to the ring's end, from its start, the silence
  EXPECT_EQ(drain(32 * 1024), pattern(8192, 32 * 1024));
  EXPECT_EQ(drain(8 * 1024), std::string(8 * 1024, '\0'));
  EXPECT_EQ(queued(), 0U);
}

// A pipe with room for part of a stretch takes that part at once; the rest
// waits for the reader in writes of PIPE_BUF. Every byte arrives, in order.
TEST_F(WriteToPipe, APipeWithLittleRoomGetsTheRestAsItsReaderReads) {
  // All but one page full.
  const std::string filler(60 * 1024, 'x');
  for (std::size_t at = 0; at < filler.size(); at += PIPE_BUF) {
    ASSERT_EQ(::write(fds_[1], filler.data() + at, PIPE_BUF), PIPE_BUF);
  }
  append(24 * 1024);
  app::WriteResult result = app::WriteResult::failed;
  std::thread writer([&] { result = writeAll(); });
  // The writer filled the last page and waits for room.
  EXPECT_TRUE(support::waitUntil([&] { return queued() == 64 * 1024; }, std::chrono::seconds(5)));
  const std::string out = drain(filler.size() + 24 * 1024);
  writer.join();
  EXPECT_EQ(result, app::WriteResult::written);
  EXPECT_EQ(out, filler + pattern(0, 24 * 1024));
}

// Whether this process's writer thread sleeps (its state in /proc).
bool writerThreadSleeps() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (name != "vesk-writer") continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const auto end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return true;
  }
  return false;
}

// ioBlock wakes the writer thread only once a batch waits in the ring. A
// cycle below it reaches the reader all the same, at the writer's next look,
// with no wake and nothing more coming.
TEST_F(WriteToPipe, TheWriterThreadHandsOnWhatWaitsBelowABatch) {
  capture::batchWriterWakes(kRingBytes / 2);
  capture::startStreamWriter(fds_[1], [](int) {});
  // Asleep in its wait, the empty ring seen: only its own look brings it back.
  ASSERT_TRUE(support::waitUntil([] { return writerThreadSleeps(); }, std::chrono::seconds(5)));
  // ioBlock's own path: into the ring, and a wake only above the batch.
  const std::string cycle = pattern(0, 4096);
  capture::appendBytes(reinterpret_cast<const unsigned char*>(cycle.data()), cycle.size(),
                       kFrameBytes);
  EXPECT_EQ(drain(cycle.size()), cycle);
  capture::batchWriterWakes(0);
  EXPECT_TRUE(capture::finishStreamWriter(std::chrono::seconds(5)));
}

}  // namespace
