/*
 * Puts a blocking, object-based interface over an SSH connection whose channel work runs on a
 * Loop's thread. A public method packs its arguments into a command, posts it to the loop and,
 * where it needs an answer, waits on a shared Reply. Objects name their channel by id, or a
 * listener by address and port, and closing one posts a command too. Session and Listener share
 * ownership of the loop until they are closed, while Splice and Incoming must first lock their
 * reference to it. Once the loop has stopped, posting fails and callers get ErrClosed.
 */
#include "sshx/client.h"

#include <map>
#include <utility>

#include "base/strings.h"
#include "sshx/client_internal.h"
#include "sshx/loop.h"

namespace cv::sshx {

using base::Errorf;
using base::Result;
using base::Status;
using internal::Reply;

const base::Error ErrClosed("connection closed");
const base::Error ErrExitStatus("remote command failed");

namespace {

base::Error closedError() { return base::Wrap(ErrClosed, "{}", ErrClosed); }

// Names the operation that failed; the cause (ErrClosed, the context's error) stays in the chain.
base::Error failed(const std::string& what, const base::Error& err) {
  return base::Wrap(err, "{}: {}", what, err);
}

std::string directTcpip(const std::string& host, int port) {
  return "open direct-tcpip channel to " + base::JoinHostPort(host, port);
}

// Runs `cmd(loop, reply)` on the loop's thread and waits for the answer; a loop that has ended
// and a failed answer both come back naming `what`.
template <typename T, typename Cmd>
Result<T> ask(internal::Loop& loop, const std::string& what, const base::Context& ctx, Cmd cmd) {
  // Shared with the command, because a caller whose context ends leaves early and the loop may
  // still answer into the reply later.
  auto reply = std::make_shared<Reply<T>>();
  // The command runs on this very loop, so a plain pointer is enough; a shared_ptr inside a queued
  // command would keep the loop alive.
  internal::Loop* l = &loop;
  // A refused command never runs, so waiting for its reply would have no end.
  if (!loop.Post([l, reply, cmd = std::move(cmd)]() mutable { cmd(l, reply); })) {
    return failed(what, closedError());
  }
  auto r = reply->Wait(ctx);
  if (!r.ok()) return failed(what, r.error());
  return std::move(r).value();
}

using Pair = std::pair<Stream, Stream>;

// Signal numbers as OpenSSH's peers report them by name; an exit by signal is reported with
// status 128 + number, as shells do.
int signalNumber(const std::string& name) {
  static const std::map<std::string, int> kSignals = {
      {"ABRT", 6},  {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},  {"ILL", 4},
      {"INT", 2},   {"KILL", 9},  {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11},
      {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  auto it = kSignals.find(name);
  // An unknown name gives 0, which Wait turns into status 128.
  return it == kSignals.end() ? 0 : it->second;
}

}  // namespace

// Only status 0 without a signal is success. Status 143 with signal TERM and no message gives
// "Process exited with status 143 from signal TERM".
std::optional<base::Error> ExitError(const ExitInfo& exit) {
  if (exit.status == 0 && exit.signal.empty()) return std::nullopt;
  std::string text = fmt::format("Process exited with status {}", exit.status);
  if (!exit.signal.empty()) text += fmt::format(" from signal {}", exit.signal);
  if (!exit.message.empty()) text += fmt::format(". Reason: {}", exit.message);
  return base::Wrap(ErrExitStatus, "{}", text);
}

// ---- libssh's side ----

namespace internal {

// The one way to a Client's constructor, for startClient alone.
class ClientAccess {
 public:
  static std::unique_ptr<Client> Make(std::shared_ptr<Loop> loop, std::string remote_addr,
                                      std::unique_ptr<Client> via) {
    return std::unique_ptr<Client>(
        new Client(std::move(loop), std::move(remote_addr), std::move(via)));
  }
};

Result<std::unique_ptr<Client>> startClient(ssh_session session, std::string remote_addr,
                                            std::unique_ptr<Client> via, KeepAlive keepalive) {
  auto loop = std::make_shared<Loop>(session, keepalive);
  // The Client is made only after the loop has started. On failure `via` is destroyed on return,
  // which closes the connection it holds.
  Status st = loop->Start();
  if (!st.ok()) return st.error();
  return ClientAccess::Make(std::move(loop), std::move(remote_addr), std::move(via));
}

bool sessionEnded(ssh_session session) {
  return ssh_is_connected(session) == 0 ||
         (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

base::Error sessionError(ssh_session session, std::string_view what) {
  const char* why = ssh_get_error(session);
  // Copied at once, because ssh_get_error returns memory that belongs to the session and more
  // libssh calls follow.
  std::string text = why != nullptr && *why != '\0' ? why : "";
  // A call that failed on a session that has ended failed because of it, even before the loop
  // has noticed.
  const bool ended = sessionEnded(session);
  if (text.empty()) text = ended ? "connection lost" : "failed without a reason";
  // Without an operation name the text stands alone, so that no message starts with a colon.
  if (what.empty()) {
    return ended ? base::Wrap(ErrClosed, "{}", text) : Errorf("{}", text);
  }
  return ended ? base::Wrap(ErrClosed, "{}: {}", what, text) : Errorf("{}: {}", what, text);
}

}  // namespace internal

// ---- Client ----

Client::Client(std::shared_ptr<internal::Loop> loop, std::string remote_addr,
               std::unique_ptr<Client> via)
    : loop_(std::move(loop)), remote_addr_(std::move(remote_addr)), via_(std::move(via)) {}

Client::~Client() { Close(); }

void Client::Close() {
  // This connection is shut down before the one in via_ is closed. loop_ is kept, so Closed and
  // WaitClosed still work afterwards, and the destructor runs through here again after an explicit
  // Close.
  if (loop_) loop_->Shutdown();
  if (via_) via_->Close();
}

bool Client::Closed() const { return loop_->stopped(); }

base::Error Client::WaitClosed(const base::Context& ctx) { return loop_->WaitClosed(ctx); }

void Client::OnClosed(std::function<void(const base::Error&)> fn) {
  loop_->OnClosed(std::move(fn));
}

Result<std::unique_ptr<Splice>> Client::DialTcpSplice(base::Fd socket, const std::string& host,
                                                      int port, SpliceHooks hooks,
                                                      const base::Context& ctx) {
  if (!socket.valid()) return Errorf("splice: no socket");
  // Filled in by the loop's thread. It is shared because the command may still write to it after
  // the caller has given up waiting.
  auto id = std::make_shared<uint64_t>(0);
  // The command owns the socket until the loop takes it; a command dropped because the loop
  // has stopped closes it with itself.
  auto fd = std::make_shared<base::Fd>(std::move(socket));
  auto hk = std::make_shared<SpliceHooks>(std::move(hooks));
  // The pair of streams is dropped: the data goes through the socket handed in, and only success
  // or failure matters here.
  CV_TRY(ask<Pair>(*loop_, directTcpip(host, port), ctx, [host, port, fd, hk, id](auto* l, auto r) {
    l->OpenChannel(r, false, false, host, port, nullptr, std::move(*fd), std::move(*hk), id);
  }));
  return std::unique_ptr<Splice>(new Splice(loop_, *id));
}

// Returns without waiting for the channel to open, so success means only that the command was
// queued.
Result<std::unique_ptr<Splice>> Client::StartTcpSplice(base::Fd socket, const std::string& host,
                                                       int port, SpliceHooks hooks) {
  if (!socket.valid()) return Errorf("splice: no socket");
  internal::Loop* loop = loop_.get();
  // The id is reserved up front because the caller gets its Splice before the channel exists, and
  // Close must already be able to name it.
  const uint64_t id = loop->ReserveId();
  // As in DialTcpSplice, a command dropped unrun closes the socket with itself.
  auto fd = std::make_shared<base::Fd>(std::move(socket));
  auto hk = std::make_shared<SpliceHooks>(std::move(hooks));
  if (!loop_->Post([loop, id, host, port, fd, hk] {
        loop->OpenSplice(id, host, port, std::move(*fd), std::move(*hk));
      })) {
    return failed(directTcpip(host, port), closedError());
  }
  return std::unique_ptr<Splice>(new Splice(loop_, id));
}

Result<Stream> Client::DialTcp(const std::string& host, int port, const base::Context& ctx) {
  Pair p = CV_TRY(ask<Pair>(*loop_, directTcpip(host, port), ctx, [host, port](auto* l, auto r) {
    l->OpenChannel(r, false, false, host, port, nullptr);
  }));
  // Only the first stream is wanted; the second closes with the pair.
  return std::move(p.first);
}

// Opens the channel without a socket. The result holds the id alone until Attach or ToStream gives
// it somewhere to send the data, and dropping it before that closes the channel.
Result<Incoming> Client::OpenTcp(const std::string& host, int port, const base::Context& ctx) {
  auto id = std::make_shared<uint64_t>(0);
  CV_TRY(ask<Pair>(*loop_, directTcpip(host, port), ctx, [host, port, id](auto* l, auto r) {
    l->OpenChannel(r, false, false, host, port, nullptr, base::Fd(), SpliceHooks{}, id, true);
  }));
  return Incoming(loop_, *id, host, port);
}

Result<Session> Client::NewSession(SessionOptions options, const base::Context& ctx) {
  // Given both to the loop and to the Session, which reads the channel id and the exit result from
  // it under its mutex.
  auto shared = std::make_shared<internal::ChannelShared>();
  const bool merge = options.merge_stderr;
  Pair p = CV_TRY(ask<Pair>(*loop_, "open session channel", ctx, [merge, shared](auto* l, auto r) {
    l->OpenChannel(r, true, merge, "", 0, shared);
  }));
  return Session(loop_, shared, std::move(p.first), std::move(p.second));
}

Result<std::unique_ptr<Listener>> Client::Listen(const std::string& address, int port,
                                                 const base::Context& ctx) {
  // Made before the request goes out, so the loop has a place to put connections as soon as the
  // server accepts.
  auto incoming = std::make_shared<base::Chan<Incoming>>(internal::AcceptBacklog());
  int bound = CV_TRY(ask<int>(
      *loop_, "tcpip-forward " + base::JoinHostPort(address, port), ctx,
      [address, port, incoming](auto* l, auto r) { l->StartListen(r, address, port, incoming); }));
  // Keeps the port from the reply and not the one asked for: with port 0 the server picks it, and
  // Close needs the real one to cancel.
  return std::unique_ptr<Listener>(new Listener(loop_, address, bound, incoming));
}

// ---- Session ----

Session::Session(std::shared_ptr<internal::Loop> loop,
                 std::shared_ptr<internal::ChannelShared> shared, Stream stdio, Stream err)
    : loop_(std::move(loop)),
      shared_(std::move(shared)),
      stdio_(std::move(stdio)),
      stderr_(std::move(err)) {}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    // Closes the channel held so far, whose id would otherwise be lost. The moved-from session is
    // left without a loop, so its own Close does nothing.
    Close();
    loop_ = std::move(o.loop_);
    shared_ = std::move(o.shared_);
    stdio_ = std::move(o.stdio_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Session::~Session() { Close(); }

Status Session::request(int kind, std::string a, std::string b, int x, int y,
                        const base::Context& ctx) {
  // `kind` indexes this table and also selects the case in the switch below, so both must keep the
  // same order, as must the numbers passed by the methods that follow.
  static const char* const kNames[] = {"env", "pty", "shell", "exec", "subsystem", "window-change"};
  std::string what = fmt::format("{} request", kNames[kind]);
  // Has to read `a` before it is moved into the lambda. Kind 4 with "sftp" gives "subsystem
  // request sftp".
  if (kind == 0 || kind == 4) what += " " + a;  // which variable, which subsystem
  // A session that was closed or moved from has no loop.
  if (!loop_) return failed(what, closedError());
  uint64_t id;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->id;
  }
  // Runs later on the loop's thread, so it owns its strings; the caller may be gone by then if its
  // context ended.
  auto call = [kind, a = std::move(a), b = std::move(b), x, y](ssh_channel ch) -> int {
    switch (kind) {
      case 0:
        return ssh_channel_request_env(ch, a.c_str(), b.c_str());
      case 1:
        return ssh_channel_request_pty_size(ch, a.c_str(), x, y);
      case 2:
        return ssh_channel_request_shell(ch);
      case 3:
        return ssh_channel_request_exec(ch, a.c_str());
      case 4:
        return ssh_channel_request_subsystem(ch, a.c_str());
      default:
        return ssh_channel_change_pty_size(ch, x, y);
    }
  };
  CV_TRY(ask<bool>(*loop_, what, ctx,
                   [id, call](auto* l, auto r) { l->ChannelRequest(id, r, call); }));
  return base::Ok();
}

Status Session::Setenv(const std::string& name, const std::string& value,
                       const base::Context& ctx) {
  return request(0, name, value, 0, 0, ctx);
}
Status Session::RequestPty(const std::string& term, int cols, int rows, const base::Context& ctx) {
  return request(1, term, "", cols, rows, ctx);
}
Status Session::Shell(const base::Context& ctx) { return request(2, "", "", 0, 0, ctx); }
Status Session::Exec(const std::string& command, const base::Context& ctx) {
  return request(3, command, "", 0, 0, ctx);
}
Status Session::Subsystem(const std::string& name, const base::Context& ctx) {
  return request(4, name, "", 0, 0, ctx);
}
Status Session::WindowChange(int cols, int rows) {
  // Takes no context from the caller, so the wait cannot be cut short from outside.
  return request(5, "", "", cols, rows, base::Context::Background());
}

Result<ExitInfo> Session::Wait(const base::Context& ctx) {
  if (!shared_) return closedError();
  // Wakes the wait below when the context ends. Taking and releasing the mutex before notifying
  // means the waiter has either not yet tested its condition or is already asleep; without that,
  // the notification could fall between the two and be lost. The callback holds its own reference
  // to the shared state.
  base::Context::Registration reg = ctx.OnDone([s = shared_] {
    { std::lock_guard wake(s->mu); }
    s->cv.notify_all();
  });
  // Locked only after the registration, because the callback takes the same mutex. Being declared
  // later, the lock is also released before the registration goes.
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->closed || ctx.Done(); });
  // A channel that has closed wins over a context that has ended, so a result already there is
  // still delivered.
  if (!shared_->closed) return *ctx.Err();
  if (shared_->failure) return *shared_->failure;
  ExitInfo exit;
  if (!shared_->exit_signal.empty()) {
    exit.signal = shared_->exit_signal;
    exit.message = shared_->exit_message;
    // TERM is 15, so the status becomes 143.
    exit.status = 128 + signalNumber(exit.signal);
    return exit;
  }
  // Reported as an error and not as status 0, so that a missing result cannot pass for success.
  if (!shared_->exit_status) {
    return Errorf("remote command exited without exit status or exit signal");
  }
  exit.status = *shared_->exit_status;
  return exit;
}

void Session::Close() {
  if (!loop_) return;
  // The local streams are closed first, then the loop is told to close the channel.
  stdio_.Close();
  stderr_.Close();
  uint64_t id;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->id;
  }
  internal::Loop* loop = loop_.get();
  loop_->Post([loop, id] { loop->CloseChannel(id); });
  // Marks the session closed, so a second Close returns at once and later requests fail with
  // ErrClosed. shared_ stays, which lets Wait still be called.
  loop_.reset();
}

// ---- Listener ----

Listener::Listener(std::shared_ptr<internal::Loop> loop, std::string address, int port,
                   std::shared_ptr<base::Chan<Incoming>> incoming)
    : loop_(std::move(loop)),
      address_(std::move(address)),
      port_(port),
      incoming_(std::move(incoming)) {}

Listener::~Listener() { Close(); }

Result<Incoming> Listener::AcceptIncoming(const base::Context& ctx) {
  auto s = incoming_->Recv(ctx);
  if (s) return std::move(*s);
  // An empty receive means either that the context ended or that the queue was closed; the context
  // is asked to tell which.
  if (ctx.Done()) return *ctx.Err();
  return closedError();
}

Result<Stream> Listener::Accept(const base::Context& ctx) {
  Incoming in = CV_TRY(AcceptIncoming(ctx));
  return in.ToStream();
}

// ---- Splice ----

void Splice::Close() {
  // Splice does not keep the loop alive; once the loop is gone there is nothing to post to.
  auto loop = loop_.lock();
  if (!loop) return;
  internal::Loop* l = loop.get();
  uint64_t id = id_;
  loop->Post([l, id] { l->CloseChannel(id); });
}

// ---- Incoming ----

Incoming::Incoming(Incoming&& o) noexcept
    : loop_(std::move(o.loop_)),
      id_(std::exchange(o.id_, 0)),
      origin_address_(std::move(o.origin_address_)),
      origin_port_(o.origin_port_) {}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed before its id is overwritten.
    drop();
    loop_ = std::move(o.loop_);
    id_ = std::exchange(o.id_, 0);
    origin_address_ = std::move(o.origin_address_);
    origin_port_ = o.origin_port_;
  }
  return *this;
}

Incoming::~Incoming() { drop(); }

// Closes a connection that nobody attached. The id is cleared before anything else, so a channel
// is closed from here at most once.
void Incoming::drop() {
  if (id_ == 0) return;
  uint64_t id = std::exchange(id_, 0);
  auto loop = loop_.lock();
  if (!loop) return;
  internal::Loop* l = loop.get();
  loop->Post([l, id] { l->CloseChannel(id); });
}

Result<std::unique_ptr<Splice>> Incoming::Attach(base::Fd socket, SpliceHooks hooks) {
  if (id_ == 0) return Errorf("incoming connection already taken");
  // Tested before the id is taken, so a call without a valid socket leaves the connection open for
  // another try.
  if (!socket.valid()) return Errorf("splice: no socket");
  // From here on the connection counts as taken, even if a later step fails, and the destructor
  // will not close it.
  uint64_t id = std::exchange(id_, 0);
  auto loop = loop_.lock();
  if (!loop) return closedError();
  auto reply = std::make_shared<Reply<bool>>();
  internal::Loop* l = loop.get();
  auto fd = std::make_shared<base::Fd>(std::move(socket));
  auto hk = std::make_shared<SpliceHooks>(std::move(hooks));
  if (!loop->Post([l, id, fd, hk, reply] {
        l->AttachChannel(id, std::move(*fd), std::move(*hk), reply);
      })) {
    return closedError();
  }
  // Waits until the loop has answered, so an error in attaching reaches the caller and not just
  // the hooks.
  CV_TRY(reply->Wait(base::Context::Background()));
  return std::unique_ptr<Splice>(new Splice(loop_, id));
}

Result<Stream> Incoming::ToStream() {
  auto pair = CV_TRY(StreamPair());
  // One end of the pair goes to the loop and the other to the caller. release gives up the
  // descriptor, so it is not closed a second time when the pair is destroyed.
  CV_TRY(Attach(base::Fd(pair.second.release()), SpliceHooks{}));
  return std::move(pair.first);
}

void Listener::Close() {
  if (!loop_) return;
  // Closing the queue first ends a waiting AcceptIncoming with ErrClosed without depending on the
  // loop to run the cancel.
  incoming_->Close();
  internal::Loop* loop = loop_.get();
  // Copied for the command, which may run after this Listener is destroyed.
  std::string address = address_;
  int port = port_;
  loop_->Post([loop, address, port] { loop->CancelListen(address, port); });
  loop_.reset();
}

}  // namespace cv::sshx
