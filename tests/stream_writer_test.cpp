// Complete writes: every byte reaches the descriptor through short writes,
// EINTR and EAGAIN; EPIPE means the reader is gone; any other error is
// reported with its errno. And the size of the stream's writes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "app/events/write_all.h"
#include "capture/stream_writer.h"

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

}  // namespace
