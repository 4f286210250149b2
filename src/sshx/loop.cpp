#include "sshx/loop.h"

#include <libssh/server.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sshx/client.h"
#include "sshx/client_internal.h"
#include "sshx/reactor.h"

namespace cv::sshx::internal {
namespace {

using base::Errorf;
using base::Ok;
using base::Status;

// Bytes held per direction between libssh and a stream's socket. Beyond this libssh keeps the
// data, which stops the receive window from growing: the sender waits for our reader.
constexpr size_t kOutCap = 256 * 1024;
// Bytes moved from one stream into its channel per round, so one busy stream cannot starve the
// others.
constexpr size_t kInBudget = 256 * 1024;
constexpr size_t kChunk = 64 * 1024;
// libssh polls per turn while the connection has bytes to read (see turn).
constexpr int kPollsPerTurn = 16;

int dataCb(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<Loop::Chan*>(user);
  return c->loop->onData(c, static_cast<const char*>(data), len, is_stderr);
}

void eofCb(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Loop::Chan*>(user);
  if (c->down == Loop::Down::Open) c->down = Loop::Down::EofReceived;
  c->loop->mark(c);
}

void closeCb(ssh_session, ssh_channel, void* user) {
  auto* c = static_cast<Loop::Chan*>(user);
  if (c->down == Loop::Down::Open) c->down = Loop::Down::EofReceived;
  c->remote_closed = true;
  c->loop->mark(c);
}

void exitStatusCb(ssh_session, ssh_channel, int status, void* user) {
  auto* c = static_cast<Loop::Chan*>(user);
  if (!c->shared) return;
  std::lock_guard lock(c->shared->mu);
  c->shared->exit_status = status;
}

void exitSignalCb(ssh_session, ssh_channel, const char* signal, int, const char* errmsg,
                  const char*, void* user) {
  auto* c = static_cast<Loop::Chan*>(user);
  if (!c->shared) return;
  std::lock_guard lock(c->shared->mu);
  c->shared->exit_signal = signal != nullptr ? signal : "";
  c->shared->exit_message = errmsg != nullptr ? errmsg : "";
}

// Wraps ErrClosed so callers can tell a lost connection from a failed request.
base::Error lostError(ssh_session s) {
  const char* why = ssh_get_error(s);
  if (why == nullptr || *why == '\0') return base::Wrap(ErrClosed, "connection lost");
  return base::Wrap(ErrClosed, "connection lost: {}", why);
}

int messageCb(ssh_session, ssh_message msg, void* user) {
  return static_cast<Loop*>(user)->onMessage(msg);
}

// Hands received bytes straight to the stream's reader when nothing is queued before them,
// sparing a copy through our buffer. Returns how many the socket took; errors are left for
// flushOut to find.
size_t sendDirect(int fd, const std::string& queued, const char* data, size_t len,
                  std::atomic<uint64_t>* counter) {
  if (fd < 0 || !queued.empty() || len == 0) return 0;
  ssize_t w = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w <= 0) return 0;
  if (counter != nullptr) counter->fetch_add(static_cast<uint64_t>(w));
  return static_cast<size_t>(w);
}

}  // namespace

void freeSession(ssh_session s) {
  if (s == nullptr) return;
  socket_t fd = ssh_get_fd(s);
  ssh_disconnect(s);
  ssh_free(s);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

Loop::Loop(ssh_session session, KeepAlive keepalive) : session_(session), keepalive_(keepalive) {
  session_watch_.loop = this;
}

Loop::~Loop() { Shutdown(); }

Status Loop::Start() {
  event_ = ssh_event_new();
  if (event_ == nullptr) return Errorf("ssh_event_new failed");
  ssh_set_blocking(session_, 0);
  if (ssh_event_add_session(event_, session_) != SSH_OK) {
    ssh_event_free(event_);
    event_ = nullptr;
    return Errorf("cannot watch the SSH connection");
  }
  ssh_set_message_callback(session_, messageCb, this);
  ssh_set_counters(session_, &counters_, nullptr);
  deadline_ = std::chrono::steady_clock::now();
  if (keepalive_.interval_seconds > 0) {
    next_probe_ = deadline_ + std::chrono::seconds(keepalive_.interval_seconds);
  }
  // On failure Shutdown frees the session and the event, as for any loop never started.
  Reactor* r = CV_TRY(Reactor::Pick());
  reactor_ = r;
  r->Add(shared_from_this());
  return Ok();
}

bool Loop::Post(std::function<void()> cmd) {
  {
    std::lock_guard lock(mu_);
    if (stop_requested_ || stopped_.load()) return false;
    cmds_.push_back(std::move(cmd));
  }
  pending_ = true;
  reactor_->Wake();
  return true;
}

void Loop::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
  }
  if (reactor_ == nullptr) {
    // Never started (Start failed): nothing else has the session.
    std::lock_guard once(unstarted_mu_);
    if (session_ != nullptr) {
      if (event_ != nullptr) {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
      }
      freeSession(session_);
      session_ = nullptr;
      markClosed(base::Wrap(ErrClosed, "{}", ErrClosed));
    }
    stopped_ = true;
    return;
  }
  {
    std::lock_guard lock(closed_mu_);
    if (freed_) return;
  }
  stopped_ = true;
  pending_ = true;
  reactor_->Wake();
  if (Reactor::OnReactorThread()) return;
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait(lock, [&] { return freed_; });
}

void Loop::markClosed(const base::Error& why) {
  std::vector<std::function<void(const base::Error&)>> fns;
  {
    std::lock_guard lock(closed_mu_);
    if (closed_why_) return;
    closed_why_ = why;
    fns.swap(on_closed_);
  }
  closed_cv_.notify_all();
  for (auto& fn : fns) fn(why);
}

base::Error Loop::WaitClosed(const base::Context& ctx) {
  base::Context::Registration reg = ctx.OnDone([this] {
    { std::lock_guard wake(closed_mu_); }
    closed_cv_.notify_all();
  });
  std::unique_lock lock(closed_mu_);
  closed_cv_.wait(lock, [&] { return closed_why_.has_value() || ctx.Done(); });
  if (closed_why_) return *closed_why_;
  return *ctx.Err();
}

void Loop::OnClosed(std::function<void(const base::Error&)> fn) {
  std::optional<base::Error> why;
  {
    std::lock_guard lock(closed_mu_);
    if (!closed_why_) {
      on_closed_.push_back(std::move(fn));
      return;
    }
    why = closed_why_;
  }
  fn(*why);
}

int Loop::keepalive() {
  constexpr int kIdleWait = 1000;
  if (keepalive_.interval_seconds <= 0 || dead_) return kIdleWait;
  auto now = std::chrono::steady_clock::now();
  if (now >= next_probe_) {
    next_probe_ = now + std::chrono::seconds(keepalive_.interval_seconds);
    if (counters_.in_bytes != seen_bytes_) {
      // The server spoke since the last check: it is alive and needs no probe.
      seen_bytes_ = counters_.in_bytes;
      unanswered_ = 0;
    } else if (++unanswered_ > keepalive_.count_max) {
      die(base::Wrap(ErrClosed,
                     "connection lost: keepalive: no answer from the server after {} "
                     "probes {} s apart",
                     keepalive_.count_max, keepalive_.interval_seconds));
      return 0;
    } else {
      probe();
      return 0;  // send it now, in the coming round
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_probe_ - now).count();
  return static_cast<int>(std::clamp<long long>(left, 1, kIdleWait));
}

void Loop::probe() {
  // libssh's own keepalive is a global request whose pending answer the next global request
  // (a remote listener) would take for its own. A channel open always gets an answer
  // (confirmation or refusal) and shares nothing with other requests; any packet counts.
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return;
  Op op;
  op.step = [ch]() -> bool {
    int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return false;
    ssh_channel_free(ch);
    return true;
  };
  op.fail = [ch](const base::Error&) { ssh_channel_free(ch); };
  ops_.push_back(std::move(op));
}

bool Loop::due(std::chrono::steady_clock::time_point now) const {
  return io_ready_ || session_ready_ || again_ || pending_.load() || now >= deadline_;
}

void Loop::turn() {
  const bool session_ready = session_ready_;
  // A turn on the timer alone also looks at the channels waiting for the session: a safety net
  // that costs one check per waiting channel a second.
  const bool timer = !session_ready && !io_ready_ && !again_ && !pending_.load();
  session_ready_ = io_ready_ = again_ = false;
  pending_ = false;
  // The reactor's wait only says which loops have work; libssh reads and flushes the session in
  // its own poll. Each of its polls reads at most 4 KiB, so while they keep finding bytes it gets
  // a few more in this turn instead of a trip through the reactor for every 4 KiB.
  for (int i = 0; session_ready && i < kPollsPerTurn; ++i) {
    const uint64_t got = counters_.in_bytes;
    if (ssh_event_dopoll(event_, 0) == SSH_ERROR && !connectionAlive()) {
      die(lostError(session_));
      break;
    }
    if (counters_.in_bytes == got) break;
  }
  const uint64_t seen = counters_.in_bytes;
  // Bytes read since the last round began: in this turn's polls, or inside the last round's own
  // libssh calls.
  if (!quit_) round(session_ready || timer || seen != round_seen_);
  round_seen_ = seen;
  if (!quit_) {
    int wait = keepalive();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    if (wait == 0) again_ = true;
  }
  if (!quit_) {
    // Output libssh could not hand to the socket yet: wake when the socket takes more.
    want_out_ = ssh_blocking_flush(session_, 0) == SSH_AGAIN;
    // Packets that libssh read during the round (inside our own calls) may hold data for a
    // channel serviced earlier in it; nothing left on the socket would wake us for them.
    if (counters_.in_bytes != seen) again_ = true;
    if (!ready_.empty()) again_ = true;
    socket_t fd = ssh_get_fd(session_);
    if (fd != SSH_INVALID_SOCKET) {
      setWatch(fd, session_watch_, static_cast<short>(POLLIN | (want_out_ ? POLLOUT : 0)));
    }
  }
  if (quit_) teardown();
}

void Loop::teardown() {
  socket_t fd = ssh_get_fd(session_);
  if (fd != SSH_INVALID_SOCKET) setWatch(fd, session_watch_, -1);
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  event_ = nullptr;
  freeSession(session_);
  session_ = nullptr;
  stopped_ = true;
  {
    std::lock_guard lock(closed_mu_);
    freed_ = true;
  }
  closed_cv_.notify_all();
}

void Loop::attach() {
  socket_t fd = ssh_get_fd(session_);
  if (fd != SSH_INVALID_SOCKET) setWatch(fd, session_watch_, POLLIN);
}

void Loop::setWatch(int fd, Watch& w, short want) {
  if (want == w.registered) return;
  epoll_event ev{};
  // POLLIN/POLLOUT have the values of EPOLLIN/EPOLLOUT; hang-ups and errors are always reported.
  ev.events = static_cast<uint32_t>(want < 0 ? 0 : want);
  ev.data.ptr = &w;
  int op = w.registered == -1 ? EPOLL_CTL_ADD : want == -1 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  if (::epoll_ctl(reactor_->epollFd(), op, fd, &ev) != 0 && op != EPOLL_CTL_DEL) {
    // Unwatchable (no memory for the registration): the channel could never be woken, so end
    // it rather than let it hang; for the session, the connection.
    w.registered = -1;
    if (w.chan == nullptr) {
      die(base::Wrap(ErrClosed, "connection lost: cannot watch its socket: {}",
                     std::strerror(errno)));
    } else {
      w.chan->gone = true;
      mark(w.chan);
    }
    return;
  }
  w.registered = want;
}

void Loop::mark(Chan* c) {
  if (c->queued) return;
  c->queued = true;
  ready_.push_back(c->id);
}

bool Loop::waitsForSession(const Chan* c) const {
  if (!c->open || !c->attached || c->gone || c->up == Up::EofSent || c->remote_closed) {
    return false;
  }
  // Only a channel with something to send waits for window space; an idle one (a session
  // channel the server opened with no window, say) waits on its pump end like any other, so a
  // thousand of them cost nothing while another channel works.
  return (!c->in_pending.empty() || c->in_ready) && ssh_channel_window_size(c->ch) == 0;
}

void Loop::ready(Watch* w, short revents) {
  if (w->chan == nullptr) {
    session_ready_ = true;
    return;
  }
  w->revents |= revents;
  io_ready_ = true;
  mark(w->chan);
}

bool Loop::connectionAlive() { return !sessionEnded(session_); }

void Loop::round(bool session_traffic) {
  std::deque<std::function<void()>> cmds;
  bool stop;
  {
    std::lock_guard lock(mu_);
    cmds.swap(cmds_);
    stop = stop_requested_;
  }
  for (auto& cmd : cmds) cmd();
  if (stop) {
    die(base::Wrap(ErrClosed, "{}", ErrClosed));
    return;
  }
  if (!connectionAlive()) {
    die(lostError(session_));
    return;
  }
  runOps();
  if (session_traffic) {
    // Session traffic may have brought them window space; the others keep waiting.
    std::erase_if(waiting_, [&](uint64_t id) {
      auto it = chans_.find(id);
      if (it == chans_.end()) return true;
      Chan* c = it->second.get();
      if (c->ch != nullptr && ssh_channel_window_size(c->ch) == 0 && !c->gone) return false;
      c->waiting = false;
      mark(c);
      return true;
    });
  }
  // Only the channels with work. Channels may be added (incoming forwarded connections), marked
  // or closed while we go round: those marked now get the next round, which comes at once.
  std::vector<uint64_t> batch;
  batch.swap(ready_);
  for (uint64_t id : batch) {
    auto it = chans_.find(id);
    if (it == chans_.end()) continue;
    Chan* c = it->second.get();
    c->queued = false;
    service(c);
    it = chans_.find(id);
    if (it == chans_.end()) continue;
    c = it->second.get();
    if (!c->waiting && waitsForSession(c)) {
      c->waiting = true;
      waiting_.push_back(id);
    }
  }
}

void Loop::runOps() {
  bool global_busy = false;
  for (auto it = ops_.begin(); it != ops_.end();) {
    if (it->global && global_busy) {
      ++it;
      continue;
    }
    if (it->step()) {
      it = ops_.erase(it);
      continue;
    }
    if (it->global) global_busy = true;
    ++it;
  }
}

Loop::Chan* Loop::addChan(ssh_channel ch, std::shared_ptr<ChannelShared> shared, uint64_t id) {
  auto c = std::make_unique<Chan>();
  c->loop = this;
  c->id = id != 0 ? id : next_id_.fetch_add(1);
  c->ch = ch;
  c->shared = std::move(shared);
  if (c->shared) {
    std::lock_guard lock(c->shared->mu);
    c->shared->id = c->id;
  }
  for (int i = 0; i < 2; ++i) {
    c->watch[i].loop = this;
    c->watch[i].chan = c.get();
    c->watch[i].which = i;
  }
  ssh_callbacks_init(&c->cb);
  c->cb.userdata = c.get();
  c->cb.channel_data_function = dataCb;
  c->cb.channel_eof_function = eofCb;
  c->cb.channel_close_function = closeCb;
  c->cb.channel_exit_status_function = exitStatusCb;
  c->cb.channel_exit_signal_function = exitSignalCb;
  ssh_set_channel_callbacks(ch, &c->cb);
  Chan* raw = c.get();
  chans_.emplace(raw->id, std::move(c));
  mark(raw);
  return raw;
}

int Loop::onData(Chan* c, const char* data, uint32_t len, int is_stderr) {
  // Whatever we take or leave here, the channel has something to pass on or to finish.
  mark(c);
  if (!c->attached || c->reading) {
    c->lib_pending[is_stderr != 0 ? 1 : 0] = len;
    return 0;
  }
  const int idx = is_stderr != 0 ? 1 : 0;
  if (c->merged) {
    // Once bytes of either stream wait inside libssh, later bytes wait behind them, and `order`
    // remembers how the two streams' bytes arrived so they come out interleaved as they were.
    if (!c->order.empty() || c->fd < 0) {
      size_t fresh = len - std::min<size_t>(len, c->lib_pending[idx]);
      if (fresh > 0) {
        if (!c->order.empty() && c->order.back().first == idx) {
          c->order.back().second += fresh;
        } else {
          c->order.emplace_back(idx, fresh);
        }
      }
      c->lib_pending[idx] = len;
      return 0;
    }
    size_t sent = sendDirect(c->fd, c->out[0], data, len, c->to_socket);
    size_t room = kOutCap > c->out[0].size() ? kOutCap - c->out[0].size() : 0;
    size_t take = std::min<size_t>(room, len - sent);
    c->out[0].append(data + sent, take);
    size_t left = len - sent - take;
    if (left > 0) c->order.emplace_back(idx, left);
    c->lib_pending[idx] = left;
    return static_cast<int>(sent + take);
  }
  const int fd = idx == 0 ? c->fd : c->err_fd;
  if (fd < 0) return static_cast<int>(len);  // nobody reads this direction any more
  size_t sent = sendDirect(fd, c->out[idx], data, len, idx == 0 ? c->to_socket : nullptr);
  size_t room = kOutCap > c->out[idx].size() ? kOutCap - c->out[idx].size() : 0;
  size_t take = std::min<size_t>(room, len - sent);
  c->out[idx].append(data + sent, take);
  // libssh offers its whole buffer every time, so what we leave is exactly what it holds.
  c->lib_pending[idx] = len - sent - take;
  return static_cast<int>(sent + take);
}

void Loop::service(Chan* c) {
  if (!c->open) return;
  if (!c->attached) {
    if (c->gone) finish(c);
    return;
  }
  // A hang-up after the reader's end of stream means the user closed the stream. Once we have
  // passed the remote end of stream on too, the hang-up is only both halves being shut: the
  // channel then waits for the server's exit report and close.
  if ((c->watch[0].revents & (POLLHUP | POLLERR)) != 0 && c->up == Up::EofSent &&
      c->down != Down::EofPassed) {
    c->gone = true;
  }
  if ((c->watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) c->in_ready = true;
  c->watch[0].revents = 0;
  c->watch[1].revents = 0;
  if (!c->gone) {
    flushOut(c, 0);
    flushOut(c, 1);
  }
  if (!c->gone && c->down == Down::EofReceived && c->out[0].empty() && c->out[1].empty() &&
      c->lib_pending[0] == 0 && c->lib_pending[1] == 0) {
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_WR);
    if (c->err_fd >= 0) {
      setWatch(c->err_fd, c->watch[1], -1);
      ::close(c->err_fd);
      c->err_fd = -1;
    }
    c->down = Down::EofPassed;
  }
  if (!c->gone && c->up == Up::Open && !c->remote_closed) pumpIn(c);
  const bool both_ended =
      c->splice && c->up == Up::EofSent && c->down == Down::EofPassed && c->in_pending.empty();
  if (c->gone || (c->remote_closed && c->down == Down::EofPassed) || both_ended) {
    finish(c);
    return;
  }
  updateWatch(c, 0);
  updateWatch(c, 1);
}

void Loop::flushOut(Chan* c, int idx) {
  int fd = idx == 0 ? c->fd : c->err_fd;
  if (c->merged && idx == 1) return;  // both streams leave through the main stream
  std::string& out = c->out[idx];
  for (;;) {
    if (out.empty() && c->merged) {
      if (c->order.empty()) return;
      // Everything held, in arrival order, in one go (see below for why all of it).
      c->reading = true;
      for (auto [from, n] : c->order) {
        size_t at = out.size();
        out.resize(at + n);
        int got =
            ssh_channel_read_nonblocking(c->ch, out.data() + at, static_cast<uint32_t>(n), from);
        out.resize(at + static_cast<size_t>(std::max(got, 0)));
      }
      c->reading = false;
      c->order.clear();
      c->lib_pending[0] = c->lib_pending[1] = 0;
      if (out.empty()) return;
    }
    if (out.empty()) {
      if (c->lib_pending[idx] == 0) return;
      // Every read re-opens the receive window to its full size, whatever libssh still holds.
      // Reading all it holds at once keeps what it can hold to one window: the server can send
      // only what that window allows until we read again, and we read again only once the
      // reader has taken all of `out`.
      int avail = ssh_channel_poll(c->ch, idx);
      if (avail <= 0) {
        c->lib_pending[idx] = 0;
        return;
      }
      out.resize(static_cast<size_t>(avail));
      c->reading = true;  // libssh may hand us packets meanwhile: they stay in its buffer
      int n = ssh_channel_read_nonblocking(c->ch, out.data(), static_cast<uint32_t>(avail), idx);
      c->reading = false;
      if (n <= 0) {
        out.clear();
        c->lib_pending[idx] = 0;
        return;
      }
      out.resize(static_cast<size_t>(n));
      c->lib_pending[idx] -= std::min<size_t>(c->lib_pending[idx], static_cast<size_t>(n));
    }
    if (fd < 0) {
      out.clear();
      continue;
    }
    ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      if (idx == 0 && c->to_socket != nullptr) c->to_socket->fetch_add(static_cast<uint64_t>(w));
      out.erase(0, static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // The reader has gone away.
    if (idx == 0) {
      c->gone = true;
    } else {
      setWatch(c->err_fd, c->watch[1], -1);
      ::close(c->err_fd);
      c->err_fd = -1;
      out.clear();
      c->lib_pending[1] = 0;
    }
    return;
  }
}

void Loop::pumpIn(Chan* c) {
  char buf[kChunk];
  size_t budget = kInBudget;
  while (budget > 0) {
    uint32_t win = ssh_channel_window_size(c->ch);
    if (win == 0) {
      // Find out whether there is anything to send at all, so that a channel with nothing waits
      // on its pump end rather than for window space (see waitsForSession). An end of stream
      // needs no window.
      if (c->in_pending.empty() && c->in_ready) {
        char probe;
        ssize_t n = ::recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
          c->up = Up::EofSent;
          ssh_channel_send_eof(c->ch);
        } else if (n < 0 && errno == EAGAIN) {
          c->in_ready = false;
        }
      }
      return;
    }
    if (c->in_pending.empty()) {
      if (!c->in_ready) return;
      size_t want = std::min<size_t>({sizeof buf, win, budget});
      ssize_t n = ::recv(c->fd, buf, want, MSG_DONTWAIT);
      if (n == 0) {
        c->up = Up::EofSent;
        ssh_channel_send_eof(c->ch);
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN) c->in_ready = false;
        if (errno != EAGAIN && errno != EINTR) c->gone = true;
        return;
      }
      c->in_pending.assign(buf, static_cast<size_t>(n));
    }
    uint32_t len = static_cast<uint32_t>(std::min<size_t>(c->in_pending.size(), win));
    int w = ssh_channel_write(c->ch, c->in_pending.data(), len);
    if (w < 0) {
      c->gone = true;
      return;
    }
    if (w > 0 && c->from_socket != nullptr) c->from_socket->fetch_add(static_cast<uint64_t>(w));
    c->in_pending.erase(0, static_cast<size_t>(w));
    budget -= std::min<size_t>(budget, std::max(w, 1));
    if (w == 0) return;
  }
}

void Loop::updateWatch(Chan* c, int which) {
  Watch& w = c->watch[which];
  int fd = which == 0 ? c->fd : c->err_fd;
  short want = -1;  // -1: not watched
  if (fd >= 0) {
    bool pending = !c->out[which].empty();
    if (which == 1) {
      if (pending) want = POLLOUT;
    } else {
      bool window = !c->remote_closed && ssh_channel_window_size(c->ch) > 0;
      bool can_read = c->up == Up::Open && !c->remote_closed;
      bool has_input = !c->in_pending.empty() || c->in_ready;
      // Input to send and no window for it: session traffic (the window adjust) wakes us, and
      // watching the stream would spin on its readiness. With no window and nothing known to
      // send, watching tells us when there is.
      bool stalled = can_read && !window && has_input && !pending;
      // Both directions have ended: nothing left to watch, and a watch would report the
      // hang-up in every round.
      bool finished = c->up == Up::EofSent && c->down == Down::EofPassed && !pending;
      if (!stalled && !finished) {
        bool read = can_read && (window || !has_input);
        want = static_cast<short>((read ? POLLIN : 0) | (pending ? POLLOUT : 0));
      }
    }
  }
  setWatch(fd, w, want);
}

void Loop::closeEnds(Chan* c) {
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? c->fd : c->err_fd;
    if (fd < 0) continue;
    setWatch(fd, c->watch[i], -1);
    ::close(fd);
    fd = -1;
  }
}

void Loop::finish(Chan* c) {
  closeEnds(c);
  if (c->ch != nullptr) {
    ssh_remove_channel_callbacks(c->ch, &c->cb);
    ssh_channel_free(c->ch);
    c->ch = nullptr;
  }
  if (c->shared) {
    {
      std::lock_guard lock(c->shared->mu);
      c->shared->closed = true;
    }
    c->shared->cv.notify_all();
  }
  std::function<void()> done = std::move(c->on_done);
  chans_.erase(c->id);
  if (done) done();
}

void Loop::die(const base::Error& why) {
  for (auto& [id, c] : chans_) {
    if (c->shared) {
      std::lock_guard lock(c->shared->mu);
      if (!c->remote_closed) c->shared->failure = why;
    }
  }
  while (!chans_.empty()) finish(chans_.begin()->second.get());
  for (Op& op : ops_) op.fail(why);
  ops_.clear();
  for (auto& [port, incoming] : listeners_) incoming->Close();
  listeners_.clear();
  dead_ = why;
  markClosed(why);
  std::deque<std::function<void()>> cmds;
  {
    std::lock_guard lock(mu_);
    stop_requested_ = true;
    cmds.swap(cmds_);
  }
  // Commands that were queued before the stop answer their callers with `dead_`.
  for (auto& cmd : cmds) cmd();
  quit_ = true;
}

}  // namespace cv::sshx::internal
