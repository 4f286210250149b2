// The loop's multi-round operations: opening channels, channel requests, remote listeners and
// incoming forwarded connections. Each runs on the loop thread; a non-blocking libssh call that
// answers SSH_AGAIN is simply called again in the next round.

#include <libssh/server.h>

#include "sshx/client.h"
#include "sshx/client_internal.h"
#include "sshx/loop.h"

namespace cv::sshx::internal {
namespace {

using base::Errorf;

// Incoming connections a listener holds before Accept takes them; more are refused.
constexpr size_t kAcceptBacklog = 64;

}  // namespace

void Loop::OpenChannel(std::shared_ptr<Reply<std::pair<Stream, Stream>>> reply, bool session,
                       bool merge_stderr, std::string host, int port,
                       std::shared_ptr<ChannelShared> shared, base::Fd far_end, SpliceHooks hooks,
                       std::shared_ptr<uint64_t> id_out, bool detached) {
  if (dead_) {
    reply->Set(*dead_);
    return;
  }
  const bool splice = far_end.valid();
  std::optional<std::pair<Stream, Stream>> main_pair, err_pair;
  if (!splice && !detached) {
    auto p = StreamPair();
    if (!p.ok()) {
      reply->Set(p.error());
      return;
    }
    main_pair = std::move(*p);
    far_end = base::Fd(main_pair->second.release());
  }
  if (session && !merge_stderr) {
    auto p = StreamPair();
    if (!p.ok()) {
      reply->Set(p.error());
      return;
    }
    err_pair = std::move(*p);
  }
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) {
    reply->Set(sessionError(session_, "new channel"));
    return;
  }
  Chan* c = addChan(ch, std::move(shared));
  c->merged = merge_stderr;
  c->splice = splice;
  c->to_socket = hooks.to_socket;
  c->from_socket = hooks.from_socket;
  // The far ends belong to the channel from the start: the server may send data in the same
  // read as its open confirmation (an sshd behind a forward sends its banner at once), and
  // libssh hands it to our data callback before the open call returns. Without an end to hold
  // it for, those bytes would be dropped.
  c->fd = far_end.release();
  c->attached = !detached;
  if (err_pair) c->err_fd = err_pair->second.release();
  if (id_out) *id_out = c->id;

  struct Ends {
    Stream main;
    Stream err;
    std::function<void()> on_done;
  };
  auto ends = std::make_shared<Ends>(Ends{main_pair ? std::move(main_pair->first) : Stream(),
                                          err_pair ? std::move(err_pair->first) : Stream(),
                                          std::move(hooks.on_done)});
  const uint64_t id = c->id;
  Op op;
  op.step = [this, id, session, host = std::move(host), port, reply, ends]() -> bool {
    auto it = chans_.find(id);
    if (it == chans_.end()) {
      reply->Set(base::Wrap(ErrClosed, "{}", ErrClosed));
      return true;
    }
    Chan* c = it->second.get();
    int rc = session ? ssh_channel_open_session(c->ch)
                     : ssh_channel_open_forward(c->ch, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      base::Error err = sessionError(session_, "");
      finish(c);
      reply->Set(err);
      return true;
    }
    c->open = true;
    mark(c);
    // The caller's on_done belongs to the channel only once the caller has the splice.
    c->on_done = std::move(ends->on_done);
    if (!reply->Set(std::pair<Stream, Stream>{std::move(ends->main), std::move(ends->err)})) {
      // Nobody waits any more (the caller's context ended): the caller was told it failed.
      c->on_done = nullptr;
      c->gone = true;
    }
    return true;
  };
  op.fail = [reply](const base::Error& e) { reply->Set(e); };
  ops_.push_back(std::move(op));
}

void Loop::OpenSplice(uint64_t id, std::string host, int port, base::Fd socket, SpliceHooks hooks) {
  ssh_channel ch = dead_ ? nullptr : ssh_channel_new(session_);
  if (ch == nullptr) {
    socket.reset();
    if (hooks.on_done) hooks.on_done();
    return;
  }
  Chan* c = addChan(ch, nullptr, id);
  c->splice = true;
  c->to_socket = hooks.to_socket;
  c->from_socket = hooks.from_socket;
  c->on_done = std::move(hooks.on_done);
  c->fd = socket.release();  // see OpenChannel: data may come with the confirmation
  Op op;
  op.step = [this, id, host = std::move(host), port]() -> bool {
    auto it = chans_.find(id);
    if (it == chans_.end()) return true;
    Chan* c = it->second.get();
    int rc = ssh_channel_open_forward(c->ch, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      finish(c);  // refused: the socket closes and on_done runs
      return true;
    }
    c->open = true;
    mark(c);
    return true;
  };
  // die() has finished the channel, and with it run on_done.
  op.fail = [](const base::Error&) {};
  ops_.push_back(std::move(op));
}

void Loop::AttachChannel(uint64_t id, base::Fd far_end, SpliceHooks hooks,
                         std::shared_ptr<Reply<bool>> reply) {
  auto it = chans_.find(id);
  if (dead_ || it == chans_.end()) {
    reply->Set(base::Wrap(ErrClosed, "{}", ErrClosed));
    return;
  }
  Chan* c = it->second.get();
  c->fd = far_end.release();
  c->attached = true;
  c->splice = hooks.on_done != nullptr || hooks.to_socket != nullptr ||
              hooks.from_socket != nullptr || c->splice;
  c->to_socket = hooks.to_socket;
  c->from_socket = hooks.from_socket;
  c->on_done = std::move(hooks.on_done);
  mark(c);
  if (!reply->Set(true)) {
    c->on_done = nullptr;
    c->gone = true;
  }
}

void Loop::ChannelRequest(uint64_t id, std::shared_ptr<Reply<bool>> reply,
                          std::function<int(ssh_channel)> call) {
  if (dead_) {
    reply->Set(*dead_);
    return;
  }
  Op op;
  // A short command's answer, exit status and close can all arrive in the read that follows the
  // request. Once the request is out, libssh keeps its answer in the channel, so ask it again
  // (it does not send twice) rather than calling a closed channel a failed request; only a
  // request still unanswered when the channel has closed can never be answered.
  op.step = [this, id, reply, call = std::move(call), sent = false]() mutable -> bool {
    auto it = chans_.find(id);
    if (it == chans_.end() || (it->second->remote_closed && !sent)) {
      reply->Set(Errorf("channel closed"));
      return true;
    }
    int rc = call(it->second->ch);
    if (rc == SSH_AGAIN) {
      if (it->second->remote_closed) {
        reply->Set(Errorf("channel closed"));
        return true;
      }
      sent = true;
      return false;
    }
    if (rc == SSH_OK) {
      reply->Set(true);
    } else {
      reply->Set(sessionError(session_, ""));
    }
    return true;
  };
  op.fail = [reply](const base::Error& e) { reply->Set(e); };
  ops_.push_back(std::move(op));
}

void Loop::CloseChannel(uint64_t id) {
  auto it = chans_.find(id);
  if (it == chans_.end()) return;
  Chan* c = it->second.get();
  c->gone = true;
  if (!c->open && c->on_done) {
    // The open is still in flight (OpenSplice): libssh's channel must wait for the server's
    // answer, but the caller need not. Its socket closes and on_done runs now, so a tunnel
    // stopping does not wait on a server that is slow to answer.
    closeEnds(c);
    c->to_socket = c->from_socket = nullptr;
    std::function<void()> done = std::move(c->on_done);
    c->on_done = nullptr;
    done();
  }
  mark(c);
}

void Loop::StartListen(std::shared_ptr<Reply<int>> reply, std::string address, int port,
                       std::shared_ptr<base::Chan<Incoming>> incoming) {
  if (dead_) {
    reply->Set(*dead_);
    return;
  }
  Op op;
  op.global = true;
  op.step = [this, reply, address = std::move(address), port, incoming]() -> bool {
    int bound = 0;
    int rc = ssh_channel_listen_forward(session_, address.empty() ? nullptr : address.c_str(), port,
                                        &bound);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      reply->Set(sessionError(session_, ""));
      return true;
    }
    int p = port != 0 ? port : bound;
    listeners_[p] = incoming;
    reply->Set(p);
    return true;
  };
  op.fail = [reply](const base::Error& e) { reply->Set(e); };
  ops_.push_back(std::move(op));
}

void Loop::CancelListen(std::string address, int port) {
  auto it = listeners_.find(port);
  if (it != listeners_.end()) {
    it->second->Close();
    listeners_.erase(it);
  }
  if (dead_) return;
  Op op;
  op.global = true;
  op.step = [this, address = std::move(address), port]() -> bool {
    int rc =
        ssh_channel_cancel_forward(session_, address.empty() ? nullptr : address.c_str(), port);
    return rc != SSH_AGAIN;
  };
  op.fail = [](const base::Error&) {};
  ops_.push_back(std::move(op));
}

int Loop::onMessage(ssh_message msg) {
  // 1 asks libssh for its default answer, a refusal.
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;
  }
  auto it = listeners_.find(ssh_message_channel_request_open_destination_port(msg));
  if (it == listeners_.end() || it->second->Closed() || it->second->Size() >= kAcceptBacklog) {
    return 1;
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (ch == nullptr) return 0;
  Chan* c = addChan(ch, nullptr);
  c->open = true;
  c->attached = false;
  const char* origin = ssh_message_channel_request_open_originator(msg);
  Incoming in(weak_from_this(), c->id, origin != nullptr ? origin : "",
              ssh_message_channel_request_open_originator_port(msg));
  if (!it->second->TrySend(std::move(in))) c->gone = true;
  return 0;
}

size_t AcceptBacklog() { return kAcceptBacklog; }

}  // namespace cv::sshx::internal
