// The stream writer: every byte reaches the descriptor through short writes,
// EINTR and EAGAIN; EPIPE means the reader is gone; abandonWrites frees a
// writer stuck on a reader that stopped reading.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

#include "capture/stream_writer.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using capture::WriteResult;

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
};

class WriterSeam : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    answers.assign(GetParam().answers.begin(), GetParam().answers.end());
    taken.clear();
    polls = 0;
    capture::writerCalls = {scriptedWrite, scriptedPoll};
  }
  void TearDown() override { capture::writerCalls = capture::kSystemWriterCalls; }
};

TEST_P(WriterSeam, HandsOverEveryByteOrSaysWhyNot) {
  const std::string payload = "0123456789abcdef";
  EXPECT_EQ(capture::writeAll(1, payload.data(), payload.size()), GetParam().result);
  EXPECT_EQ(taken, payload.substr(0, GetParam().bytesTaken));
  EXPECT_EQ(polls, GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterSeam,
    testing::Values(
        Case{"whole", {}, WriteResult::written, 16, 0},
        Case{"short_writes", {{5}, {1}, {7}}, WriteResult::written, 16, 0},
        Case{"eintr_retried", {{-1, EINTR}, {3}, {-1, EINTR}}, WriteResult::written, 16, 0},
        Case{"eagain_waits_for_room", {{4}, {-1, EAGAIN}, {-1, EAGAIN}}, WriteResult::written, 16, 2},
        Case{"epipe_is_reader_gone", {{6}, {-1, EPIPE}}, WriteResult::readerGone, 6, 0},
        Case{"other_error_fails", {{-1, EIO}}, WriteResult::failed, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A real pipe that nobody reads: the writer waits for room until it is told
// to give up. Runs in a child process, since abandoning is for good.
TEST(WriterAbandon, FreesAWriterBlockedOnAFullPipe) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK) != 0) std::_Exit(2);
        std::vector<char> chunk(1 << 20, 'x');
        WriteResult result = WriteResult::written;
        std::thread writer([&] { result = capture::writeAll(fds[1], chunk.data(), chunk.size()); });
        // Let the pipe fill; the writer then waits in poll.
        support::waitUntil(
            [&] {
              int queued = 0;
              ::ioctl(fds[0], FIONREAD, &queued);
              return queued >= 65536;
            },
            5s);
        capture::abandonWrites();
        writer.join();
        std::_Exit(result == WriteResult::abandoned && capture::writesAbandoned() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WriterOutput, PipeGetsADescriptionOfItsOwnLeavingTheParentsBlocking) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(2);
        const int own = capture::openStreamOutput();
        const bool ownIsNonBlocking = (::fcntl(own, F_GETFL) & O_NONBLOCK) != 0;
        const bool stdoutBlocking = (::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0;
        const char byte = 'z';
        char back = 0;
        const bool samePipe = ::write(own, &byte, 1) == 1 && ::read(fds[0], &back, 1) == 1;
        std::_Exit(own != STDOUT_FILENO && ownIsNonBlocking && stdoutBlocking && samePipe &&
                           back == 'z'
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WriterOutput, SocketIsWrittenWithoutBlockingOrChangingItsFlags) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
          std::_Exit(2);
        }
        const int out = capture::openStreamOutput();
        std::vector<char> chunk(1 << 16, 'y');
        // Fill the socket, then a write must wait (EAGAIN path) rather than
        // block in the kernel: abandoning from another thread frees it.
        std::thread writer([&] {
          while (capture::writeAll(out, chunk.data(), chunk.size()) == WriteResult::written) {
          }
        });
        support::waitUntil(
            [&] {
              int queued = 0;
              ::ioctl(fds[0], FIONREAD, &queued);
              return queued >= (1 << 16);
            },
            5s);
        capture::abandonWrites();
        writer.join();
        std::_Exit((::fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
