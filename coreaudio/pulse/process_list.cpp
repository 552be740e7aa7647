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
  bool corked;
  bool meter;
};

struct Snapshot {
  const Mainloop* loop;
  std::vector<Client> clients;
  std::vector<Recorder> recorders;
  std::set<std::uint32_t> monitors;  // indices of sources that are monitors
};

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
  snapshot->recorders.push_back({info->client, info->source, info->corked != 0, meter});
}

void snapshot_source_callback(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* snapshot = static_cast<Snapshot*>(userdata);
  if (eol != 0 || !info) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) snapshot->monitors.insert(info->index);
}

}  // namespace

bool snapshotProcesses(std::vector<backends::ProcessEntry>& processes) {
  processes.clear();
  const pa_usec_t deadline = pa_rtclock_now() + kSnapshotBudget;
  Mainloop loop;
  if (!loop.running()) return false;
  Snapshot snapshot{&loop, {}, {}, {}};
  {
    LoopLock lock(loop);
    Proplist properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Vesk mic-users");
    int error = PA_OK;
    Context context = connectContext(loop, properties.get(), deadline, &error);
    if (!context) return false;
    // All three requests go out at once; the server answers them in order.
    Operation clients(
        pa_context_get_client_info_list(context.get(), snapshot_client_callback, &snapshot));
    Operation recorders(pa_context_get_source_output_info_list(
        context.get(), snapshot_source_output_callback, &snapshot));
    Operation sources(
        pa_context_get_source_info_list(context.get(), snapshot_source_callback, &snapshot));
    bool complete = await(loop, clients.get(), deadline) &&
                    await(loop, recorders.get(), deadline) && await(loop, sources.get(), deadline);
    if (!complete) return false;
  }

  backends::ProcessList list(processes);
  for (const Client& client : snapshot.clients) {
    list.addClient(client.index, client.processID, client.host, client.appID, client.binary);
  }
  for (const Recorder& recorder : snapshot.recorders) {
    const bool realInput = snapshot.monitors.count(recorder.source) == 0;
    if (realInput && !recorder.corked && !recorder.meter) list.runsInput(recorder.client);
  }
  return true;
}

}  // namespace coreaudio::pulse
