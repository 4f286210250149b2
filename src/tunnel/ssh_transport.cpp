#include "tunnel/ssh_transport.h"

#include "tunnel/net.h"
#include "tunnel/pump.h"

namespace cv::tunnel {

namespace {

using base::Result;

// A channel delivered as a stream: its descriptor is pumped to the socket.
class StreamFar : public Far {
 public:
  explicit StreamFar(sshx::Stream s) : stream_(std::move(s)) {}
  Result<std::shared_ptr<Link>> Attach(base::Fd socket, Hooks hooks) override {
    return pump(std::move(socket), base::Fd(stream_.release()), std::move(hooks));
  }

 private:
  sshx::Stream stream_;
};

class SshListener : public Listener {
 public:
  explicit SshListener(std::unique_ptr<sshx::Listener> l) : l_(std::move(l)) {}
  Result<std::unique_ptr<Far>> Accept(const base::Context& ctx) override {
    sshx::Stream s = CV_TRY(l_->Accept(ctx));
    return std::unique_ptr<Far>(new StreamFar(std::move(s)));
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<sshx::Listener> l_;
};

class SshTransport : public Transport {
 public:
  explicit SshTransport(std::shared_ptr<sshx::Client> c) : client_(std::move(c)) {}

  Result<std::unique_ptr<Far>> Dial(const std::string& network, const std::string& address,
                                    const base::Context& ctx) override {
    if (network != "tcp") return base::Errorf("unknown network {}", network);
    auto [host, port] = CV_TRY(parseHostPort(address));
    sshx::Stream s = CV_TRY(client_->DialTcp(host, port, ctx));
    return std::unique_ptr<Far>(new StreamFar(std::move(s)));
  }

  Result<std::unique_ptr<Listener>> Listen(const std::string& network,
                                           const std::string& address) override {
    if (network != "tcp") return base::Errorf("unknown network {}", network);
    auto [host, port] = CV_TRY(parseHostPort(address));
    auto l = CV_TRY(client_->Listen(host, port));
    return std::unique_ptr<Listener>(new SshListener(std::move(l)));
  }

 private:
  std::shared_ptr<sshx::Client> client_;
};

}  // namespace

std::shared_ptr<Transport> sshTransport(std::shared_ptr<sshx::Client> client) {
  return std::make_shared<SshTransport>(std::move(client));
}

}  // namespace cv::tunnel
