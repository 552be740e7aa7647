// A connection to the PipeWire daemon on a thread loop, and what its
// registry says about the graph: nodes, their ports, links, clients, the
// default output and the clock. Shared by the capture, the process list and the probe.
//
// A Session is used with its loop's lock held (on the loop thread, inside a
// callback, it is). Graph changes and a lost connection are reported to an
// Observer on the loop thread.
#pragma once

#include "coreaudio/pipewire/library.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace coreaudio::pipewire {

// pw_init, once per process.
void initLibrary();

// A pw_errno-style result (negative errno) as the negated libpulse error code
// the layer's statuses use on Linux: -1 access refused, -6 connection
// refused, -8 timeout, -10 internal, -11 connection terminated.
int statusOf(int res);

// A thread loop that runs from construction to destruction. Its thread takes
// none of the process's signals: SIGTERM and SIGINT belong to the tool.
class ThreadLoop {
 public:
  explicit ThreadLoop(const char* name);
  ~ThreadLoop();
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  bool running() const { return running_; }
  pw_thread_loop* get() const { return loop_; }
  pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
  // A deadline `nanoseconds` from now on the clock of the loop's waits.
  struct timespec deadlineIn(std::int64_t nanoseconds) const;
  // Wakes waitUntil; lock held.
  void signal() const { pw_thread_loop_signal(loop_, false); }
  // Releases the lock until signal() or `deadline` (deadlineIn); lock held,
  // never on the loop thread. False once the deadline has passed.
  bool wait(const struct timespec& deadline) const;
  // Waits until `done()` holds or the deadline passes; the result of done().
  template <typename Condition>
  bool waitUntil(Condition done, const struct timespec& deadline) const {
    while (!done()) {
      if (!wait(deadline)) return done();
    }
    return true;
  }

 private:
  pw_thread_loop* loop_ = nullptr;
  bool running_ = false;
};

// Holds the loop's lock for a scope; takes nothing on the loop thread.
class LoopLock {
 public:
  explicit LoopLock(const ThreadLoop& loop)
      : loop_(pw_thread_loop_in_thread(loop.get()) ? nullptr : loop.get()) {
    if (loop_) pw_thread_loop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pw_thread_loop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

struct GraphNode {
  std::string name;
  std::string mediaClass;
  std::uint32_t client = 0;
  std::uint32_t rate = 0;  // audio.rate, 0 when not given
  bool captureSink = false;
  bool peaks = false;
  // node.link-group: the halves of a loopback or a virtual device share one.
  std::string linkGroup;
  // application.process.id, 0 when not given: pipewire-pulse puts its
  // client's there; a native client's node often carries none.
  std::int32_t processID = 0;
  // The session binds outputs, inputs and audio streams: their first info
  // has come (the fields above from the node's own properties are known).
  bool described = false;
  // Known only for nodes the session binds.
  pw_node_state state = PW_NODE_STATE_SUSPENDED;
};

struct GraphPort {
  std::uint32_t node = 0;
  bool output = false;  // port.direction "out"
  std::string channel;  // audio.channel ("FL", "MONO"), empty when not given
};

struct GraphLink {
  std::uint32_t output;  // nodes
  std::uint32_t input;
  std::uint32_t outputPort = 0;
  std::uint32_t inputPort = 0;
};

struct GraphClient {
  std::uint32_t id;
  std::string processID;  // application.process.id, empty when not given
  std::string host;
  std::string appID;
  std::string binary;
};

class Session {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void onGraphChanged() = 0;
    // The connection to the daemon broke; `res` is -EPIPE or -ECONNRESET.
    // (An error the daemon reports about one object does not come here.)
    virtual void onDisconnected(int res) = 0;
  };

  Session(const ThreadLoop& loop, Observer* observer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts connecting as `appName`; 0, or a negative errno when the socket
  // cannot be had. `watchRecorders` binds each recording stream to learn its
  // state. The graph is complete once ready().
  int connect(const std::string& appName, bool watchRecorders);
  // connect(), then waits until ready(), a broken connection or `deadline`
  // (monotonic nanoseconds); never on the loop thread. 0 once ready; else
  // connect()'s error, the connection's, or -ETIMEDOUT.
  int connectAndWait(const std::string& appName, bool watchRecorders, std::uint64_t deadline);
  // Waits on as connectAndWait() does, for a session that connect() began.
  int waitReady(std::uint64_t deadline);
  void disconnect();
  bool connected() const { return core_ != nullptr && error_ == 0; }
  // Two round trips done: every global announced and every bound object's
  // first answer (the default output, the recorders' states) arrived.
  bool ready() const { return connected() && roundTrips_ >= 2; }
  int error() const { return error_; }
  // Asks the daemon for a round trip; its answer renews lastAnswerAt().
  void ping();
  // When the daemon last answered (monotonic nanoseconds; 0: never).
  std::uint64_t lastAnswerAt() const { return lastAnswerAt_; }
  pw_core* core() const { return core_; }
  // The loop of the context's data thread, where a stream with real-time
  // processing runs its cycles: there from the first connect() to the
  // session's end, across reconnections. Null before.
  pw_loop* dataLoop() const {
    return context_ ? pw_data_loop_get_loop(pw_context_get_data_loop(context_)) : nullptr;
  }
  void setAppName(const std::string& appName);

  std::uint32_t clockRate() const { return clockRate_; }
  std::uint32_t clockQuantum() const { return clockQuantum_; }
  const std::string& defaultSinkName() const { return defaultSink_; }
  const GraphNode* node(std::uint32_t id) const;
  const GraphNode* nodeNamed(const std::string& name) const;
  const std::map<std::uint32_t, GraphNode>& nodes() const { return nodes_; }
  const std::map<std::uint32_t, GraphLink>& links() const { return links_; }
  const std::map<std::uint32_t, GraphPort>& ports() const { return ports_; }
  // In the registry's order.
  const std::vector<GraphClient>& clients() const { return clients_; }
  // The process a node plays for: its own application.process.id, else the
  // PID the daemon saw connect its client (pipewire.sec.pid, in the
  // registry whether or not clients are bound); 0 when neither is known.
  std::int32_t processOf(const GraphNode& node) const;

  // Loop-thread handlers, public only for the C callbacks in the .cpp file.
  void onCoreInfo(const pw_core_info* info);
  void onCoreDone(std::uint32_t id, int seq);
  void onCoreError(std::uint32_t id, int res);
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemove(std::uint32_t id);
  void onDefaultProperty(const char* key, const char* value);
  void onNodeInfo(std::uint32_t id, const pw_node_info* info);
  void onClientInfo(std::uint32_t id, const pw_client_info* info);

  struct Bound;  // a proxy of ours on a global, with its listener

 private:
  void changed();

  const ThreadLoop& loop_;
  Observer* observer_;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  int syncSeq_ = 0;
  int roundTrips_ = 0;
  std::uint64_t lastAnswerAt_ = 0;
  int error_ = 0;
  bool watchRecorders_ = false;
  std::uint32_t clockRate_ = 48000;
  std::uint32_t clockQuantum_ = 1024;
  std::string defaultSink_;
  std::map<std::uint32_t, GraphNode> nodes_;
  std::map<std::uint32_t, GraphLink> links_;
  std::map<std::uint32_t, GraphPort> ports_;
  std::vector<GraphClient> clients_;
  std::map<std::uint32_t, std::int32_t> clientPIDs_;  // every client's pipewire.sec.pid
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
};

// A session on a thread loop of its own, with no observer: a look at the
// graph that ends with it (the probe, mic-users). Used on the main thread;
// each call takes the loop's lock.
class Connection {
 public:
  explicit Connection(const char* loopName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool running() const { return loop_.running(); }
  // Session::connectAndWait.
  int open(const std::string& appName, bool watchRecorders, std::uint64_t deadline);
  // Session::waitReady, then `read` with the lock held when the session is
  // ready; its result, or false.
  template <typename Read>
  bool readWhenReady(std::uint64_t deadline, Read read) {
    LoopLock lock(loop_);
    return session_->waitReady(deadline) == 0 && read(*session_);
  }
  // Connected to the daemon, whether or not it has answered yet.
  bool connected() const;

 private:
  ThreadLoop loop_;
  std::unique_ptr<Session> session_;
};

}  // namespace coreaudio::pipewire
