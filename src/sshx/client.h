#pragma once
// Client: an authenticated SSH connection that many threads use at once.
//
// libssh lets one thread at a time use a session and all of its channels, and a blocking call on
// one channel services all of them. So each Client's session belongs to one I/O thread, which uses
// it in non-blocking mode and waits on the session socket and the pump ends of every channel's
// socketpair. The I/O threads are a small process-wide set shared by all connections (a new
// connection goes to the least loaded one), so callbacks that run on them must not block: they
// would hold up every connection on that thread. Other threads ask for channels through a
// command queue and get Streams (socketpairs) back:
//
//   auto st = client->DialTcp("db", 5432);           // direct-tcpip through the server
//   auto sess = client->NewSession();                 // exec/shell channel
//   CV_TRY(sess->Exec("uname -a"));
//   std::string out = CV_TRY(sess->stdio().ReadAll());
//   ExitInfo ex = CV_TRY(sess->Wait());
//
// Flow control both ways: bytes leave a Stream only while the channel's send window is open, and
// bytes are taken from libssh (which grows the receive window) only as fast as the Stream's
// reader drains its socket.
//
// A Client is made by Dial (dial.h) from the libssh session it has authenticated; libssh itself
// stays inside sshx (client_internal.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"
#include "sshx/stream.h"

namespace cv::sshx {

/// "connection closed": the client was closed or its connection ended.
extern const base::Error ErrClosed;
/// Wrapped by the exit report of a remote command ("Process exited with status %v").
extern const base::Error ErrExitStatus;

/// How a remote command ended.
struct ExitInfo {
  /// The exit status; for a command killed by a signal, 128 + the signal's number as OpenSSH
  /// numbers them (or 128 for an unknown signal).
  int status = 0;
  /// The signal's name without "SIG" ("TERM"), empty when the command exited by itself.
  std::string signal;
  /// The server's message for an exit signal.
  std::string message;
};

/// The exit report for a command that did not succeed: nullopt for status 0 without a signal,
/// otherwise "Process exited with status %v" (plus " from signal %v" and ". Reason: %v" when
/// known), wrapping ErrExitStatus.
[[nodiscard]] std::optional<base::Error> ExitError(const ExitInfo& exit);

namespace internal {
struct ChannelShared;
class Loop;
class ClientAccess;
}  // namespace internal

/// Counters and completion of a channel spliced to a local socket.
struct SpliceHooks {
  /// Bytes written into the socket (from the channel), counted as each write() succeeds,
  /// partial writes included. May be null.
  std::atomic<uint64_t>* to_socket = nullptr;
  /// Bytes read from the socket and handed to the channel. May be null.
  std::atomic<uint64_t>* from_socket = nullptr;
  /// Called exactly once, on the connection's I/O thread, after both the channel and the socket
  /// are closed (normal end, error, Close(), or the connection ending). Must not block; it may
  /// close any Client (that one then ends right after).
  std::function<void()> on_done;
};

/// A running splice. Close() ends it early (idempotent, any thread); on_done still fires.
/// Destroying the handle does not end the splice.
class Splice {
 public:
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;
  void Close();

 private:
  friend class Client;
  friend class Incoming;
  Splice(std::weak_ptr<internal::Loop> loop, uint64_t id) : loop_(std::move(loop)), id_(id) {}
  std::weak_ptr<internal::Loop> loop_;
  uint64_t id_;
};

/// A connection the server forwarded to one of our listeners, not yet attached. Until it is,
/// the I/O thread takes nothing from the channel (the server's window fills and it waits).
/// Dropping it unattached closes the channel.
class Incoming {
 public:
  Incoming(Incoming&& o) noexcept;
  Incoming& operator=(Incoming&& o) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  /// The address and port the connection came from, as the server reported them.
  [[nodiscard]] const std::string& origin_address() const { return origin_address_; }
  [[nodiscard]] int origin_port() const { return origin_port_; }
  /// Attaches `socket` as the far end, as Client::DialTcpSplice does.
  [[nodiscard]] base::Result<std::unique_ptr<Splice>> Attach(base::Fd socket, SpliceHooks hooks);
  /// Or takes it as a Stream (what Listener::Accept returns).
  [[nodiscard]] base::Result<Stream> ToStream();

 private:
  friend class internal::Loop;
  friend class Client;
  Incoming(std::weak_ptr<internal::Loop> loop, uint64_t id, std::string address, int port)
      : loop_(std::move(loop)), id_(id), origin_address_(std::move(address)), origin_port_(port) {}
  void drop();

  std::weak_ptr<internal::Loop> loop_;
  uint64_t id_ = 0;
  std::string origin_address_;
  int origin_port_ = 0;
};

/// A session channel: environment, pty, shell, exec or subsystem, then its data streams and its
/// exit. Each request waits for the server's answer; requests are made from one thread at a
/// time. Streams may be read and written from other threads.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Each request waits for the server's answer, or until `ctx` is done (its error then; the
  // request may still take effect on the server).
  [[nodiscard]] base::Status Setenv(const std::string& name, const std::string& value,
                                    const base::Context& ctx = base::Context::Background());
  [[nodiscard]] base::Status RequestPty(const std::string& term, int cols, int rows,
                                        const base::Context& ctx = base::Context::Background());
  [[nodiscard]] base::Status Shell(const base::Context& ctx = base::Context::Background());
  [[nodiscard]] base::Status Exec(const std::string& command,
                                  const base::Context& ctx = base::Context::Background());
  [[nodiscard]] base::Status Subsystem(const std::string& name,
                                       const base::Context& ctx = base::Context::Background());
  /// Tells the server the terminal's new size (a window-change request; the server sends no
  /// answer). Only meaningful after RequestPty.
  [[nodiscard]] base::Status WindowChange(int cols, int rows);

  /// Standard input (Write, CloseWrite) and standard output (Read) of the remote side; with
  /// merged standard error, its bytes arrive here too, in arrival order.
  Stream& stdio() { return stdio_; }
  /// Standard error; not valid when the session merges it into stdio().
  Stream& stderr_stream() { return stderr_; }

  /// Blocks until the channel has closed (all output delivered to the streams' buffers) or
  /// `ctx` is done. ErrClosed (wrapped) when the connection ended first.
  [[nodiscard]] base::Result<ExitInfo> Wait(const base::Context& ctx = base::Context::Background());
  /// Closes the channel; safe at any time.
  void Close();

 private:
  friend class Client;
  Session(std::shared_ptr<internal::Loop> loop, std::shared_ptr<internal::ChannelShared> shared,
          Stream stdio, Stream err);
  [[nodiscard]] base::Status request(int kind, std::string a, std::string b, int x, int y,
                                     const base::Context& ctx);

  std::shared_ptr<internal::Loop> loop_;
  std::shared_ptr<internal::ChannelShared> shared_;
  Stream stdio_;
  Stream stderr_;
};

/// A port the server listens on for us (remote forwarding). Connections arriving there are
/// handed over by Accept. Close (or destruction) cancels the forwarding.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// The next connection; ErrClosed (wrapped) once the listener or the connection is closed;
  /// the context's error when it is done first.
  [[nodiscard]] base::Result<Stream> Accept(const base::Context& ctx = base::Context::Background());
  /// The next connection, not yet attached to anything (see Incoming); errors as Accept.
  [[nodiscard]] base::Result<Incoming> AcceptIncoming(
      const base::Context& ctx = base::Context::Background());
  /// The port the server bound (useful when 0 was asked for).
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  void Close();

 private:
  friend class Client;
  friend class internal::Loop;
  Listener(std::shared_ptr<internal::Loop> loop, std::string address, int port,
           std::shared_ptr<base::Chan<Incoming>> incoming);

  std::shared_ptr<internal::Loop> loop_;
  std::string address_;
  int port_;
  std::shared_ptr<base::Chan<Incoming>> incoming_;
};

/// OpenSSH's ServerAliveInterval and ServerAliveCountMax: when nothing has come from the server
/// for `interval_seconds`, it is probed; after `count_max` probes in a row go unanswered the
/// connection is declared dead. Off (0) by default.
struct KeepAlive {
  int interval_seconds = 0;
  int count_max = 3;
};

struct SessionOptions {
  /// Deliver standard error into stdio() in arrival order (for collected command output).
  bool merge_stderr = false;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// A TCP connection from the server to host:port (direct-tcpip channel).
  [[nodiscard]] base::Result<Stream> DialTcp(
      const std::string& host, int port, const base::Context& ctx = base::Context::Background());
  /// Opens a direct-tcpip channel to host:port and makes `socket` its far end: the I/O thread
  /// moves bytes both ways under the channel's flow control (a small bounded buffer per
  /// direction, no thread and no socketpair per connection), half-closes (socket EOF -> channel
  /// EOF; channel EOF -> shutdown(SHUT_WR)) and closes both when both directions have ended or
  /// either fails. When the channel cannot be opened (or `ctx` ends first) it fails, the socket
  /// is closed, and on_done is not called.
  [[nodiscard]] base::Result<std::unique_ptr<Splice>> DialTcpSplice(
      base::Fd socket, const std::string& host, int port, SpliceHooks hooks,
      const base::Context& ctx = base::Context::Background());
  /// DialTcpSplice without waiting for the server's answer: returns once the open is under way.
  /// A channel the server refuses, or a connection that ends first, closes the socket and calls
  /// on_done like any other end, and Close() before the answer closes the socket and calls
  /// on_done at once. Fails (socket closed, no on_done) only when the connection has ended.
  /// For a caller that serves many sockets from one thread (a tunnel's accept loop).
  [[nodiscard]] base::Result<std::unique_ptr<Splice>> StartTcpSplice(base::Fd socket,
                                                                     const std::string& host,
                                                                     int port, SpliceHooks hooks);
  /// Opens a direct-tcpip channel to host:port and hands it over unattached, as a listener
  /// hands over a forwarded connection: nothing is read from it before Attach, so the caller can
  /// still answer on its socket first (a SOCKS reply) without the destination's bytes overtaking
  /// it. Its origin is host:port.
  [[nodiscard]] base::Result<Incoming> OpenTcp(
      const std::string& host, int port, const base::Context& ctx = base::Context::Background());
  /// Asks the server to listen on address:port (tcpip-forward; port 0 lets it choose).
  [[nodiscard]] base::Result<std::unique_ptr<Listener>> Listen(
      const std::string& address, int port, const base::Context& ctx = base::Context::Background());
  /// Opens a session channel.
  [[nodiscard]] base::Result<Session> NewSession(
      SessionOptions options = {}, const base::Context& ctx = base::Context::Background());

  /// The remote network address as "ip:port" ("0.0.0.0:0" through a jump host).
  [[nodiscard]] const std::string& remote_addr() const { return remote_addr_; }
  /// True once closed or the connection has ended.
  [[nodiscard]] bool Closed() const;
  /// Blocks until the connection has ended and returns why (ErrClosed wrapped, with the cause:
  /// Close(), the server going away, keepalive timeout), or the context's error when it is done
  /// first.
  [[nodiscard]] base::Error WaitClosed(const base::Context& ctx = base::Context::Background());
  /// Runs `fn` once with the reason when the connection ends: on the I/O thread, or at once on
  /// this thread if it has ended already. `fn` must not block; it may close any Client.
  void OnClosed(std::function<void(const base::Error&)> fn);
  /// Ends every channel and the connection, then the jump connection it ran over. Idempotent;
  /// callable from any thread. Inside a connection's callback (on an I/O thread, where waiting
  /// could mean waiting for itself) it returns at once and the connections end right after.
  void Close();

 private:
  friend class internal::ClientAccess;
  Client(std::shared_ptr<internal::Loop> loop, std::string remote_addr,
         std::unique_ptr<Client> via);
  std::shared_ptr<internal::Loop> loop_;
  std::string remote_addr_;
  std::unique_ptr<Client> via_;
};

}  // namespace cv::sshx
