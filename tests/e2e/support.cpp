// Servers, children, waits and measurements for the end-to-end tests.
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

// Drives real sound servers and helper programs from a test and turns what they print or record
// into values to assert on. The process environment is the shared state: starting a server
// rewrites it, and commands run by shell() and children started by Child::spawn inherit it, so a
// server has to be started before the programs meant to reach it. Server state is read back by
// parsing the text of pactl or the JSON of pw-dump. Children are held by owning objects that kill
// and reap them. The tone functions at the end work on plain sample arrays and touch none of this.
extern char** environ;

namespace e2e {

// `timeout` is put in front of the string, so it bounds the first command in it, sending SIGTERM
// and then SIGKILL a second later; what follows an `&&` runs outside that bound. The exit status
// is dropped, so a caller that needs success must make the command print something.
std::string shell(const std::string& command, int timeoutSeconds) {
  std::string bounded = "timeout -k 1 " + std::to_string(timeoutSeconds) + " " + command;
  FILE* pipe = popen(bounded.c_str(), "r");
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

namespace {

std::string scriptPath() {
  return std::string(VESK_SOURCE_DIR) + "/scripts/soundserver";
}

// Takes over the exports of DIR/env (the same ones the demo uses).
void applyEnvFile(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // For `export FOO='bar'` the `=` is at 10, so the key is the 3 characters from 7, `FOO`, and
    // the value loses its outer quotes to become `bar`. Escapes inside the quotes are not
    // interpreted. A file that cannot be opened yields no lines and changes nothing.
    if (line.rfind("export ", 0) == 0) {
      auto eq = line.find('=');
      std::string key = line.substr(7, eq - 7);
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      setenv(key.c_str(), value.c_str(), 1);
    } else if (line.rfind("unset ", 0) == 0) {
      std::istringstream names(line.substr(6));
      std::string name;
      while (names >> name) unsetenv(name.c_str());
    }
  }
}

std::string makeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesk-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

// Takes the text between the first and the last double quote, so quotes inside the value survive:
// `media.name = "a"` gives `a`. Text with fewer than two quotes comes back whole.
std::string unquote(std::string value) {
  auto first = value.find('"');
  auto last = value.rfind('"');
  if (first != std::string::npos && last > first) return value.substr(first + 1, last - first - 1);
  return value;
}

}  // namespace

SoundServer::SoundServer(std::string kind) : kind_(std::move(kind)), dir_(makeTempDir()) {}

// The server is stopped before its directory goes, because the script finds the server by that
// directory. After crash() stop() does nothing and only the removal is left.
SoundServer::~SoundServer() {
  stop();
  shell("rm -rf '" + dir_ + "'");
}

bool SoundServer::start() {
  return startAs(kind_);
}

bool SoundServer::startBare() {
  return startAs(kind_ + "-bare");
}

bool SoundServer::startAs(const std::string& kind) {
  // The script's own output is kept for the failure message, and the echoed word stands in for the
  // exit status that shell() does not return.
  std::string output =
      shell("'" + scriptPath() + "' start " + kind + " '" + dir_ + "' 2>&1 && echo started", 30);
  applyEnvFile(dir_ + "/env");
  running_ = true;  // whatever it started is stopped by stop()
  if (output.find("started") == std::string::npos) {
    std::fprintf(stderr, "soundserver start failed: %s\n%s\n", output.c_str(),
                 shell("tail -n 30 '" + dir_ + "/server.log'").c_str());
    return false;
  }
  return true;
}

void SoundServer::stop() {
  if (!running_) return;
  shell("'" + scriptPath() + "' stop '" + dir_ + "'", 20);
  running_ = false;
}

// The directory stays, so start() or startBare() can bring a server back in the same place.
// Clearing running_ keeps stop() from calling the script for a server already gone.
void SoundServer::crash() {
  shell("'" + scriptPath() + "' crash '" + dir_ + "'", 20);
  running_ = false;
}

// running_ stays true, so a server still paused at the end of a test is stopped by the destructor.
void SoundServer::pause() {
  shell("'" + scriptPath() + "' pause '" + dir_ + "'", 10);
}

void SoundServer::resume() {
  shell("'" + scriptPath() + "' resume '" + dir_ + "'", 10);
}

bool SoundServer::drive(const std::string& sink) {
  return shell("'" + scriptPath() + "' drive '" + dir_ + "' '" + sink + "' 2>&1 && echo driven", 10)
             .find("driven") != std::string::npos;
}

// Nothing here names the server: pactl finds it through the environment applied at start. An error
// and an empty listing both come back as an empty string.
std::string SoundServer::pactl(const std::string& arguments) const {
  return shell("pactl " + arguments + " 2>/dev/null", 5);
}

// Joins two listings: one gives a source index for each recording stream, the other maps indexes
// to names. They are taken one after the other, so a source can be missing from the second; its
// index is then reported as `#3` instead of a name.
std::vector<std::string> SoundServer::sourcesOf(const std::string& mediaName) const {
  std::vector<std::string> found;
  std::istringstream list(pactl("list source-outputs"));
  std::string line, source;
  std::istringstream sources(pactl("list short sources"));
  std::vector<std::pair<std::string, std::string>> names;  // index, name
  for (std::string entry; std::getline(sources, entry);) {
    std::istringstream fields(entry);
    std::string index, name;
    fields >> index >> name;
    names.emplace_back(index, name);
  }
  while (std::getline(list, line)) {
    auto at = line.find("Source: ");
    if (at != std::string::npos && line.find("Source Output") == std::string::npos) {
      // Remembered until the media.name line further down in the same entry, where the match is
      // decided.
      source = line.substr(at + 8);
    }
    if (line.find("media.name = ") != std::string::npos && unquote(line) == mediaName) {
      std::string name = "#" + source;
      for (const auto& [index, known] : names) {
        if (index == source) name = known;
      }
      found.push_back(name);
    }
  }
  return found;
}

std::string SoundServer::sourceOf(const std::string& mediaName) const {
  std::vector<std::string> sources = sourcesOf(mediaName);
  return sources.empty() ? std::string() : sources.front();
}

// The result holds bare media.name values, duplicates included; a stream without that property
// adds no entry.
std::vector<std::string> SoundServer::sourceOutputs() const {
  std::vector<std::string> names;
  std::istringstream list(pactl("list source-outputs"));
  std::string line;
  while (std::getline(list, line)) {
    if (line.find("media.name = ") != std::string::npos) names.push_back(unquote(line));
  }
  return names;
}

std::vector<std::string> SoundServer::clientNames() const {
  std::vector<std::string> names;
  std::istringstream list(pactl("list clients"));
  std::string line;
  while (std::getline(list, line)) {
    if (line.find("application.name = ") != std::string::npos) names.push_back(unquote(line));
  }
  return names;
}

// The runtime directory and home are moved as well as PULSE_SERVER, so that a socket or settings
// of the user's real session are not found instead. The change lasts for the rest of the process
// unless something sets these variables again.
void useNoServer(const std::string& dir) {
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + dir + "/no-such-server").c_str(), 1);
}

// ---- children ---------------------------------------------------------------

Child Child::spawn(const std::vector<std::string>& argv, bool pipeStdin, bool pipeStdout,
                   bool pipeStderr) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Close-on-exec keeps the original pipe ends out of the child, while the copies dup2 makes on 0,
  // 1 and 2 stay open. Without it the child would hold the write end of its own stdin and never
  // see end of file there.
  if (pipeStdin && pipe2(in, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipeStdout && pipe2(out, O_CLOEXEC) == 0)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (pipeStderr && pipe2(err, O_CLOEXEC) == 0)
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // These pointers borrow the strings in argv, which must outlive the posix_spawn call. No PATH
  // search is made.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
    child.pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held the write end of the child's
  // stdout, reading it would not reach end of file after the child exits.
  if (in[0] >= 0) close(in[0]);
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

// Swapping hands the old child to `other`, so it is killed and its pipes closed when `other` is
// destroyed, not at the assignment itself.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(in_, other.in_);
  std::swap(out_, other.out_);
  std::swap(err_, other.err_);
  std::swap(status_, other.status_);
  return *this;
}

Child::~Child() {
  // running() reaps a child that has already ended and clears pid_, so SIGKILL cannot hit an
  // unrelated process that was given the same number. The wait afterwards keeps a killed child
  // from staying a zombie.
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  closeStdin();
  closeStdout();
  if (err_ >= 0) close(err_);
}

void Child::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::closeStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// Returns the raw wait status, to be read with WIFEXITED and the like: exit code 1 is 256, death
// by SIGKILL is 9. Once the child is reaped, later calls return the stored status at once. A
// timeout leaves pid_ set, so waiting again is possible.
int Child::wait(Clock::duration timeout) {
  if (pid_ <= 0) return status_;
  waitUntil(
      [&] {
        int status;
        pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {  // ECHILD: reaped elsewhere
          status_ = reaped == pid_ ? status : -1;
          pid_ = -1;
          return true;
        }
        return false;
      },
      timeout);
  return pid_ <= 0 ? status_ : -1;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t reaped = waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
    // Reaping happens once, so the status is kept for wait(): a child seen here to have exited
    // with 1 makes a later wait() return 256.
    status_ = reaped == pid_ ? status : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::kill(int signal) {
  // The check matters because kill() with -1 would signal every process this user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

nlohmann::json pipewireClientObjectOf(pid_t pid) {
  using nlohmann::json;
  // With exceptions turned off, unreadable output parses to a discarded value, which is not an
  // array and so takes the return below.
  json dump = json::parse(shell("pw-dump 2>/dev/null"), nullptr, false);
  if (!dump.is_array()) return "no pw-dump";
  for (const json& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Client") continue;
    json props = object.contains("info") ? object["info"].value("props", json::object()) : json();
    if (!props.is_object() || props.value("application.name", "") != "Vesk Audio Tap" ||
        props.value("application.process.id", 0) != pid) {
      continue;
    }
    return object;
  }
  return {};
}

nlohmann::json pipewireFeedsOf(const std::string& mediaName) {
  using nlohmann::json;
  json dump = json::parse(shell("pw-dump 2>/dev/null"), nullptr, false);
  if (!dump.is_array()) return "no pw-dump";
  const auto propsOf = [](const json& object) {
    json props = object.contains("info") ? object["info"].value("props", json::object()) : json();
    return props.is_object() ? props : json::object();
  };
  // Nodes are collected in a first pass because a link may be listed before the nodes it joins. If
  // several nodes carry this media.name, the last one listed is used.
  std::map<int, json> nodes;
  int ours = -1;
  for (const json& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    json props = propsOf(object);
    props["id"] = object.value("id", -1);
    if (props.value("media.name", "") == mediaName) ours = object.value("id", -1);
    nodes[object.value("id", -1)] = props;
  }
  if (ours < 0) return json();
  json feeds = json::array();
  std::set<int> seen;
  for (const json& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Link" || !object.contains("info")) continue;
    const json& info = object["info"];
    const int from = info.value("output-node-id", -1);
    // A stereo stream has a link per channel; the set keeps its node from being listed twice. The
    // default of -2 can never equal `ours`, so a link without an input node is passed over.
    if (info.value("input-node-id", -2) != ours || !seen.insert(from).second) continue;
    feeds.push_back(nodes.count(from) ? nodes[from] : json{{"id", from}});
  }
  return feeds;
}

std::string pipewireClientOf(pid_t pid) {
  nlohmann::json object = pipewireClientObjectOf(pid);
  if (object.is_string()) return object.get<std::string>();
  if (object.is_null()) return {};
  return object["info"]["props"].value("client.api", "native");
}

bool pollUntil(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd poller{fd, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(left.count())) > 0) return true;
  }
}

bool readLine(int fd, std::string& line, Clock::duration timeout) {
  line.clear();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!pollUntil(fd, deadline)) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

std::string soundClientPath() {
  return VESK_SOUND_CLIENT;
}

bool writeToneFile(const std::string& path, double freq, double amp, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * 48000);
  const std::uint32_t dataBytes = frames * 4;
  std::string wav = "RIFF";
  const auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(36 + dataBytes, 4);
  wav += "WAVEfmt ";
  put(16, 4), put(1, 2), put(2, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(16, 2);
  wav += "data";
  put(dataBytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double x = amp * std::sin(2 * M_PI * freq * i / 48000);
    const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767));
    put(sample, 2), put(sample, 2);
  }
  std::ofstream file(path, std::ios::binary);
  file << wav;
  return static_cast<bool>(file.flush());
}

Child playTone(const std::string& device, double freq, double amp, double seconds, int channels) {
  return Child::spawn({soundClientPath(), "play", "--device", device, "--freq",
                       std::to_string(freq), "--amp", std::to_string(amp), "--seconds",
                       std::to_string(seconds), "--channels", std::to_string(channels)});
}

Child startRecorder(const std::vector<std::string>& options) {
  std::vector<std::string> argv{soundClientPath(), "record"};
  argv.insert(argv.end(), options.begin(), options.end());
  Child recorder = Child::spawn(argv, false, true);
  std::string line;
  // Once this returns, recording has been announced and the caller may rely on it. If it throws,
  // the Child's destructor kills the recorder.
  if (!readLine(recorder.stdoutFd(), line, 5s) || line != "ready") {
    throw std::runtime_error("recorder did not start");
  }
  return recorder;
}

// ---- measurements -------------------------------------------------------------

ToneMeasure measureTone(const float* frames, std::size_t frameCount, double rate,
                        double threshold) {
  ToneMeasure measure;
  // `first` equal to frameCount means no loud sample yet. With none, or just one, first >= last
  // holds below and the measure stays all zeros.
  std::size_t first = frameCount, last = 0;
  for (std::size_t i = 0; i < frameCount; ++i) {
    if (std::fabs(frames[2 * i]) > threshold) {
      if (first == frameCount) first = i;
      last = i;
    }
  }
  if (first >= last) return measure;
  // Silence the tool made up for time the server did not deliver (a late
  // or lost cycle on a loaded machine) is runs of exact zeros, which a sine
  // never holds: the pitch and level are the tone's own, measured around them.
  constexpr std::size_t kMadeUp = 8;
  double sumSquares = 0;
  std::size_t crossings = 0;
  std::size_t counted = 0;
  std::size_t zeros = 0;
  bool havePrevious = false;
  double previous = 0;
  for (std::size_t i = first; i <= last; ++i) {
    double x = frames[2 * i];
    if (x == 0.0) {
      std::size_t run = 0;
      while (i + run <= last && frames[2 * (i + run)] == 0.0F) ++run;
      if (run >= kMadeUp) {
        zeros += run;
        // The loop's own ++i completes the step past the run: 10 zeros from 100 set i to 109, then
        // 110. Forgetting the previous sample keeps a sign change across the gap from counting as
        // a crossing.
        i += run - 1;
        havePrevious = false;
        continue;
      }
    }
    measure.peak = std::max(measure.peak, std::fabs(x));
    sumSquares += x * x;
    ++counted;
    if (havePrevious && (previous < 0) != (x < 0)) ++crossings;
    previous = x;
    havePrevious = true;
  }
  std::size_t count = last - first + 1;
  measure.seconds = static_cast<double>(count) / rate;
  if (counted == 0) return measure;
  measure.rms = std::sqrt(sumSquares / static_cast<double>(counted));
  // A sine crosses zero twice per period. At 48000 Hz, 880 crossings in 52800 frames of which 4800
  // are made up give 880 / 2 / 1 s = 440 Hz; counting the silence would give 400.
  measure.frequency =
      static_cast<double>(crossings) / 2.0 / (static_cast<double>(count - zeros) / rate);
  return measure;
}

double toneLevel(const float* frames, std::size_t frameCount, double rate, double frequency) {
  if (frameCount == 0) return 0;
  double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frameCount; ++i) {
    double s = frames[2 * i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A sine of amplitude A over N frames, in whole periods, gives a root of A * N / 2: 0.5 over
  // 4800 frames gives 1200, and 2 * 1200 / 4800 is 0.5 again. Rounding can leave the power just
  // below zero, where the square root would be NaN.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frameCount);
}

}  // namespace e2e
