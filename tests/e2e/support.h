// What the end-to-end tests share: a private sound server per test, child
// processes, bounded waits, and measurements of captured audio.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `condition` every 10 ms (conditions here often ask the server) until
// it holds or `timeout` has passed.
inline bool waitUntil(const std::function<bool()>& condition, Clock::duration timeout) {
  return support::waitUntil(condition, timeout, 10ms);
}

// Runs a shell command (bounded by `timeout` seconds); returns its stdout.
std::string shell(const std::string& command, int timeoutSeconds = 10);

// A private server started by scripts/soundserver in a fresh temporary
// directory; this process's environment points at it while it lives.
class SoundServer {
 public:
  explicit SoundServer(std::string kind);  // "pulseaudio" or "pipewire"
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool start();
  // PulseAudio only: the server back (after crash()) with no devices at all.
  bool startBare();
  void stop();
  void crash();   // SIGKILL, as a server crash
  void pause();   // SIGSTOP: a server that stops answering
  void resume();  // SIGCONT
  // PulseAudio: a null sink loaded after start() runs as a sound card's does,
  // whatever the default output (scripts/soundserver drive). True on
  // success; on PipeWire, where the graph drives it, it does nothing.
  bool drive(const std::string& sink);
  const std::string& kind() const { return kind_; }
  const std::string& dir() const { return dir_; }

  // pactl against this server.
  std::string pactl(const std::string& arguments) const;
  // Source outputs as "index<TAB>source name<TAB>media.name" lines.
  std::vector<std::string> sourceOutputs() const;
  std::vector<std::string> clientNames() const;
  // The source output whose media.name is `mediaName`, as its source's name
  // (the first, when there are several).
  std::string sourceOf(const std::string& mediaName) const;
  // Every source output named so, as its source's name, in the server's order.
  std::vector<std::string> sourcesOf(const std::string& mediaName) const;

 private:
  bool startAs(const std::string& kind);
  std::string kind_;
  std::string dir_;
  bool running_ = false;
};

// The pitch of the sine the private server's microphone ("mic") sounds.
inline double micFrequency(const std::string& kind) {
  return kind == "pipewire" ? 440.0 : 1234.0;
}

// Points the environment at no server at all.
void useNoServer(const std::string& dir);

// How process `pid`'s client reaches the PipeWire daemon, from pw-dump:
// "native" (a client of pipewire itself), "pipewire-pulse" (a libpulse
// client, translated), or empty when no client of that process is there.
std::string pipewireClientOf(pid_t pid);

// That client's object in pw-dump; null when there is none, the string
// "no pw-dump" when pw-dump could not be read.
nlohmann::json pipewireClientObjectOf(pid_t pid);

// The nodes the PipeWire graph links into the node whose media.name is
// `mediaName`, each once, as their props (with "id"); an empty array when
// nothing is linked into it, null when there is no such node, the string
// "no pw-dump" when pw-dump could not be read.
nlohmann::json pipewireFeedsOf(const std::string& mediaName);

// A child process, killed by PID if still running when it goes out of scope.
class Child {
 public:
  Child() = default;
  // `argv[0]` is the program's path. Pipes for the standard streams the
  // caller asks for; the others go to /dev/null (stdin) or are inherited.
  static Child spawn(const std::vector<std::string>& argv, bool pipeStdin = false,
                     bool pipeStdout = false, bool pipeStderr = false);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  void closeStdout();
  // Waits at most `timeout` for the child to end; its wait status, or -1.
  int wait(Clock::duration timeout);
  bool running();
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
};

// Waits until `fd` can be read (or its writer is gone); false once
// `deadline` has passed. Each wait is rounded up to whole milliseconds, so
// it never ends before the deadline.
bool pollUntil(int fd, Clock::time_point deadline);
// Reads a line from `fd`, waiting at most `timeout`.
bool readLine(int fd, std::string& line, Clock::duration timeout);

// The tests' own client (sound_client): plays or records.
std::string soundClientPath();
// The same sine in each of `channels` (2: stereo, 1: mono).
Child playTone(const std::string& device, double freq, double amp, double seconds,
               int channels = 2);
// Writes a 48 kHz stereo 16-bit WAV file of a sine (amplitude 0: silence),
// for pw-play. False if it could not be written.
bool writeToneFile(const std::string& path, double freq, double amp, double seconds);
// Starts a recorder and waits for its "ready" line.
Child startRecorder(const std::vector<std::string>& options);

// ---- measurements on interleaved stereo float frames ----------------------

struct ToneMeasure {
  double seconds = 0;  // length of the loud stretch
  double peak = 0;
  double rms = 0;
  double frequency = 0;  // by zero crossings over the loud stretch
};

// Measures channel 0 over the stretch between the first and the last sample
// louder than `threshold`; pitch and level leave out runs of exact zeros
// (silence made up for time the server did not deliver).
ToneMeasure measureTone(const float* frames, std::size_t frameCount, double rate,
                        double threshold = 0.05);
// Level of `frequency` in channel 0 (Goertzel), as the amplitude of a sine.
double toneLevel(const float* frames, std::size_t frameCount, double rate, double frequency);

}  // namespace e2e
