// One snapshot of the server's clients, recording streams and sources, made
// into the process list of mic-users mode.
#include "coreaudio/pulse/process_list.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "coreaudio/backends/process_list.h"
#include "coreaudio/pulse/handles.h"

namespace coreaudio::pulse {

namespace {

// Connecting and the three requests together: a server that does not answer
// makes an empty answer within this, not after libpulse's 30 s.
constexpr pa_usec_t kSnapshotBudget = 2500 * PA_USEC_PER_MSEC;
// Its thread is waited for this long past that: its own waits end by then,
// so only a library call that blocks takes longer.
constexpr pa_usec_t kWorkerMargin = 50 * PA_USEC_PER_MSEC;

struct Client {
  std::uint32_t index;
  std::string processID;  // each empty when not given
  std::string host;
  std::string appID;
  std::string binary;
};

struct Recorder {
  std::uint32_t client;
  std::uint32_t source;
  std::uint32_t module;  // the module that owns it, if one does
  bool corked;
  bool meter;
};

struct Source {
  std::uint32_t index;
  std::string name;
  bool monitor;
  std::uint32_t module;  // the module that owns it, if one does
  std::string master;    // device.master_device of a virtual source
};

struct Snapshot {
  const Mainloop* loop = nullptr;
  std::vector<Client> clients;
  std::vector<Recorder> recorders;
  std::vector<Source> sources;
};

// The sources whose audio is what outputs play: monitors, and virtual
// sources (a remapped source, a filter) whose master is one of those, found
// by the master's name or through the recording stream of the module that
// made the source. A recorder of any of them takes no microphone input.
std::set<std::uint32_t> playbackSources(const Snapshot& snapshot) {
  std::set<std::uint32_t> found;
  std::set<std::string> names;
  for (const Source& source : snapshot.sources) {
    if (source.monitor) {
      found.insert(source.index);
      names.insert(source.name);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Source& source : snapshot.sources) {
      if (found.count(source.index) != 0) continue;
      bool fed = !source.master.empty() && names.count(source.master) != 0;
      for (const Recorder& recorder : snapshot.recorders) {
        if (source.module != PA_INVALID_INDEX && recorder.module == source.module &&
            found.count(recorder.source) != 0) {
          fed = true;
        }
      }
      if (fed) {
        found.insert(source.index);
        names.insert(source.name);
        grew = true;
      }
    }
  }
  return found;
}

const char* property(const pa_proplist* properties, const char* key) {
  const char* value = pa_proplist_gets(properties, key);
  return value && *value ? value : nullptr;
}

std::string text(const pa_proplist* properties, const char* key) {
  const char* value = property(properties, key);
  return value ? value : "";
}

void snapshot_client_callback(pa_context*, const pa_client_info* info, int eol, void* userdata) {
  auto* snapshot = static_cast<Snapshot*>(userdata);
  if (eol != 0 || !info) return;
  snapshot->clients.push_back({info->index, text(info->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                               text(info->proplist, PA_PROP_APPLICATION_PROCESS_HOST),
                               text(info->proplist, PA_PROP_APPLICATION_ID),
                               text(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)});
}

void snapshot_source_output_callback(pa_context*, const pa_source_output_info* info, int eol,
                                     void* userdata) {
  auto* snapshot = static_cast<Snapshot*>(userdata);
  if (eol != 0 || !info) return;
  // Volume controls meter levels with peak-detecting streams; they record
  // nobody's voice. PulseAudio resamples them with its "peaks" method,
  // PipeWire marks them with resample.peaks.
  const char* peaks = property(info->proplist, "resample.peaks");
  bool meter = (info->resample_method && std::strcmp(info->resample_method, "peaks") == 0) ||
               (peaks && std::strcmp(peaks, "true") == 0);
  snapshot->recorders.push_back(
      {info->client, info->source, info->owner_module, info->corked != 0, meter});
}

void snapshot_source_callback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* snapshot = static_cast<Snapshot*>(userdata);
  if (eol != 0 || !info) return;
  snapshot->sources.push_back({info->index, info->name ? info->name : "",
                               info->monitor_of_sink != PA_INVALID_INDEX, info->owner_module,
                               text(info->proplist, PA_PROP_DEVICE_MASTER_DEVICE)});
}

}  // namespace

bool snapshotProcesses(std::vector<backends::ProcessEntry>& processes) {
  processes.clear();
  const pa_usec_t deadline = pa_rtclock_now() + kSnapshotBudget;
  auto connection = std::make_shared<Connection>();
  connection->loop = std::make_unique<Mainloop>();
  if (!connection->loop->running()) return false;
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->loop = connection->loop.get();
  auto complete = std::make_shared<bool>(false);
  Connection* c = connection.get();
  Snapshot* s = snapshot.get();
  bool* done = complete.get();
  // On a thread of its own: a library that blocks in a call still leaves the
  // answer its deadline.
  const bool finished =
      runWithin(deadline + kWorkerMargin, std::shared_ptr<void>(connection),
                [c, s, done, deadline, keep = std::make_pair(snapshot, complete)] {
                  LoopLock lock(*c->loop);
                  Proplist properties(pa_proplist_new());
                  pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Vesk mic-users");
                  int error = PA_OK;
                  c->context = connectContext(*c->loop, properties.get(), deadline, &error);
                  if (!c->context) return;
                  // All three requests go out at once; the server answers them in order.
                  Operation clients(pa_context_get_client_info_list(c->context.get(),
                                                                    snapshot_client_callback, s));
                  Operation recorders(pa_context_get_source_output_info_list(
                      c->context.get(), snapshot_source_output_callback, s));
                  Operation sources(pa_context_get_source_info_list(c->context.get(),
                                                                    snapshot_source_callback, s));
                  *done = await(*c->loop, clients.get(), deadline) &&
                          await(*c->loop, recorders.get(), deadline) &&
                          await(*c->loop, sources.get(), deadline);
                });
  if (!finished || !*complete) return false;
  const Snapshot& taken = *snapshot;

  backends::ProcessList list(processes);
  for (const Client& client : taken.clients) {
    list.addClient(client.index, client.processID, client.host, client.appID, client.binary);
  }
  const std::set<std::uint32_t> playback = playbackSources(taken);
  for (const Recorder& recorder : taken.recorders) {
    const bool realInput = playback.count(recorder.source) == 0;
    if (realInput && !recorder.corked && !recorder.meter) list.runsInput(recorder.client);
  }
  return true;
}

}  // namespace coreaudio::pulse
