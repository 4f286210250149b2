#include "tunnel/tunnel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "tunnel/net.h"
#include "tunnel/socks.h"

namespace cv::tunnel {

using base::Error;
using base::Errorf;
using base::Fd;
using base::Result;

std::string Spec::localAddr() const {
  return base::JoinHostPort(BindAddr.empty() ? "127.0.0.1" : BindAddr, LocalPort);
}

std::string Spec::remoteAddr() const { return base::JoinHostPort(RemoteHost, RemotePort); }

std::string Spec::Describe() const {
  if (Kind == kRemote) return fmt::format("remote :{} → {}", LocalPort, remoteAddr());
  if (Kind == kDynamic) return fmt::format("socks5 {}", localAddr());
  return fmt::format("{} → {}", localAddr(), remoteAddr());
}

namespace internal {

// One forwarded connection: while it is being set up, the accepted socket (so that Stop can wake
// a handler blocked on it); once attached, the link.
struct Conn {
  int fd = -1;
  std::shared_ptr<Link> link;
};

struct State {
  Spec spec;
  std::shared_ptr<Transport> transport;
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc cancel;
  Fd listen_fd;                      // local and dynamic
  std::unique_ptr<Listener> remote;  // remote

  std::mutex mu;  // guards stopping, conns, next_id
  bool stopping = false;
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;

  std::mutex tasks_mu;  // guards tasks
  std::condition_variable tasks_cv;
  int tasks = 0;  // handler threads and attached links still running

  std::atomic<int64_t> active{0};
  std::atomic<int64_t> total{0};
  std::atomic<uint64_t> in{0};
  std::atomic<uint64_t> out{0};

  mutable std::mutex err_mu;  // guards err
  std::optional<Error> err;

  std::mutex stop_mu;  // serialises Stop
  bool stopped = false;

  void addTask() {
    std::lock_guard lock(tasks_mu);
    ++tasks;
  }
  void taskDone() {
    std::lock_guard lock(tasks_mu);
    if (--tasks == 0) tasks_cv.notify_all();
  }
  void waitTasks() {
    std::unique_lock lock(tasks_mu);
    tasks_cv.wait(lock, [&] { return tasks == 0; });
  }
};

}  // namespace internal

namespace {

using internal::State;

// Registers a new connection; nullopt when the tunnel is stopping.
std::optional<uint64_t> enter(State& st, int fd) {
  std::lock_guard lock(st.mu);
  if (st.stopping) return std::nullopt;
  uint64_t id = st.next_id++;
  st.conns[id].fd = fd;
  st.active.fetch_add(1);
  st.total.fetch_add(1);
  return id;
}

void leave(State& st, uint64_t id) {
  {
    std::lock_guard lock(st.mu);
    st.conns.erase(id);
  }
  st.active.fetch_sub(1);
}

base::Status readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::ErrnoError("read", errno);
    if (got == 0) return Errorf("unexpected EOF");
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return base::Ok();
}

base::Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write", errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The SOCKS handshake up to an opened, unattached far end; the success reply is written before
// the far end is attached, so nothing the destination sends can overtake it.
Result<std::unique_ptr<Far>> socksHandshake(int fd, Transport& transport,
                                            const base::Context& ctx) {
  std::string dest = CV_TRY(socksRequest([fd](char* b, size_t n) { return readFull(fd, b, n); },
                                         [fd](std::string_view b) { return writeAll(fd, b); }));
  auto far = transport.Dial("tcp", dest, ctx);
  if (!far.ok()) {
    (void)writeAll(fd, socksReply(kSocksRefused));
    return std::move(far).error();
  }
  CV_TRY(writeAll(fd, socksReply(kSocksSucceeded)));
  return std::move(far).value();
}

// Hands the socket over; from here on the transport moves the bytes and reports the end through
// on_done. `join` is the transport call that takes the socket (an Attach, or a Forward).
template <typename Join>
void attach(const std::shared_ptr<State>& st, uint64_t id, Fd sock, Join join) {
  {
    std::lock_guard lock(st->mu);
    st->conns[id].fd = -1;  // handed over: Stop reaches it through the link from now on
  }
  st->addTask();
  Hooks hooks{.to_socket = &st->in, .from_socket = &st->out, .on_done = [st, id] {
                leave(*st, id);
                st->taskDone();
              }};
  Result<std::shared_ptr<Link>> link = join(std::move(sock), std::move(hooks));
  if (!link.ok()) {
    leave(*st, id);
    st->taskDone();
    return;
  }
  bool close_now = false;
  {
    std::lock_guard lock(st->mu);
    auto it = st->conns.find(id);
    if (it != st->conns.end()) {  // otherwise it has ended already
      it->second.link = *link;
      close_now = st->stopping;
    }
  }
  if (close_now) (*link)->Close();
}

// A local forward has nothing to say on the socket first, so the transport opens and joins in
// one step without waiting for the far side: this runs on the accept loop itself. Stop reaches a
// pending open through the link.
void forwardAccepted(const std::shared_ptr<State>& st, Fd sock) {
  auto id = enter(*st, sock.get());
  if (!id) return;
  attach(st, *id, std::move(sock), [&](Fd s, Hooks h) {
    return st->transport->Forward("tcp", st->spec.remoteAddr(), std::move(s), std::move(h));
  });
}

// A SOCKS client must be heard first, which may take its time: this runs on a task of its own.
void handleSocks(const std::shared_ptr<State>& st, Fd sock) {
  auto id = enter(*st, sock.get());
  if (!id) return;
  auto far = socksHandshake(sock.get(), *st->transport, st->ctx);
  if (!far.ok()) return leave(*st, *id);
  attach(st, *id, std::move(sock),
         [&](Fd s, Hooks h) { return (*far)->Attach(std::move(s), std::move(h)); });
}

void handleIncoming(const std::shared_ptr<State>& st, std::unique_ptr<Far> far) {
  auto id = enter(*st, -1);
  if (!id) return;
  auto sock = dialTcp(st->spec.RemoteHost, st->spec.RemotePort, st->ctx);
  if (!sock.ok()) return leave(*st, *id);
  attach(st, *id, std::move(sock).value(),
         [&](Fd s, Hooks h) { return far->Attach(std::move(s), std::move(h)); });
}

// A task for a connection whose set-up may wait (a SOCKS handshake, a dial); it ends once the
// transport carries the connection.
template <typename F>
void spawn(const std::shared_ptr<State>& st, F fn) {
  st->addTask();
  try {
    std::thread([st, fn = std::move(fn)]() mutable {
      fn();
      st->taskDone();
    }).detach();
  } catch (const std::system_error&) {
    st->taskDone();  // no thread: the connection is dropped, the tunnel goes on
  }
}

void storeErr(State& st, Error e) {
  if (st.ctx.Done()) return;  // ended by Stop, not by itself
  std::lock_guard lock(st.err_mu);
  st.err = std::move(e);
}

void acceptLocal(const std::shared_ptr<State>& st) {
  for (;;) {
    pollfd fds[2] = {{st->listen_fd.get(), POLLIN, 0}, {st->ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (st->ctx.Done()) return;
    if (n < 0 && errno != EINTR) return storeErr(*st, base::ErrnoError("poll", errno));
    if (n <= 0) continue;
    int c = ::accept4(st->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return storeErr(*st, base::ErrnoError("accept", errno));
    }
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (st->spec.Kind == kDynamic) {
      spawn(st, [st, sock = Fd(c)]() mutable { handleSocks(st, std::move(sock)); });
    } else {
      forwardAccepted(st, Fd(c));
    }
  }
}

void acceptRemote(const std::shared_ptr<State>& st) {
  for (;;) {
    auto far = st->remote->Accept(st->ctx);
    if (!far.ok()) return storeErr(*st, std::move(far).error());
    spawn(st, [st, f = std::move(far).value()]() mutable { handleIncoming(st, std::move(f)); });
  }
}

}  // namespace

Tunnel::Tunnel(std::shared_ptr<internal::State> st) : st_(std::move(st)) {}

Tunnel::~Tunnel() { Stop(); }

void Tunnel::Stop() {
  State& st = *st_;
  std::lock_guard stop_lock(st.stop_mu);
  if (st.stopped) return;
  st.stopped = true;
  st.cancel();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
    for (auto& [id, c] : st.conns) {
      // Under the lock, so the handler cannot close (and the number be reused) meanwhile.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      if (c.link) links.push_back(c.link);
    }
  }
  if (st.remote) st.remote->Close();
  for (auto& l : links) l->Close();
  if (accept_.joinable()) accept_.join();
  st.waitTasks();
  st.listen_fd.reset();
}

std::optional<Error> Tunnel::Err() const {
  std::lock_guard lock(st_->err_mu);
  return st_->err;
}

Counts Tunnel::Stats() const {
  return Counts{.active = st_->active.load(),
                .total = st_->total.load(),
                .in = static_cast<int64_t>(st_->in.load()),
                .out = static_cast<int64_t>(st_->out.load())};
}

const Spec& Tunnel::spec() const { return st_->spec; }

int Tunnel::port() const {
  return st_->listen_fd ? boundPort(st_->listen_fd.get()) : st_->spec.LocalPort;
}

Result<std::unique_ptr<Tunnel>> Start(std::shared_ptr<Transport> transport, Spec spec) {
  auto st = std::make_shared<State>();
  if (spec.Kind == kLocal || spec.Kind == kDynamic) {
    auto fd = listenTcp(spec.BindAddr.empty() ? "127.0.0.1" : spec.BindAddr, spec.LocalPort);
    if (!fd.ok()) return Wrap(fd.error(), "listen: {}", fd.error());
    st->listen_fd = std::move(fd).value();
  } else if (spec.Kind == kRemote) {
    auto l = transport->Listen("tcp", fmt::format(":{}", spec.LocalPort));
    if (!l.ok()) return Wrap(l.error(), "listen: {}", l.error());
    st->remote = std::move(l).value();
  } else {
    return Errorf("unknown tunnel kind {}", base::Quote(spec.Kind));
  }
  st->spec = std::move(spec);
  st->transport = std::move(transport);
  std::tie(st->ctx, st->cancel) = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<Tunnel> tun(new Tunnel(st));
  tun->accept_ = std::thread([st] {
    if (st->remote) {
      acceptRemote(st);
    } else {
      acceptLocal(st);
    }
  });
  return tun;
}

}  // namespace cv::tunnel
