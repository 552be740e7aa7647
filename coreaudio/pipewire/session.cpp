// The daemon connection, its registry, and the graph as the registry tells it.
#include "coreaudio/pipewire/session.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "coreaudio/cycles/cycle_clock.h"
#include "coreaudio/pipewire/calls.h"

namespace coreaudio::pipewire {

// Keeps a connection to the PipeWire daemon and mirrors its registry into maps of nodes, ports,
// links and clients. The library calls the static C callbacks on the loop's thread; they turn
// their userdata back into a Session or a Bound and pass the event to an on... handler, which
// updates the maps and in most cases ends in changed(). connect() attaches the listeners and sends
// a first sync, onCoreDone() sends a second, and waitReady() sleeps until both are answered. The
// loop's thread and the callers share this state, so it is touched only with the loop's lock held.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Takes a negative errno: -ETIMEDOUT is negated to ETIMEDOUT and gives -8. Zero has no case of its
// own and ends in the default, -10, so callers sort out success first.
int statusOf(int res) {
  switch (-res) {
    case EACCES:
    case EPERM:
      return -1;
    case ENOENT:
    case ECONNREFUSED:
    case EHOSTDOWN:
      return -6;
    case ETIMEDOUT:
      return -8;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return -11;
    default:
      return -10;
  }
}

// ---- thread loop -------------------------------------------------------------

namespace {

// Every signal blocked on the calling thread while it lives: the threads
// libpipewire starts meanwhile inherit the mask and take no process signal
// (SIGTERM and SIGINT belong to the main loop).
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  // Puts back the saved mask instead of unblocking everything, so signals the caller had blocked
  // stay blocked. The mask belongs to a thread, so the object must die on the thread that made it.
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace

// Does not throw. A loop that could not be created or started leaves running() false, which owners
// check before they use it.
ThreadLoop::ThreadLoop(const char* name) {
  initLibrary();
  loop_ = pw_thread_loop_new(name, nullptr);
  if (!loop_) return;
  const SignalsBlocked blocked;  // the loop's thread inherits the mask
  running_ = pw_thread_loop_start(loop_) == 0;
}

ThreadLoop::~ThreadLoop() {
  if (!loop_) return;
  // Joins the loop's thread; owners have released their objects before.
  if (running_) pw_thread_loop_stop(loop_);
  // Runs only once the thread has been joined, or when it never started, so nothing still runs on
  // the loop being freed.
  pw_thread_loop_destroy(loop_);
}

// The result is a point in time, not a duration: waitUntil() can pass it to one wait after
// another, and early wake-ups do not extend the total.
struct timespec ThreadLoop::deadlineIn(std::int64_t nanoseconds) const {
  struct timespec deadline {};
  pw_thread_loop_get_time(loop_, &deadline, nanoseconds);
  return deadline;
}

bool ThreadLoop::wait(const struct timespec& deadline) const {
  // The library takes a pointer to a non-const timespec, so the caller's deadline is copied.
  struct timespec until = deadline;
  return pw_thread_loop_timed_wait_full(loop_, &until) == 0;
}

// ---- bound objects -----------------------------------------------------------

struct Session::Bound {
  // This object is the listener's userdata, so its address must not change while the listener is
  // attached. bound_ therefore holds it through a unique_ptr.
  Session* session;
  std::uint32_t id;
  pw_proxy* proxy;
  spa_hook listener{};
  ~Bound() {
    // The hook lives inside this object, so it leaves the proxy's listener list before the proxy
    // is destroyed; destruction then reaches no listener in memory about to go.
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }
};

namespace {

Session* self(void* userdata) {
  return static_cast<Session*>(userdata);
}

// Turns a missing dictionary or key into "", so callers can compare the result or assign it to a
// string without a null check. Missing and empty look the same afterwards.
const char* lookup(const spa_dict* props, const char* key) {
  const char* value = props ? spa_dict_lookup(props, key) : nullptr;
  return value ? value : "";
}

// Text that does not start with a number, the empty string included, gives 0, which the callers
// read as "not given"; "48000" gives 48000.
std::uint32_t number(const spa_dict* props, const char* key) {
  return static_cast<std::uint32_t>(std::strtoul(lookup(props, key), nullptr, 10));
}

// Only the exact text "true" counts; "1" or a missing key is false.
bool isTrue(const spa_dict* props, const char* key) {
  return std::strcmp(lookup(props, key), "true") == 0;
}

void core_info_callback(void* userdata, const pw_core_info* info) {
  self(userdata)->onCoreInfo(info);
}
void core_done_callback(void* userdata, std::uint32_t id, int seq) {
  self(userdata)->onCoreDone(id, seq);
}
void core_error_callback(void* userdata, std::uint32_t id, int, int res, const char*) {
  self(userdata)->onCoreError(id, res);
}
// Event tables: every member not set here stays null.
const pw_core_events coreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.info = core_info_callback;
  events.done = core_done_callback;
  events.error = core_error_callback;
  return events;
}();

void registry_global_callback(void* userdata, std::uint32_t id, std::uint32_t, const char* type,
                              std::uint32_t, const spa_dict* props) {
  self(userdata)->onGlobal(id, type, props);
}
void registry_global_remove_callback(void* userdata, std::uint32_t id) {
  self(userdata)->onGlobalRemove(id);
}
const pw_registry_events registryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = registry_global_callback;
  events.global_remove = registry_global_remove_callback;
  return events;
}();

int metadata_property_callback(void* userdata, std::uint32_t subject, const char* key, const char*,
                               const char* value) {
  auto* bound = static_cast<Session::Bound*>(userdata);
  // Metadata is kept per subject, and the defaults belong to the core's id. Entries about single
  // nodes are dropped here.
  if (subject == PW_ID_CORE) bound->session->onDefaultProperty(key, value);
  return 0;
}
const pw_metadata_events metadataEvents = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = metadata_property_callback;
  return events;
}();

void node_info_callback(void* userdata, const pw_node_info* info) {
  // The userdata is the Bound, not the Session, because the handler also needs the registry id
  // under which the node is stored.
  auto* bound = static_cast<Session::Bound*>(userdata);
  bound->session->onNodeInfo(bound->id, info);
}
void client_info_callback(void* userdata, const pw_client_info* info) {
  auto* bound = static_cast<Session::Bound*>(userdata);
  bound->session->onClientInfo(bound->id, info);
}
const pw_client_events clientEvents = [] {
  pw_client_events events{};
  events.version = PW_VERSION_CLIENT_EVENTS;
  events.info = client_info_callback;
  return events;
}();

const pw_node_events nodeEvents = [] {
  pw_node_events events{};
  events.version = PW_VERSION_NODE_EVENTS;
  events.info = node_info_callback;
  return events;
}();

}  // namespace

// ---- connection --------------------------------------------------------------

int Session::connect(const std::string& appName, bool watchRecorders) {
  // A repeated connect starts with empty maps and no round trips counted. The context survives and
  // is used again.
  disconnect();
  watchRecorders_ = watchRecorders;
  if (!context_) {
    // The context starts its data loop's thread here, on the caller's
    // thread: it must take no process signal, like the loop's own thread.
    int error = 0;
    {
      const SignalsBlocked blocked;
      context_ = pw_context_new(loop_.loop(), nullptr, 0);
      // Copied before the mask is restored at the end of the scope, since a later call may
      // overwrite errno.
      error = errno;
    }
    if (!context_) return -error;
    // The data loop's thread is the library's and unnamed: named here.
    if (auto* thread = pw_data_loop_get_thread(pw_context_get_data_loop(context_))) {
      pthread_setname_np(reinterpret_cast<pthread_t>(thread), "vesk-pw-data");
    }
  }
  // pw_context_connect takes ownership of these properties, so they are not freed here, even when
  // it fails.
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, appName.c_str(), nullptr);
  core_ = pw_context_connect(context_, props, 0);
  // An errno of 0 would read as success, so it becomes -ECONNREFUSED.
  if (!core_) return errno > 0 ? -errno : -ECONNREFUSED;
  calls::addCoreListener(core_, &coreListener_, &coreEvents, this);
  registry_ = calls::getRegistry(core_);
  if (!registry_) return -ENOMEM;
  calls::addRegistryListener(registry_, &registryListener_, &registryEvents, this);
  // Sent after the registry was requested. The daemon answers in order, so the reply to this
  // number comes after the globals that already exist have been listed.
  syncSeq_ = calls::sync(core_, 0);
  return 0;
}

int Session::connectAndWait(const std::string& appName, bool watchRecorders,
                            std::uint64_t deadline) {
  const int res = connect(appName, watchRecorders);
  return res != 0 ? res : waitReady(deadline);
}

int Session::waitReady(std::uint64_t deadline) {
  const std::uint64_t now = cycles::monotonicNow();
  // Both values are unsigned, so a deadline already past must not be subtracted: deadline 5 at
  // time 9 gives 0, not a huge wait.
  const auto remaining = static_cast<std::int64_t>(deadline > now ? deadline - now : 0);
  loop_.waitUntil([&] { return ready() || !connected(); }, loop_.deadlineIn(remaining));
  // Checked before the error cases, so an answer that arrives just as the deadline passes still
  // counts as success.
  if (ready()) return 0;
  if (error() != 0) return error();
  // Still connected means the time ran out; otherwise there is no core at all, as before connect()
  // or after disconnect().
  return connected() ? -ETIMEDOUT : -ENOTCONN;
}

Session::Session(const ThreadLoop& loop, Observer* observer) : loop_(loop), observer_(observer) {}

Session::~Session() {
  disconnect();
  // The core was made from this context, so disconnect() has to come first.
  if (context_) pw_context_destroy(context_);
}

void Session::disconnect() {
  // These proxies live on the core and go before it: pw_core_disconnect frees what is left on the
  // connection, and a Bound destroyed later would touch a freed proxy.
  bound_.clear();
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  // With the count back at 0, ready() stays false until a new connection has had both its answers.
  roundTrips_ = 0;
  lastAnswerAt_ = 0;
  error_ = 0;
  defaultSink_.clear();
  nodes_.clear();
  links_.clear();
  ports_.clear();
  clients_.clear();
  clientPIDs_.clear();
}

void Session::ping() {
  // The sequence number is not kept, so onCoreDone() renews lastAnswerAt_ from the answer but does
  // not count it as a round trip.
  if (connected()) calls::sync(core_, 0);
}

void Session::setAppName(const std::string& appName) {
  if (!connected()) return;
  // The item only borrows appName's buffer, and both structs are on the stack, so they are good
  // for this call alone.
  spa_dict_item item{PW_KEY_APP_NAME, appName.c_str()};
  spa_dict dict{0, 1, &item};
  calls::updateProperties(core_, &dict);
}

// The pointer leads into the map and holds until that node is removed or the session disconnects;
// other nodes coming and going do not move it.
const GraphNode* Session::node(std::uint32_t id) const {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

const GraphNode* Session::nodeNamed(const std::string& name) const {
  // Goes through the nodes by ascending id, so of two nodes with the same name the one with the
  // lower id is returned.
  for (const auto& [id, node] : nodes_) {
    if (node.name == name) return &node;
  }
  return nullptr;
}

std::int32_t Session::processOf(const GraphNode& node) const {
  if (node.processID > 0) return node.processID;
  // For example, a node with no process id of its own and client 41 gets the PID stored under 41,
  // or 0 if there is none.
  auto found = clientPIDs_.find(node.client);
  return found == clientPIDs_.end() ? 0 : found->second;
}

void Session::changed() {
  loop_.signal();
  // Waiters are woken each time, but the observer hears nothing until ready(), so it never sees a
  // half-listed graph.
  if (observer_ && ready()) observer_->onGraphChanged();
}

// ---- a connection of its own -------------------------------------------------

Connection::Connection(const char* loopName)
    : loop_(loopName), session_(std::make_unique<Session>(loop_, nullptr)) {}

Connection::~Connection() {
  if (!loop_.running()) return;  // the session never connected
  // The session leaves the daemon under the lock, before the loop stops.
  LoopLock lock(loop_);
  // Done by hand because the members' own destruction comes after the body, when the lock is
  // already released. The lock is free again before loop_ joins its thread.
  session_.reset();
}

int Connection::open(const std::string& appName, bool watchRecorders, std::uint64_t deadline) {
  if (!loop_.running()) return -EIO;
  LoopLock lock(loop_);
  return session_->connectAndWait(appName, watchRecorders, deadline);
}

bool Connection::connected() const {
  LoopLock lock(loop_);
  return session_->connected();
}

// ---- loop thread -------------------------------------------------------------

void Session::onCoreInfo(const pw_core_info* info) {
  if (!info || !info->props) return;
  // A rate of 0 means missing or unreadable and leaves the last known value, at first 48000; the
  // quantum below is treated alike, starting from 1024.
  if (std::uint32_t rate = number(info->props, "default.clock.rate")) clockRate_ = rate;
  if (std::uint32_t quantum = number(info->props, "default.clock.quantum")) clockQuantum_ = quantum;
}

void Session::onCoreDone(std::uint32_t id, int seq) {
  if (id != PW_ID_CORE) return;
  lastAnswerAt_ = cycles::monotonicNow();
  // Answers to ping() carry other numbers and stop here, after the time has been noted.
  if (seq != syncSeq_) return;
  // The first answer covers the registry's listing; the bindings it caused
  // answer before the second.
  if (++roundTrips_ == 1) syncSeq_ = calls::sync(core_, syncSeq_);
  loop_.signal();
  // True from the second matching answer on; this gives the observer its first onGraphChanged()
  // with the whole graph.
  if (ready()) changed();
}

void Session::onCoreError(std::uint32_t id, int res) {
  // Errors about our own objects (a refused link, say) leave the connection
  // up, and so do those the daemon sends on the core about one object: the
  // "unknown resource" answer to destroying a proxy whose global had already
  // gone. Only a broken connection ends the session.
  if (id != PW_ID_CORE || error_ != 0) return;
  if (res != -EPIPE && res != -ECONNRESET) return;
  // From here connected() and ready() are false, but core_ stays until disconnect(), so it is not
  // torn down inside its own callback. As error_ is now set, later errors return early and the
  // observer is told once.
  error_ = res;
  loop_.signal();
  if (observer_) observer_->onDisconnected(error_);
}

void Session::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
  std::unique_ptr<Bound> bound;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    GraphNode& node = nodes_[id];
    node.name = lookup(props, PW_KEY_NODE_NAME);
    node.mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
    node.client = number(props, PW_KEY_CLIENT_ID);
    // The rate, the stream flags and the link group are in the node's own
    // properties: bound are the outputs, the inputs and the audio streams.
    const std::string& kind = node.mediaClass;
    // Sources match by prefix, so "Audio/Source/Virtual" is bound too; the other three classes
    // must match exactly.
    if (kind == "Audio/Sink" || kind.rfind("Audio/Source", 0) == 0 ||
        kind == "Stream/Input/Audio" || kind == "Stream/Output/Audio") {
      auto* proxy = calls::bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
      if (proxy) {
        bound.reset(new Bound{this, id, proxy});
        // The raw pointer stays good after the move into bound_ below, because the move changes
        // the owner and not the object's address.
        pw_proxy_add_object_listener(proxy, &bound->listener, &nodeEvents, bound.get());
      }
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Filled by position, in GraphPort's order: node, output, channel. A port without a direction
    // counts as an input.
    ports_[id] = {number(props, PW_KEY_NODE_ID),
                  std::strcmp(lookup(props, PW_KEY_PORT_DIRECTION), "out") == 0,
                  lookup(props, PW_KEY_AUDIO_CHANNEL)};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    links_[id] = {number(props, PW_KEY_LINK_OUTPUT_NODE), number(props, PW_KEY_LINK_INPUT_NODE),
                  number(props, PW_KEY_LINK_OUTPUT_PORT), number(props, PW_KEY_LINK_INPUT_PORT)};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    // Recorded whether or not clients are bound, since processOf() falls back on it.
    clientPIDs_[id] = static_cast<std::int32_t>(number(props, PW_KEY_SEC_PID));
    if (watchRecorders_) {
      // Only the id is known yet; onClientInfo() fills in the strings when the proxy's info
      // arrives.
      clients_.push_back({id, {}, {}, {}, {}});
      auto* proxy = calls::bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
      if (proxy) {
        bound.reset(new Bound{this, id, proxy});
        pw_proxy_add_object_listener(proxy, &bound->listener, &clientEvents, bound.get());
      }
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
             std::strcmp(lookup(props, PW_KEY_METADATA_NAME), "default") == 0) {
    auto* proxy = calls::bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA);
    if (proxy) {
      bound.reset(new Bound{this, id, proxy});
      pw_proxy_add_object_listener(proxy, &bound->listener, &metadataEvents, bound.get());
    }
  } else {
    // Globals of other types, and metadata not named "default", change nothing here, so nobody is
    // woken.
    return;
  }
  if (bound) bound_[id] = std::move(bound);
  changed();
}

void Session::onGlobalRemove(std::uint32_t id) {
  // Destroys our proxy and its listener first, so no info event can follow for an id that is
  // leaving the maps.
  bound_.erase(id);
  // Adding the counts runs all four erases; joining them with || would stop at the first hit.
  bool known = nodes_.erase(id) + links_.erase(id) + ports_.erase(id) + clientPIDs_.erase(id) > 0;
  for (auto client = clients_.begin(); client != clients_.end(); ++client) {
    if (client->id == id) {
      // The erase invalidates the iterator, so the loop must end here.
      clients_.erase(client);
      known = true;
      break;
    }
  }
  if (known) changed();
}

void Session::onDefaultProperty(const char* key, const char* value) {
  // A null key clears every property; the value is JSON: {"name":"speakers"}.
  if (key && std::strcmp(key, "default.audio.sink") != 0) return;
  // Cleared before parsing, so a null value or unusable JSON leaves no default output instead of
  // an outdated one.
  defaultSink_.clear();
  if (value) {
    // The false turns exceptions off: malformed text gives a discarded value, which is not an
    // object, and nothing is thrown through the C library that called us.
    auto parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string())
      defaultSink_ = parsed["name"].get<std::string>();
  }
  changed();
}

void Session::onClientInfo(std::uint32_t id, const pw_client_info* info) {
  if (!info || !info->props) return;
  // Finds no entry if the client has already been removed, and then does nothing. Unlike the node
  // handler, this one does not call changed().
  for (GraphClient& client : clients_) {
    if (client.id != id) continue;
    client.processID = lookup(info->props, PW_KEY_APP_PROCESS_ID);
    client.host = lookup(info->props, PW_KEY_APP_PROCESS_HOST);
    client.appID = lookup(info->props, PW_KEY_APP_ID);
    client.binary = lookup(info->props, PW_KEY_APP_PROCESS_BINARY);
  }
}

void Session::onNodeInfo(std::uint32_t id, const pw_node_info* info) {
  auto found = nodes_.find(id);
  // The info may concern a node that is no longer in the map; it is looked up, not created.
  if (!info || found == nodes_.end()) return;
  GraphNode& node = found->second;
  node.state = info->state;
  // An update that only reports a new state comes without this bit, and the properties learned
  // earlier must then stay as they are.
  if (info->props && (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) {
    node.described = true;
    node.linkGroup = lookup(info->props, PW_KEY_NODE_LINK_GROUP);
    node.rate = number(info->props, "audio.rate");
    node.captureSink = isTrue(info->props, PW_KEY_STREAM_CAPTURE_SINK);
    node.peaks = isTrue(info->props, "resample.peaks");
    node.processID = static_cast<std::int32_t>(number(info->props, PW_KEY_APP_PROCESS_ID));
  }
  changed();
}

}  // namespace coreaudio::pipewire
