// The Linux backend of the audio layer, driven through the layer's own
// operations against real PulseAudio and PipeWire servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "coreaudio/coreaudio.h"
#include "support.h"

namespace {

using namespace coreaudio;
using namespace e2e;

// This file runs once per backend, linked alone.
#if defined(VESK_NATIVE_PIPEWIRE)
const auto kServers = ::testing::Values("pipewire");
#else
const auto kServers = ::testing::Values("pulseaudio", "pipewire");
#endif

// ---- what the IO block received ------------------------------------------------
// Preallocated so the block neither allocates nor locks; the test reads the
// samples below `frames` once it has loaded `frames`.

constexpr std::size_t kMaxFrames = 48000 * 60;
std::vector<float> received(kMaxFrames * 2);
std::atomic<std::size_t> receivedFrames{0};
std::atomic<int> malformedCalls{0};
std::atomic<UInt32> lastCycleBytes{0};
std::atomic<bool> blockRunning{false};
std::atomic<int> callsAfterStop{0};
std::atomic<bool> stopped{false};

void recordingBlock(const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) {
  blockRunning = true;
  if (stopped) ++callsAfterStop;
  if (input->mNumberBuffers != 1 || input->mBuffers[0].mNumberChannels != 2 ||
      !input->mBuffers[0].mData) {
    ++malformedCalls;
  } else {
    UInt32 bytes = input->mBuffers[0].mDataByteSize;
    lastCycleBytes = bytes;
    std::size_t at = receivedFrames.load();
    std::size_t frames = std::min<std::size_t>(bytes / 8, kMaxFrames - at);
    std::memcpy(&received[at * 2], input->mBuffers[0].mData, frames * 8);
    receivedFrames.store(at + frames);
  }
  blockRunning = false;
}

std::atomic<int> lostCalls{0};
std::atomic<OSStatus> lostStatus{0};
void lostListener(OSStatus status) {
  lostStatus = status;
  ++lostCalls;
}

// The server converts whatever output it follows to the stream's format, so
// the layer never reports a format change.
std::atomic<int> formatCalls{0};
void formatListener(OSStatus, const AudioStreamBasicDescription&) {
  ++formatCalls;
}

void resetReceived() {
  receivedFrames = 0;
  malformedCalls = 0;
  lastCycleBytes = 0;
  callsAfterStop = 0;
  stopped = false;
  lostCalls = 0;
  lostStatus = 0;
  formatCalls = 0;
}

const AudioObjectPropertyAddress kFormatAddress{kTapFormat, kScopeGlobal, 0};

// One capture through the layer, set up the way the tool does it.
struct Capture {
  TapDescription* description = nullptr;
  AudioObjectID tapID = 0;
  AudioObjectID deviceID = 0;
  AudioDeviceIOProcID procID = nullptr;
  AudioStreamBasicDescription format{};
  OSStatus status = 0;

  OSStatus setUp() {
    description = stereoGlobalTapButExcludeProcesses(nullptr, 0);
    setUUID(description, "0D7C0A37-5F0B-4E2A-9A7E-3C1D2B4A5E6F");
    setName(description, "Vesk meeting audio");
    setMuteBehavior(description, 0);
    setPrivate(description, true);
    if ((status = AudioHardwareCreateProcessTap(description, &tapID)) != 0) return status;
    UInt32 size = sizeof format;
    if ((status = AudioObjectGetPropertyData(tapID, &kFormatAddress, 0, nullptr, &size, &format)))
      return status;
    nlohmann::json aggregate = {
        {"name", "Vesk Audio Tap"}, {"uid", "5A1B2C3D-0000-4000-8000-00000000AB01"},
        {"private", true},          {"stacked", false},
        {"tapautostart", true},     {"taps", {{{"uid", UUID(description)}, {"drift", true}}}}};
    if ((status = AudioHardwareCreateAggregateDevice(aggregate, &deviceID))) return status;
    if ((status = AudioDeviceCreateIOProcIDWithBlock(&procID, deviceID, nullptr, recordingBlock)))
      return status;
    if ((status = AudioDeviceAddLostListener(deviceID, lostListener))) return status;
    if ((status = AudioTapAddFormatListener(tapID, formatListener))) return status;
    return status = AudioDeviceStart(deviceID, procID);
  }

  void tearDown() {
    if (deviceID) AudioDeviceStop(deviceID, procID);
    stopped = true;
    if (procID) AudioDeviceDestroyIOProcID(deviceID, procID);
    AudioHardwareDestroyAggregateDevice(deviceID);
    AudioHardwareDestroyProcessTap(tapID);
    deviceID = tapID = 0;
    procID = nullptr;
  }

  ~Capture() { tearDown(); }
};

std::size_t framesNow() {
  return receivedFrames.load();
}

ToneMeasure measureSince(std::size_t from, double rate) {
  std::size_t to = framesNow();
  return measureTone(&received[from * 2], to - from, rate);
}

// Waits until at least `seconds` of tone louder than `threshold` arrived
// after frame `from`.
bool waitForTone(std::size_t from, double rate, double seconds, Clock::duration timeout) {
  return waitUntil([&] { return measureSince(from, rate).seconds >= seconds; }, timeout);
}

class Layer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    resetReceived();
    server = std::make_unique<SoundServer>(GetParam());
    ASSERT_TRUE(server->start());
  }
  void TearDown() override { server.reset(); }

  // Whether the capture records `source`, an output's monitor. Native
  // PipeWire records every application's stream whichever output it plays
  // to, never a device: there the capture is on every output at once while
  // every node linked into it is a playback stream. libpulse records every
  // output's monitor, a stream each.
  bool ourStreamOn(const std::string& source) const {
#if defined(VESK_NATIVE_PIPEWIRE)
    (void)source;
    const nlohmann::json feeds = pipewireFeedsOf("Vesk meeting audio");
    if (!feeds.is_array()) return false;
    return std::all_of(feeds.begin(), feeds.end(), [](const nlohmann::json& node) {
      return node.value("media.class", "") == "Stream/Output/Audio";
    });
#else
    const auto sources = server->sourcesOf("Vesk meeting audio");
    return std::find(sources.begin(), sources.end(), source) != sources.end();
#endif
  }

  std::unique_ptr<SoundServer> server;
};

TEST_P(Layer, ToneOnTheDefaultOutputArrivesAtLevelAndPitch) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  EXPECT_EQ(capture.format.mSampleRate, 48000.0);  // the default output's rate
  EXPECT_EQ(capture.format.mFormatID, fourCC("lpcm"));
  EXPECT_EQ(capture.format.mFormatFlags & kFormatFlagIsNonInterleaved, 0u);
  EXPECT_EQ(capture.format.mChannelsPerFrame, 2u);
  EXPECT_EQ(capture.format.mBytesPerFrame, 8u);
  EXPECT_EQ(capture.format.mBitsPerChannel, 32u);

  std::size_t from = framesNow();
  Child player = playTone("", 440, 0.5, 1.5);
  ASSERT_TRUE(waitForTone(from, 48000, 1.2, 8s));
  ToneMeasure tone = measureSince(from, 48000);
  EXPECT_NEAR(tone.frequency, 440, 440 * 0.01);
  EXPECT_NEAR(tone.peak, 0.5, 0.02);
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_EQ(lastCycleBytes.load(), 1024u * 8u);  // one cycle of 1024 frames per call
  EXPECT_EQ(malformedCalls.load(), 0);

  // The server lists the client and the stream by the names the tool gave.
  auto clients = server->clientNames();
  EXPECT_NE(std::find(clients.begin(), clients.end(), "Vesk Audio Tap"), clients.end());
  EXPECT_TRUE(ourStreamOn("speakers.monitor"));
}

// Teardown in the tool's order, in the parent-gone order (no stop), and
// backwards, each twice: nothing of ours stays on the server.
TEST_P(Layer, EveryTeardownOrderLeavesNothingOnTheServer) {
  enum class Order { toolOrder, withoutStop, tapFirst };
  for (Order order : {Order::toolOrder, Order::withoutStop, Order::tapFirst}) {
    resetReceived();
    Capture capture;
    ASSERT_EQ(capture.setUp(), 0);
    ASSERT_TRUE(waitUntil([] { return framesNow() > 4800; }, 5s));
    for (int twice = 0; twice < 2; ++twice) {
      switch (order) {
        case Order::toolOrder:
          AudioDeviceStop(capture.deviceID, capture.procID);
          stopped = true;
          AudioDeviceDestroyIOProcID(capture.deviceID, capture.procID);
          AudioHardwareDestroyAggregateDevice(capture.deviceID);
          AudioHardwareDestroyProcessTap(capture.tapID);
          break;
        case Order::withoutStop:
          AudioHardwareDestroyAggregateDevice(capture.deviceID);
          stopped = true;
          AudioHardwareDestroyProcessTap(capture.tapID);
          break;
        case Order::tapFirst:
          AudioHardwareDestroyProcessTap(capture.tapID);
          stopped = true;
          AudioHardwareDestroyAggregateDevice(capture.deviceID);
          break;
      }
    }
    EXPECT_FALSE(blockRunning.load());
    std::size_t after = framesNow();
    EXPECT_TRUE(waitUntil(
        [&] {
          auto clients = server->clientNames();
          return server->sourceOutputs().empty() &&
                 std::find(clients.begin(), clients.end(), "Vesk Audio Tap") == clients.end();
        },
        2s))
        << "order " << static_cast<int>(order);
    EXPECT_EQ(callsAfterStop.load(), 0);
    EXPECT_EQ(framesNow(), after);
    capture.deviceID = capture.tapID = 0;
    capture.procID = nullptr;
  }
}

// A data query without a buffer fails on every object the layer answers
// for, writing nothing; the list's snapshot then answers the query that
// brings one.
TEST_P(Layer, AQueryWithoutABufferFailsOnEveryObject) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  const AudioObjectPropertyAddress list{kProcessList, kScopeGlobal, 0};
  const AudioObjectPropertyAddress streams{kDeviceStreams, kScopeInput, 0};
  AudioObjectID stream = 0;
  UInt32 bytes = sizeof stream;
  ASSERT_EQ(AudioObjectGetPropertyData(capture.deviceID, &streams, 0, nullptr, &bytes, &stream), 0);
  UInt32 listSize = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &listSize),
            0);
  // Our own client at least.
  ASSERT_GE(listSize, sizeof(AudioObjectID));

  auto withoutBuffer = [](AudioObjectID object, std::uint32_t selector, std::uint32_t scope) {
    const AudioObjectPropertyAddress address{selector, scope, 0};
    UInt32 size = 4096;
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, nullptr);
  };
  EXPECT_NE(withoutBuffer(kAudioObjectSystemObject, kProcessList, kScopeGlobal), 0);
  EXPECT_NE(withoutBuffer(capture.tapID, kTapFormat, kScopeGlobal), 0);
  EXPECT_NE(withoutBuffer(capture.deviceID, kNominalSampleRate, kScopeGlobal), 0);
  EXPECT_NE(withoutBuffer(capture.deviceID, kDeviceStreams, kScopeInput), 0);
  EXPECT_NE(withoutBuffer(stream, kVirtualFormat, kScopeGlobal), 0);

  std::vector<AudioObjectID> ids(listSize / sizeof(AudioObjectID));
  bytes = listSize;
  ASSERT_EQ(
      AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &bytes, ids.data()),
      0);
  EXPECT_EQ(bytes, listSize);
  for (AudioObjectID id : ids) {
    EXPECT_NE(withoutBuffer(id, kProcessRunningInput, kScopeGlobal), 0);
    EXPECT_NE(withoutBuffer(id, kProcessBundleID, kScopeGlobal), 0);
  }
}

TEST_P(Layer, FollowsTheDefaultOutputWithTheSameFormat) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  ASSERT_TRUE(waitUntil([&] { return ourStreamOn("speakers.monitor"); }, 2s));
  server->pactl("set-default-sink headphones");
  EXPECT_TRUE(waitUntil([&] { return ourStreamOn("headphones.monitor"); }, 1s));

  // The switched-to output is heard, still at the announced 48 kHz.
  std::size_t from = framesNow();
  Child player = playTone("headphones", 1000, 0.4, 1.2);
  ASSERT_TRUE(waitForTone(from, 48000, 1.0, 8s));
  ToneMeasure tone = measureSince(from, 48000);
  EXPECT_NEAR(tone.frequency, 1000, 10);
  EXPECT_NEAR(tone.peak, 0.4, 0.03);
  EXPECT_EQ(lastCycleBytes.load(), 1024u * 8u);

  // And back again.
  server->pactl("set-default-sink speakers");
  EXPECT_TRUE(waitUntil([&] { return ourStreamOn("speakers.monitor"); }, 1s));
  EXPECT_EQ(lostCalls.load(), 0);
  // From 48 kHz to the 44.1 kHz output and back: the format never changed.
  EXPECT_EQ(formatCalls.load(), 0);
}

TEST_P(Layer, RemovedOutputNeverLeadsToTheMicrophone) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  ASSERT_TRUE(waitUntil([&] { return ourStreamOn("speakers.monitor"); }, 2s));
  std::size_t from = framesNow();
  std::string modules = server->pactl("list short modules");
  std::string speakersModule;
  std::istringstream lines(modules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sink_name=speakers") != std::string::npos)
      speakersModule = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(speakersModule.empty());
  server->pactl("unload-module " + speakersModule);

  // Watch where the stream goes until it settles on the other output.
  bool sawMicrophone = false;
  bool settled = waitUntil(
      [&] {
        const auto sources = server->sourcesOf("Vesk meeting audio");
        if (std::find(sources.begin(), sources.end(), "mic") != sources.end()) {
          sawMicrophone = true;
        }
#if defined(VESK_NATIVE_PIPEWIRE)
        return ourStreamOn("headphones.monitor");
#else
        return ourStreamOn("headphones.monitor") && !ourStreamOn("speakers.monitor");
#endif
      },
      2s);
  EXPECT_TRUE(settled) << "on " << server->sourceOf("Vesk meeting audio") << "; default "
                       << server->pactl("get-default-sink");

  // The microphone sounds a sine on both servers: none of it arrived while
  // the stream was on its way.
  std::size_t settledAt = framesNow();
  // What was in flight arrives.
  ASSERT_TRUE(waitUntil([&] { return framesNow() >= settledAt + 9600; }, 2s));
  settledAt = framesNow();
  const std::size_t window = 2400;
  double worst = 0;
  for (std::size_t at = from; at + window <= settledAt; at += window) {
    worst = std::max(worst, toneLevel(&received[at * 2], window, 48000, micFrequency(GetParam())));
  }
  EXPECT_LT(worst, 0.01) << (sawMicrophone ? "the server moved the stream to the mic" : "");
  // And the output that is left is heard.
  Child player = playTone("headphones", 440, 0.5, 1.0);
  ASSERT_TRUE(waitForTone(settledAt, 48000, 0.8, 8s));
  EXPECT_NEAR(measureSince(settledAt, 48000).frequency, 440, 5);
  EXPECT_EQ(lostCalls.load(), 0);
}

TEST_P(Layer, ResumesAfterTheServerRestarts) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  ASSERT_TRUE(waitUntil([] { return framesNow() > 4800; }, 5s));
  server->crash();
  ASSERT_TRUE(server->start());
  auto back = Clock::now();
  // Within 2 s of the server's return the stream is there again...
  EXPECT_TRUE(waitUntil([&] { return ourStreamOn("speakers.monitor"); }, 2s));
  // ...and delivers what is played, in the same format.
  std::size_t from = framesNow();
  Child player = playTone("", 440, 0.5, 1.0);
  ASSERT_TRUE(waitForTone(from, 48000, 0.8, 8s));
  EXPECT_NEAR(measureSince(from, 48000).frequency, 440, 5);
  EXPECT_EQ(lastCycleBytes.load(), 1024u * 8u);
  EXPECT_EQ(lostCalls.load(), 0);
  auto clients = server->clientNames();
  EXPECT_NE(std::find(clients.begin(), clients.end(), "Vesk Audio Tap"), clients.end());
  (void)back;
}

TEST_P(Layer, ReportsTheDeviceLostWhenTheServerStaysAway) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  ASSERT_TRUE(waitUntil([] { return framesNow() > 4800; }, 5s));
  auto gone = Clock::now();
  server->crash();
  ASSERT_TRUE(waitUntil([] { return lostCalls.load() > 0; }, 13s));
  auto after = Clock::now() - gone;
  EXPECT_GE(after, 9s);  // it waited for the server's return before giving up
  EXPECT_LT(lostStatus.load(), 0);
  // Reported once, and again at once to a listener added afterwards.
  EXPECT_EQ(lostCalls.load(), 1);
  AudioDeviceAddLostListener(capture.deviceID, lostListener);
  EXPECT_EQ(lostCalls.load(), 2);
}

// ---- mic-users ---------------------------------------------------------------

std::vector<std::string> micUsersThroughTheLayer() {
  std::vector<std::string> apps;
  AudioObjectPropertyAddress list{kProcessList, kScopeGlobal, 0};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size) != 0)
    return apps;
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  UInt32 bytes = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &bytes, ids.data()))
    return apps;
  for (AudioObjectID id : ids) {
    AudioObjectPropertyAddress running{kProcessRunningInput, kScopeGlobal, 0};
    UInt32 value = 0, valueSize = sizeof value;
    if (AudioObjectGetPropertyData(id, &running, 0, nullptr, &valueSize, &value) || !value)
      continue;
    AudioObjectPropertyAddress bundle{kProcessBundleID, kScopeGlobal, 0};
    StringRef text = nullptr;
    UInt32 textSize = sizeof text;
    if (AudioObjectGetPropertyData(id, &bundle, 0, nullptr, &textSize, &text) || !text) continue;
    std::string app;
    if (copyStringText(text, app)) apps.push_back(app);
    releaseString(text);
  }
  return apps;
}

TEST_P(Layer, MicUsersAreTheProcessesRecordingARealInput) {
  EXPECT_EQ(micUsersThroughTheLayer(), std::vector<std::string>{});
  struct Recorder {
    std::vector<std::string> options;
    bool listed;
  };
  // In start order, which is the server's client order.
  const std::vector<Recorder> table = {
      {{"--device", "mic", "--app-id", "org.example.Notes"}, true},
      {{"--device", "speakers.monitor", "--app-id", "org.example.Monitor"}, false},
      {{"--device", "mic", "--app-id", "org.example.Corked", "--corked"}, false},
      {{"--device", "mic", "--app-id", "org.example.Meter", "--peak"}, false},
      {{"--device", "mic", "--app-id", "org.example.TwoClients", "--clients", "2"}, true},
      {{"--device", "mic", "--app-id", "org.example.Twin"}, true},
      {{"--device", "mic", "--app-id", "org.example.Twin"}, true},
      {{"--device", "mic"}, true},  // no application.id: the binary's name
  };
  std::vector<Child> recorders;
  std::vector<std::string> expected;
  for (const auto& recorder : table) {
    recorders.push_back(startRecorder(recorder.options));
    if (!recorder.listed) continue;
    auto id = std::find(recorder.options.begin(), recorder.options.end(), "--app-id");
    expected.push_back(id != recorder.options.end() ? *(id + 1) : "vesk_e2e_sound_client");
  }
  EXPECT_EQ(micUsersThroughTheLayer(), expected);

  // A recorder that stops is no longer listed.
  recorders.front().kill(SIGKILL);
  recorders.front().wait(2s);
  expected.erase(expected.begin());
  EXPECT_TRUE(waitUntil([&] { return micUsersThroughTheLayer() == expected; }, 2s));
  // The query leaves no client of its own behind.
  auto clients = server->clientNames();
  EXPECT_EQ(std::count(clients.begin(), clients.end(), "Vesk mic-users"), 0);
}

#if defined(VESK_NATIVE_PIPEWIRE)
// pw-dump's objects of one type ("Client", "Node", "Link"), as their props.
std::vector<nlohmann::json> pipewireObjects(const std::string& type) {
  std::vector<nlohmann::json> objects;
  auto dump = nlohmann::json::parse(shell("pw-dump 2>/dev/null"), nullptr, false);
  if (!dump.is_array()) return objects;
  for (const auto& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:" + type || !object.contains("info"))
      continue;
    auto props = object["info"].value("props", nlohmann::json::object());
    props["id"] = object.value("id", 0);
    objects.push_back(props);
  }
  return objects;
}

TEST_P(Layer, IsAClientOfPipeWireItselfThatLeavesTheGraphItsQuantum) {
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  ASSERT_TRUE(waitUntil([] { return framesNow() > 4800; }, 5s));
  // Our own connection to pipewire, not a client that pipewire-pulse made.
  int ourClients = 0;
  for (const auto& client : pipewireObjects("Client")) {
    if (client.value("pipewire.sec.pid", 0) != getpid()) continue;
    ++ourClients;
    EXPECT_EQ(client.value("application.name", ""), "Vesk Audio Tap");
    EXPECT_FALSE(client.contains("client.api")) << client.dump();
  }
  EXPECT_EQ(ourClients, 1);
  // The stream is linked by the capture alone (no sink's capture, no
  // target for the session manager), processes while nothing is linked, and
  // asks for no less latency than the graph's default quantum, 1024 frames
  // at 48 kHz.
  int streams = 0;
  for (const auto& node : pipewireObjects("Node")) {
    if (node.value("media.name", "") != "Vesk meeting audio") continue;
    ++streams;
    EXPECT_FALSE(node.value("stream.capture.sink", false)) << node.dump();
    EXPECT_FALSE(node.value("node.autoconnect", false)) << node.dump();
    EXPECT_TRUE(node.value("node.always-process", false)) << node.dump();
    EXPECT_FALSE(node.contains("target.object")) << node.dump();
    std::string latency = node.value("node.latency", "");
    auto slash = latency.find('/');
    ASSERT_NE(slash, std::string::npos) << latency;
    double seconds = std::stod(latency.substr(0, slash)) / std::stod(latency.substr(slash + 1));
    EXPECT_GE(seconds, 1024.0 / 48000.0 - 1e-9) << latency;
  }
  EXPECT_EQ(streams, 1);
}

// With no output in the graph the stream waits unlinked, in silence at the
// graph's clock rate; the session manager never gets to put it on the
// microphone, which sounds a sine.
TEST_P(Layer, WithNoOutputCapturesSilenceNeverTheMicrophone) {
  std::istringstream modules(server->pactl("list short modules"));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("sink_name=speakers ") != std::string::npos ||
        line.find("sink_name=headphones ") != std::string::npos) {
      server->pactl("unload-module " + line.substr(0, line.find('\t')));
    }
  }
  ASSERT_TRUE(waitUntil(
      [&] { return server->pactl("list short sinks").find("speakers") == std::string::npos; }, 2s));
  Capture capture;
  ASSERT_EQ(capture.setUp(), 0);
  EXPECT_EQ(capture.format.mSampleRate, 48000.0);
  ASSERT_TRUE(waitUntil([] { return framesNow() >= 48000; }, 3s));
  std::size_t frames = framesNow();
  float peak = 0;
  for (std::size_t i = 0; i < frames * 2; ++i) peak = std::max(peak, std::fabs(received[i]));
  EXPECT_EQ(peak, 0.0f);
  EXPECT_NE(server->sourceOf("Vesk meeting audio"), "mic");
  EXPECT_EQ(lostCalls.load(), 0);
}
#endif

INSTANTIATE_TEST_SUITE_P(Servers, Layer, kServers, [](const auto& info) { return info.param; });

TEST(LayerWithoutServer, TapCreationFailsWithTheServerStatus) {
  SoundServer unused("pulseaudio");  // a private directory, no server started
  useNoServer(unused.dir());
  TapDescription* description = stereoGlobalTapButExcludeProcesses(nullptr, 0);
  setUUID(description, "0D7C0A37-5F0B-4E2A-9A7E-3C1D2B4A5E6F");
  AudioObjectID tapID = 77;
  OSStatus status = AudioHardwareCreateProcessTap(description, &tapID);
  EXPECT_NE(status, 0);
  EXPECT_EQ(tapID, 0u);
  EXPECT_EQ(micUsersThroughTheLayer(), std::vector<std::string>{});
  EXPECT_EQ(std::string(permissionMessagePrefix()),
            "Could not reach the sound server (PulseAudio or PipeWire); make sure it is running "
            "for this user, then try again. (");
}

}  // namespace
