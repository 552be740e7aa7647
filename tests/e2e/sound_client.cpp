// A small libpulse client that the end-to-end tests, the demo and the
// benchmark use to make the server busy: it plays a tone or clicks into an
// output, or records from a source the way different applications do.
//
//   sound_client play [--device NAME] [--freq HZ] [--amp A] [--right-amp A] [--seconds S]
//                     [--rate HZ] [--latency-ms MS] [--click-every-ms MS]
//                     [--channels N] [--ramp] [--quiet-every-ms MS --quiet-ms MS]
//   sound_client record [--device NAME] [--corked] [--peak] [--app-id ID]
//                       [--clients N]
//
// play ends after --seconds (0: never). record prints "ready" once the server
// lists every stream on its source, running unless corked, and runs until it
// is killed.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string mode;
  std::string device;
  double freq = 440.0;
  double amp = 0.5;
  double rightAmp = -1.0;  // the right channel's amplitude; below 0: the left's
  double seconds = 1.0;
  std::uint32_t rate = 48000;
  // Buffered well ahead by default, so that a busy machine does not starve
  // the player and leave gaps in a tone; the benchmark asks for 10 ms.
  std::uint32_t latencyMs = 250;
  std::uint32_t clickEveryMs = 0;
  // A ramp instead of a tone: from a tenth of the amplitude up to all of it
  // over the whole sound, so each sample tells which frame of it plays.
  bool ramp = false;
  // Like speech: the last --quiet-ms of every --quiet-every-ms are silent
  // (the sound goes on beneath, unheard).
  std::uint32_t quietEveryMs = 0;
  std::uint32_t quietMs = 0;
  std::uint8_t channels = 2;  // played: the same sample in each
  bool corked = false;
  bool peak = false;
  std::string appID;
  int clients = 1;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "sound_client: %s\n", what);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) die("usage: sound_client play|record [options]");
  Options options;
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value");
      return argv[++i];
    };
    if (arg == "--device")
      options.device = value();
    else if (arg == "--freq")
      options.freq = std::stod(value());
    else if (arg == "--amp")
      options.amp = std::stod(value());
    else if (arg == "--right-amp")
      options.rightAmp = std::stod(value());
    else if (arg == "--seconds")
      options.seconds = std::stod(value());
    else if (arg == "--rate")
      options.rate = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--latency-ms")
      options.latencyMs = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--click-every-ms")
      options.clickEveryMs = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--ramp")
      options.ramp = true;
    else if (arg == "--quiet-every-ms")
      options.quietEveryMs = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--quiet-ms")
      options.quietMs = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--channels")
      options.channels = static_cast<std::uint8_t>(std::stoul(value()));
    else if (arg == "--corked")
      options.corked = true;
    else if (arg == "--peak")
      options.peak = true;
    else if (arg == "--app-id")
      options.appID = value();
    else if (arg == "--clients")
      options.clients = std::stoi(value());
    else
      die("unknown option");
  }
  return options;
}

struct Player {
  Options options;
  pa_mainloop* loop = nullptr;
  std::uint64_t framesWritten = 0;
  std::uint64_t framesTotal = 0;
  double phase = 0.0;
  std::vector<float> buffer;
  bool draining = false;
};

void player_drain_callback(pa_stream*, int, void* userdata) {
  pa_mainloop_quit(static_cast<Player*>(userdata)->loop, 0);
}

void player_write_callback(pa_stream* stream, std::size_t bytes, void* userdata) {
  auto* player = static_cast<Player*>(userdata);
  if (player->draining) return;
  const std::size_t channels = player->options.channels;
  std::size_t frames = bytes / (channels * sizeof(float));
  if (player->framesTotal && player->framesWritten + frames > player->framesTotal) {
    frames = static_cast<std::size_t>(player->framesTotal - player->framesWritten);
  }
  player->buffer.resize(frames * channels);
  const Options& o = player->options;
  std::uint64_t clickPeriod = o.clickEveryMs ? std::uint64_t{o.rate} * o.clickEveryMs / 1000 : 0;
  for (std::size_t i = 0; i < frames; ++i) {
    float sample;
    if (o.ramp && player->framesTotal) {
      const double at =
          static_cast<double>(player->framesWritten + i) / static_cast<double>(player->framesTotal);
      sample = static_cast<float>(o.amp * (0.1 + 0.9 * at));
    } else if (clickPeriod) {
      // A click: 1 ms at full scale, then silence until the next one.
      std::uint64_t position = (player->framesWritten + i) % clickPeriod;
      sample = position < o.rate / 1000 ? static_cast<float>(o.amp) : 0.0f;
    } else {
      sample = static_cast<float>(o.amp * std::sin(player->phase));
      player->phase += 2.0 * M_PI * o.freq / o.rate;
      if (player->phase > 2.0 * M_PI) player->phase -= 2.0 * M_PI;
    }
    if (o.quietEveryMs > 0) {
      const std::uint64_t period = std::uint64_t{o.rate} * o.quietEveryMs / 1000;
      const std::uint64_t quiet = std::uint64_t{o.rate} * o.quietMs / 1000;
      if ((player->framesWritten + i) % period >= period - std::min(quiet, period)) sample = 0.0f;
    }
    for (std::size_t channel = 0; channel < channels; ++channel)
      player->buffer[channels * i + channel] = sample;
    if (channels >= 2 && o.rightAmp >= 0 && o.amp != 0)
      player->buffer[channels * i + 1] = static_cast<float>(sample * o.rightAmp / o.amp);
  }
  pa_stream_write(stream, player->buffer.data(), frames * channels * sizeof(float), nullptr, 0,
                  PA_SEEK_RELATIVE);
  player->framesWritten += frames;
  if (player->framesTotal && player->framesWritten >= player->framesTotal) {
    player->draining = true;
    pa_operation_unref(pa_stream_drain(stream, player_drain_callback, player));
  }
}

struct Recorder {
  pa_mainloop* loop = nullptr;
  bool corked = false;
  int pending = 0;
};

struct RecordingStream {
  Recorder* recorder;
  pa_stream* stream;
  pa_context* context;
};

void check_listing(RecordingStream* recording);

void recorder_recheck_callback(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                               void* userdata) {
  api->time_free(event);
  check_listing(static_cast<RecordingStream*>(userdata));
}

// A stream is ready once the server lists it the way other clients will see
// it: on its source and, unless corked, running. A server may report the
// stream ready before its graph runs it (PipeWire lists it as corked, on no
// source, until then).
void recorder_listing_callback(pa_context*, const pa_source_output_info* info, int eol,
                               void* userdata) {
  if (eol != 0) return;
  auto* recording = static_cast<RecordingStream*>(userdata);
  Recorder* recorder = recording->recorder;
  bool listed = info && info->source != PA_INVALID_INDEX && (recorder->corked || !info->corked);
  if (listed) {
    if (--recorder->pending == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    return;
  }
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, 20 * PA_USEC_PER_MSEC);
  pa_mainloop_api* api = pa_mainloop_get_api(recorder->loop);
  api->time_new(api, &when, recorder_recheck_callback, recording);
}

void check_listing(RecordingStream* recording) {
  pa_operation* operation =
      pa_context_get_source_output_info(recording->context, pa_stream_get_index(recording->stream),
                                        recorder_listing_callback, recording);
  if (!operation) die("source output query failed");
  pa_operation_unref(operation);
}

void recorder_stream_state_callback(pa_stream* stream, void* userdata) {
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    check_listing(static_cast<RecordingStream*>(userdata));
  } else if (!PA_STREAM_IS_GOOD(state)) {
    die("recording stream failed");
  }
}

void recorder_read_callback(pa_stream* stream, std::size_t, void*) {
  const void* data;
  std::size_t bytes;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
}

pa_context* connect(pa_mainloop* loop, const Options& options, const char* name) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, name);
  if (!options.appID.empty())
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, options.appID.c_str());
  pa_context* context =
      pa_context_new_with_proplist(pa_mainloop_get_api(loop), nullptr, properties);
  pa_proplist_free(properties);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) die("connect");
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return context;
    if (!PA_CONTEXT_IS_GOOD(state)) die("connect failed");
    pa_mainloop_iterate(loop, 1, nullptr);
  }
}

const char* deviceOrDefault(const Options& options) {
  return options.device.empty() ? nullptr : options.device.c_str();
}

int play(const Options& options) {
  Player player;
  player.options = options;
  player.loop = pa_mainloop_new();
  player.framesTotal = static_cast<std::uint64_t>(options.seconds * options.rate);
  pa_context* context = connect(player.loop, options, "Vesk test player");
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options.rate, options.channels};
  pa_stream* stream = pa_stream_new(context, "test tone", &spec, nullptr);
  pa_stream_set_write_callback(stream, player_write_callback, &player);
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);
  attributes.tlength =
      static_cast<std::uint32_t>(pa_usec_to_bytes(options.latencyMs * PA_USEC_PER_MSEC, &spec));
  pa_stream_connect_playback(stream, deviceOrDefault(options), &attributes,
                             PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
  int result = 0;
  pa_mainloop_run(player.loop, &result);
  return result;
}

int record(const Options& options) {
  Recorder recorder;
  recorder.loop = pa_mainloop_new();
  recorder.corked = options.corked;
  recorder.pending = options.clients;
  std::vector<RecordingStream> streams(static_cast<std::size_t>(options.clients));
  for (int i = 0; i < options.clients; ++i) {
    pa_context* context = connect(recorder.loop, options, "Vesk test recorder");
    // A level meter asks for peaks at a low rate, as volume controls do.
    pa_sample_spec spec = options.peak ? pa_sample_spec{PA_SAMPLE_FLOAT32LE, 25, 1}
                                       : pa_sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_stream* stream =
        pa_stream_new(context, options.peak ? "peak meter" : "recording", &spec, nullptr);
    streams[static_cast<std::size_t>(i)] = {&recorder, stream, context};
    pa_stream_set_state_callback(stream, recorder_stream_state_callback,
                                 &streams[static_cast<std::size_t>(i)]);
    pa_stream_set_read_callback(stream, recorder_read_callback, &recorder);
    int flags = PA_STREAM_ADJUST_LATENCY;
    if (options.corked) flags |= PA_STREAM_START_CORKED;
    if (options.peak) flags |= PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE;
    pa_stream_connect_record(stream, deviceOrDefault(options), nullptr,
                             static_cast<pa_stream_flags_t>(flags));
  }
  int result = 0;
  pa_mainloop_run(recorder.loop, &result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  if (options.mode == "play") return play(options);
  if (options.mode == "record") return record(options);
  die("mode must be play or record");
}
