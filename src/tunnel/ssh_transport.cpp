/*
 * Adapts an sshx client to the interfaces a tunnel works with. Dial and Accept both yield an
 * IncomingFar, an open channel that becomes a SpliceLink once Attach gives it a socket; Forward
 * goes straight to a SpliceLink. Addresses arrive as "host:port" text and are split by
 * parseHostPort before the client sees them. Errors from the client are passed up unchanged.
 */
#include "tunnel/ssh_transport.h"

#include "tunnel/net.h"

namespace cv::tunnel {

namespace {

using base::Result;

// The counters stay raw pointers that are bumped while bytes move, so they must outlive the
// splice; on_done is moved along with whatever it captures.
sshx::SpliceHooks spliceHooks(Hooks h) {
  return sshx::SpliceHooks{
      .to_socket = h.to_socket, .from_socket = h.from_socket, .on_done = std::move(h.on_done)};
}

// The connection's I/O thread moves the bytes between the channel and the socket; ending it
// early is a message to that thread.
class SpliceLink : public Link {
 public:
  explicit SpliceLink(std::unique_ptr<sshx::Splice> s) : splice_(std::move(s)) {}
  void Close() override { splice_->Close(); }

 private:
  std::unique_ptr<sshx::Splice> splice_;
};

// An open channel nothing reads from yet (its bytes wait inside libssh, under the channel's
// window), so a SOCKS reply written before Attach cannot be overtaken by the destination.
class IncomingFar : public Far {
 public:
  explicit IncomingFar(sshx::Incoming in) : in_(std::move(in)) {}
  // Takes ownership of the socket and hooks, and passes both on to the channel.
  Result<std::shared_ptr<Link>> Attach(base::Fd socket, Hooks hooks) override {
    auto splice = CV_TRY(in_.Attach(std::move(socket), spliceHooks(std::move(hooks))));
    return std::shared_ptr<Link>(std::make_shared<SpliceLink>(std::move(splice)));
  }

 private:
  sshx::Incoming in_;
};

class SshListener : public Listener {
 public:
  explicit SshListener(std::unique_ptr<sshx::Listener> l) : l_(std::move(l)) {}
  // Waits under the caller's context. The accepted channel is wrapped unattached, so the tunnel
  // can dial its own side first.
  Result<std::unique_ptr<Far>> Accept(const base::Context& ctx) override {
    sshx::Incoming in = CV_TRY(l_->AcceptIncoming(ctx));
    return std::unique_ptr<Far>(new IncomingFar(std::move(in)));
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<sshx::Listener> l_;
};

class SshTransport : public Transport {
 public:
  explicit SshTransport(std::shared_ptr<sshx::Client> c) : client_(std::move(c)) {}

  // Returns once the channel is open or has failed, or when the context ends the wait.
  Result<std::unique_ptr<Far>> Dial(const std::string& network, const std::string& address,
                                    const base::Context& ctx) override {
    if (network != "tcp") return base::Errorf("unknown network {}", network);
    auto [host, port] = CV_TRY(parseHostPort(address));
    sshx::Incoming in = CV_TRY(client_->OpenTcp(host, port, ctx));
    return std::unique_ptr<Far>(new IncomingFar(std::move(in)));
  }

  // Takes no context, since the opening goes on in the client after this returns. When the network
  // or address is refused here, the socket and hooks are dropped with the parameters, so the
  // socket closes and on_done does not run.
  Result<std::shared_ptr<Link>> Forward(const std::string& network, const std::string& address,
                                        base::Fd socket, Hooks hooks) override {
    if (network != "tcp") return base::Errorf("unknown network {}", network);
    auto [host, port] = CV_TRY(parseHostPort(address));
    auto splice = CV_TRY(
        client_->StartTcpSplice(std::move(socket), host, port, spliceHooks(std::move(hooks))));
    return std::shared_ptr<Link>(std::make_shared<SpliceLink>(std::move(splice)));
  }

  Result<std::unique_ptr<Listener>> Listen(const std::string& network,
                                           const std::string& address) override {
    if (network != "tcp") return base::Errorf("unknown network {}", network);
    // An address such as ":8080" gives an empty host, which is passed on as it is.
    auto [host, port] = CV_TRY(parseHostPort(address));
    auto l = CV_TRY(client_->Listen(host, port));
    return std::unique_ptr<Listener>(new SshListener(std::move(l)));
  }

 private:
  // Shared ownership keeps the client object alive as long as the transport, but does not keep its
  // connection open.
  std::shared_ptr<sshx::Client> client_;
};

}  // namespace

std::shared_ptr<Transport> sshTransport(std::shared_ptr<sshx::Client> client) {
  return std::make_shared<SshTransport>(std::move(client));
}

}  // namespace cv::tunnel
