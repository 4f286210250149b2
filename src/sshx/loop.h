#pragma once
// The I/O side of one SSH connection (internal to sshx; see client.h for the model). A reactor
// thread (reactor.h) shared with other connections gives it turns.
//
// Everything below `// I/O thread only` is touched by the owning reactor thread alone. libssh may
// run our channel callbacks re-entrantly from inside libssh calls made by the loop (a channel
// request or write that handles pending packets with a zero timeout), so callbacks only record data
// and flags, and channels are freed only at the top of a round.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "sshx/client.h"
#include "sshx/stream.h"

namespace cv::sshx::internal {

/// What a channel's owner (Session) can see of it, shared with the loop.
struct ChannelShared {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  uint64_t id = 0;
  bool closed = false;
  std::optional<int> exit_status;
  std::string exit_signal;
  std::string exit_message;
  std::optional<base::Error> failure;  // the connection ended before the channel closed
};

/// A one-shot answer from the loop to a waiting thread. A waiter whose context ends first
/// abandons it: Set then reports false, so the loop can undo what nobody will take (close the
/// channel it just opened).
template <typename T>
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<T>> value;
  bool abandoned = false;

  bool Set(base::Result<T> v) {
    {
      std::lock_guard lock(mu);
      if (abandoned) return false;
      if (!value) value.emplace(std::move(v));
    }
    cv.notify_all();
    return true;
  }
  base::Result<T> Wait(const base::Context& ctx) {
    base::Context::Registration reg = ctx.OnDone([this] {
      { std::lock_guard wake(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value() || ctx.Done(); });
    if (value) return std::move(*value);
    abandoned = true;
    return *ctx.Err();
  }
};

/// Disconnects and frees a session and closes its socket, which libssh leaves open when it was
/// handed over with SSH_OPTIONS_FD (as all of ours are). After a failed connect libssh has
/// closed it already and reports -1.
void freeSession(ssh_session s);

/// How many incoming connections a remote listener queues before refusing more.
size_t AcceptBacklog();

class Reactor;

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  /// Takes ownership of `session` (connected, authenticated).
  Loop(ssh_session session, KeepAlive keepalive);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  /// Switches the session to non-blocking mode and hands the loop to a reactor.
  [[nodiscard]] base::Status Start();
  /// Runs `cmd` on the loop's thread at the start of the next round. False (and `cmd` dropped)
  /// once the loop has stopped.
  bool Post(std::function<void()> cmd);
  /// Ends every channel and the connection. Idempotent, callable from any thread. Elsewhere it
  /// returns once the session is freed; on a reactor thread (inside a callback of this or
  /// another connection) it only asks, and the loop ends right after the current turn, since
  /// waiting there could wait for the waiting thread itself.
  void Shutdown();
  [[nodiscard]] bool stopped() const { return stopped_.load(); }
  /// Blocks until the loop has ended (returns why) or `ctx` is done (returns its error).
  [[nodiscard]] base::Error WaitClosed(const base::Context& ctx);
  void OnClosed(std::function<void(const base::Error&)> fn);

  // Operations started by commands (loop thread).
  /// Opens a session or direct-tcpip channel. Its far end is `far_end` when given (a splice:
  /// the reply then carries the channel's id and no streams), otherwise new socketpairs whose
  /// user ends the reply carries; with `detached`, neither: the channel waits, unattached, for
  /// AttachChannel (its id in `id_out`).
  void OpenChannel(std::shared_ptr<Reply<std::pair<Stream, Stream>>> reply, bool session,
                   bool merge_stderr, std::string host, int port,
                   std::shared_ptr<ChannelShared> shared, base::Fd far_end = base::Fd(),
                   SpliceHooks hooks = {}, std::shared_ptr<uint64_t> id_out = nullptr,
                   bool detached = false);
  /// A channel id for a command that names its channel before the loop has made it.
  uint64_t ReserveId() { return next_id_.fetch_add(1); }
  /// Opens direct-tcpip channel `id` spliced to `socket` with nobody waiting for the answer:
  /// whatever happens (refused, the connection ending, CloseChannel), the socket is closed and
  /// on_done runs once.
  void OpenSplice(uint64_t id, std::string host, int port, base::Fd socket, SpliceHooks hooks);
  /// Gives an incoming channel its far end.
  void AttachChannel(uint64_t id, base::Fd far_end, SpliceHooks hooks,
                     std::shared_ptr<Reply<bool>> reply);
  void ChannelRequest(uint64_t id, std::shared_ptr<Reply<bool>> reply,
                      std::function<int(ssh_channel)> call);
  void CloseChannel(uint64_t id);
  void StartListen(std::shared_ptr<Reply<int>> reply, std::string address, int port,
                   std::shared_ptr<base::Chan<Incoming>> incoming);
  void CancelListen(std::string address, int port);

  // I/O thread only, from here on (public for the C callbacks).
  struct Chan;
  /// One descriptor in the reactor's epoll set: the session socket (chan null) or a pump end.
  struct Watch {
    Loop* loop = nullptr;
    Chan* chan = nullptr;
    int which = 0;          // 0: the main stream, 1: standard error
    short registered = -1;  // poll events asked for; -1: not in the set
    short revents = 0;
  };
  /// Server to pump end. The server's end of stream is passed on (a shutdown of the pump end)
  /// only once every byte received before it has been delivered.
  enum class Down : uint8_t { Open, EofReceived, EofPassed };
  /// Pump end to server: its end of stream is sent as the channel's.
  enum class Up : uint8_t { Open, EofSent };
  struct Chan {
    Loop* loop = nullptr;
    uint64_t id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct cb{};
    bool open = false;
    bool merged = false;
    // False for an incoming connection nobody has taken yet: its data stays inside libssh.
    bool attached = true;
    // A splice ends when both directions have, without waiting for the server's close.
    bool splice = false;
    bool reading = false;  // inside our own read from libssh's buffer
    // Merged streams: the runs of bytes held inside libssh, (stream, length), oldest first.
    std::deque<std::pair<int, size_t>> order;
    std::atomic<uint64_t>* to_socket = nullptr;
    std::atomic<uint64_t>* from_socket = nullptr;
    std::function<void()> on_done;
    int fd = -1;                 // pump end of the main stream
    int err_fd = -1;             // pump end of standard error
    std::string out[2];          // received, not yet written to the pump ends
    size_t lib_pending[2] = {};  // received, still buffered inside libssh
    std::string in_pending;      // read from the pump end, not yet taken by libssh
    Down down = Down::Open;
    Up up = Up::Open;
    bool remote_closed = false;  // the server has closed the channel
    // The pump end may have bytes to read: false once a read found none, true again when poll
    // reports it readable. Saves a failed read in every round of a busy connection.
    bool in_ready = true;
    bool gone = false;
    bool queued = false;   // on the ready list
    bool waiting = false;  // on the list of channels waiting for session traffic
    Watch watch[2];
    std::shared_ptr<ChannelShared> shared;
  };

  int onData(Chan* c, const char* data, uint32_t len, int is_stderr);
  int onMessage(ssh_message msg);

  /// Puts a channel on the ready list: it has work for the next round (data or an end from the
  /// server, readiness of its pump end, a command). A round services only listed channels.
  void mark(Chan* c);

  // For the reactor (its thread only).
  /// Registers the session socket with the reactor's epoll set (the one Start picked).
  void attach();
  /// Whether the loop wants a turn now (readiness, commands, a stop, its timer).
  [[nodiscard]] bool due(std::chrono::steady_clock::time_point now) const;
  /// One round of work; ends the loop (frees the session) when it has stopped.
  void turn();
  [[nodiscard]] bool ended() const { return event_ == nullptr; }
  /// Records readiness found by the reactor's wait.
  void ready(Watch* w, short revents);
  /// When the loop next wants a turn with nothing ready (max() when never).
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const {
    return again_ ? std::chrono::steady_clock::time_point::min() : deadline_;
  }

 private:
  struct Op {
    std::function<bool()> step;                    // true when finished
    std::function<void(const base::Error&)> fail;  // the loop ended first
    bool global = false;                           // a global request: one at a time
  };

  void round(bool session_traffic);
  /// Makes the reactor wait for `want` (poll events; -1: nothing) on `fd` for `w`.
  void setWatch(int fd, Watch& w, short want);
  /// Whether the channel waits for something only session traffic brings (window space, or
  /// libssh taking queued bytes), which no descriptor of its own reports.
  [[nodiscard]] bool waitsForSession(const Chan* c) const;
  void teardown();
  void runOps();
  /// `id` 0 takes the next free id.
  Chan* addChan(ssh_channel ch, std::shared_ptr<ChannelShared> shared, uint64_t id = 0);
  void service(Chan* c);
  void flushOut(Chan* c, int idx);
  void pumpIn(Chan* c);
  void updateWatch(Chan* c, int which);
  /// Closes the channel's pump ends (the channel itself stays).
  void closeEnds(Chan* c);
  void finish(Chan* c);
  void die(const base::Error& why);
  [[nodiscard]] bool connectionAlive();
  /// Probes a silent server and ends the connection when it stays silent; returns the poll
  /// timeout until the next check (ms).
  int keepalive();
  void probe();
  /// Records why the connection ended and runs the OnClosed callbacks, once.
  void markClosed(const base::Error& why);

  ssh_session session_;
  Reactor* reactor_ = nullptr;  // set once by Start; reactors live as long as the process
  std::atomic<bool> stopped_{false};
  // Commands or a stop request wait: the reactor gives the loop a turn.
  std::atomic<bool> pending_{false};

  std::mutex mu_;  // guards cmds_ and stop_requested_
  std::deque<std::function<void()>> cmds_;
  bool stop_requested_ = false;
  std::mutex unstarted_mu_;  // frees a session that never reached a reactor, once

  std::mutex closed_mu_;  // guards closed_why_, on_closed_ and freed_
  std::condition_variable closed_cv_;
  std::optional<base::Error> closed_why_;
  std::vector<std::function<void(const base::Error&)>> on_closed_;
  bool freed_ = false;  // the reactor has freed the session

  // I/O thread only.
  ssh_event event_ = nullptr;   // just this session, so libssh's nested polls stay in it
  bool session_ready_ = false;  // the reactor's poll found the session socket ready
  bool io_ready_ = false;       // ... or a watched pump end
  bool want_out_ = false;       // libssh holds output the socket has not taken
  bool again_ = false;          // take another turn without waiting
  std::chrono::steady_clock::time_point deadline_{};
  std::map<uint64_t, std::unique_ptr<Chan>> chans_;
  std::vector<uint64_t> ready_;    // channels to service in the next round (ids, see mark)
  std::vector<uint64_t> waiting_;  // channels to service when the session has had traffic
  Watch session_watch_;
  std::deque<Op> ops_;
  std::map<int, std::shared_ptr<base::Chan<Incoming>>> listeners_;  // by bound port
  KeepAlive keepalive_;
  ssh_counter_struct counters_{};  // bytes read from the connection, for the keepalive
  uint64_t seen_bytes_ = 0;
  uint64_t round_seen_ = 0;  // bytes read when the last round began: later ones came within it
  int unanswered_ = 0;
  std::chrono::steady_clock::time_point next_probe_{};
  std::atomic<uint64_t> next_id_{1};  // ReserveId runs on any thread
  bool quit_ = false;
  std::optional<base::Error> dead_;  // why the loop ended; commands arriving later get it
};

}  // namespace cv::sshx::internal
