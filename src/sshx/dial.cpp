#include "sshx/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "sshx/loop.h"

namespace cv::sshx {

using base::Errorf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);

struct SessionFree {
  void operator()(ssh_session s) const { internal::freeSession(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  std::string h = host;
  return h.find(':') != std::string::npos ? "[" + h + "]:" + serv : h + ":" + serv;
}

// A TCP connection within `timeout` for all addresses together; returns the socket
// (non-blocking, TCP_NODELAY) and the peer's "ip:port".
Result<std::pair<int, std::string>> tcpConnect(const std::string& host, int port,
                                               std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Errorf("dial tcp: lookup {}: {}", host, ::gai_strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<base::Error> last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string text = sockaddrText(ai->ai_addr, ai->ai_addrlen);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) err = errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n == 0) {
        ::close(fd);
        last = Errorf("dial tcp {}: i/o timeout", text);
        break;
      }
      socklen_t len = sizeof err;
      err = 0;
      if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      last = Errorf("dial tcp {}: connect: {}", text, std::strerror(err));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // As OpenSSH does by default (TCPKeepAlive yes): a peer that vanished is found eventually
    // even when nothing is being sent.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::freeaddrinfo(res);
    return std::pair<int, std::string>{fd, text};
  }
  ::freeaddrinfo(res);
  return last ? *last : Errorf("dial tcp: lookup {}: no addresses", host);
}

Status kbdint(ssh_session s, const std::string& password, int* rc) {
  *rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // Servers may send rounds without questions; a bound keeps a misbehaving one from looping us.
  for (int round = 0; *rc == SSH_AUTH_INFO && round < 32; ++round) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    std::vector<bool> echo;
    for (int i = 0; i < n; ++i) {
      char e = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &e);
      echo.push_back(e != 0);
    }
    auto answers = internal::staticKeyboardInteractive(password, echo);
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i),
                                        answers[static_cast<size_t>(i)].c_str()) < 0) {
        return Errorf("keyboard-interactive: {}", ssh_get_error(s));
      }
    }
    *rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return Ok();
}

Status authenticate(ssh_session s, const internal::ClientConfig& cfg) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Errorf("{}", ssh_get_error(s));
  std::vector<std::string> attempted = {"none"};
  int allowed = ssh_userauth_list(s, nullptr);
  for (const auto& m : cfg.methods) {
    static const char* kNames[] = {"publickey", "publickey", "password", "keyboard-interactive"};
    static const int kMasks[] = {SSH_AUTH_METHOD_PUBLICKEY, SSH_AUTH_METHOD_PUBLICKEY,
                                 SSH_AUTH_METHOD_PASSWORD, SSH_AUTH_METHOD_INTERACTIVE};
    if ((allowed & kMasks[m.kind]) == 0) continue;
    if (attempted.back() != kNames[m.kind]) attempted.push_back(kNames[m.kind]);
    switch (m.kind) {
      case internal::AuthMethod::kKey:
        rc = ssh_userauth_publickey(s, nullptr, m.key.get());
        break;
      case internal::AuthMethod::kAgent:
        // libssh owns the socket from here on and closes it with the session.
        if (*m.agent_fd >= 0 && ssh_set_agent_socket(s, *m.agent_fd) == SSH_OK) *m.agent_fd = -1;
        rc = ssh_userauth_agent(s, nullptr);
        break;
      case internal::AuthMethod::kPassword:
        rc = ssh_userauth_password(s, nullptr, m.password.c_str());
        break;
      case internal::AuthMethod::kKeyboardInteractive:
        CV_TRY(kbdint(s, m.password, &rc));
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return Errorf("{}", ssh_get_error(s));
    if (rc == SSH_AUTH_PARTIAL) allowed = ssh_userauth_list(s, nullptr);
  }
  std::string list;
  for (const auto& a : attempted) list += (list.empty() ? "" : " ") + a;
  return Errorf("unable to authenticate, attempted methods [{}], no supported methods remain",
                list);
}

// The SSH handshake, host key check and authentication over a connected, non-blocking socket
// (taken over by the session in every case).
Result<SessionPtr> handshake(int fd, const Target& t, const internal::ClientConfig& cfg,
                             const std::string& host, const std::string& remote) {
  SessionPtr s(ssh_new());
  if (!s) {
    ::close(fd);
    return Errorf("ssh_new failed");
  }
  int zero = 0, one = 1;
  int port = t.Port;
  if (ssh_options_set(s.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(fd);
    return Errorf("{}", ssh_get_error(s.get()));
  }
  // The user's ~/.ssh/config must not change our checks (StrictHostKeyChecking, ProxyJump...).
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &zero);
  ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &one);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, t.Address.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
  if (!cfg.user.empty()) ssh_options_set(s.get(), SSH_OPTIONS_USER, cfg.user.c_str());
  if (ssh_connect(s.get()) != SSH_OK) return Errorf("{}", ssh_get_error(s.get()));
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s.get(), &raw) != SSH_OK) {
    return Errorf("no host key: {}", ssh_get_error(s.get()));
  }
  KeyPtr key(raw);
  CV_TRY(cfg.check(host, remote, key.get()));
  CV_TRY(authenticate(s.get(), cfg));
  return s;
}

Result<std::unique_ptr<Client>> startClient(SessionPtr s, const std::string& remote,
                                            std::unique_ptr<Client> via, KeepAlive keepalive) {
  return Client::Start(s.release(), remote, std::move(via), keepalive);
}

}  // namespace

namespace internal {

std::string addr(const Target& t) {
  if (t.Address.find(':') != std::string::npos) {
    return "[" + t.Address + "]:" + std::to_string(t.Port);
  }
  return t.Address + ":" + std::to_string(t.Port);
}

void report(const Target& t, const Stage& stage, const std::string& detail) {
  if (t.Progress) t.Progress(stage, detail);
}

std::vector<std::string> staticKeyboardInteractive(const std::string& password,
                                                   const std::vector<bool>& echo) {
  std::vector<std::string> answers;
  answers.reserve(echo.size());
  for (bool e : echo) answers.push_back(e ? "" : password);
  return answers;
}

Result<std::shared_ptr<int>> dialAgent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0') return Errorf("no ssh agent");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof sa.sun_path) return Errorf("dial unix {}: path too long", path);
  std::strcpy(sa.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("dial unix {}: connect: {}", path, std::strerror(err));
  }
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

Result<KeyPtr> loadKey(const Target& t) {
  std::string bytes, name;
  if (!t.KeyData.empty()) {
    bytes = t.KeyData;
    name = t.KeyPath.empty() ? "the stored key" : t.KeyPath;
  } else {
    name = CV_TRY(ExpandPath(t.KeyPath));
    auto data = base::ReadFile(name);
    if (!data.ok()) return base::Wrap(data.error(), "read key: {}", data.error());
    bytes = std::move(*data);
  }
  // libssh fails the same way for every problem; an auth callback that records being called
  // tells "encrypted and no passphrase given" apart. It also keeps OpenSSL from prompting on
  // the terminal for PEM keys.
  bool asked = false;
  ssh_auth_callback record = [](const char*, char*, size_t, int, int, void* userdata) -> int {
    *static_cast<bool*>(userdata) = true;
    return SSH_ERROR;
  };
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(bytes.c_str(), nullptr, record, &asked, &raw) == SSH_OK) {
    return KeyPtr(raw);
  }
  if (!asked) return Errorf("parse key {}: not a private key libssh can read", name);
  std::string passphrase = t.KeyPassphrase;
  if (passphrase.empty()) {
    if (!t.AskKeyPassphrase) {
      return Errorf("key {} is encrypted and no passphrase is available", name);
    }
    passphrase = CV_TRY(t.AskKeyPassphrase(name));
  }
  raw = nullptr;
  if (ssh_pki_import_privkey_base64(bytes.c_str(), passphrase.c_str(), nullptr, nullptr, &raw) !=
      SSH_OK) {
    return Errorf("unlock key {}: incorrect passphrase or damaged key", name);
  }
  return KeyPtr(raw);
}

Result<std::vector<AuthMethod>> authMethods(const Target& t) {
  std::vector<AuthMethod> methods;
  if (!t.KeyPath.empty() || !t.KeyData.empty()) {
    KeyPtr key = CV_TRY(loadKey(t));
    AuthMethod m{AuthMethod::kKey, {}, {}, {}};
    m.key.reset(key.release(), ssh_key_free);
    methods.push_back(std::move(m));
  }
  if (auto agent = dialAgent(); agent.ok()) {
    methods.push_back(AuthMethod{AuthMethod::kAgent, {}, *agent, {}});
  }
  if (!t.Password.empty()) {
    methods.push_back(AuthMethod{AuthMethod::kPassword, {}, {}, t.Password});
    methods.push_back(AuthMethod{AuthMethod::kKeyboardInteractive, {}, {}, t.Password});
  }
  return methods;
}

Result<ClientConfig> clientConfig(const Target& t) {
  ClientConfig cfg;
  cfg.methods = CV_TRY(authMethods(t));
  if (cfg.methods.empty()) {
    return Errorf("no authentication method available for {}", t.Address);
  }
  HostKeyVerifier verifier = CV_TRY(hostKeyCallback(t.HostKey));
  cfg.user = t.Username;
  ProgressFunc progress = t.Progress;
  cfg.check = [progress, verifier](const std::string& host, const std::string& remote,
                                   ssh_key key) -> Status {
    if (progress) progress("verify", Fingerprint(key));
    return verifier(host, remote, key);
  };
  return cfg;
}

}  // namespace internal

Result<std::unique_ptr<Client>> Dial(const Target& target) {
  using internal::report;
  internal::ClientConfig cfg = CV_TRY(internal::clientConfig(target));
  const std::string a = internal::addr(target);
  if (target.Jump) {
    Target jump = *target.Jump;
    if (!jump.HostKey) jump.HostKey = target.HostKey;
    jump.Progress = target.Progress;
    report(target, "jump", internal::addr(jump));
    auto via = Dial(jump);
    if (!via.ok()) return base::Wrap(via.error(), "jump host: {}", via.error());
    auto stream = (*via)->DialTcp(target.Address, target.Port);
    if (!stream.ok()) {
      (*via)->Close();
      return base::Wrap(stream.error(), "tunnel to {}: {}", a, stream.error());
    }
    report(target, "connect", a);
    int fd = stream->release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A connection through a jump host has no network address of its own.
    const std::string remote = "0.0.0.0:0";
    auto s = handshake(fd, target, cfg, a, remote);
    if (!s.ok()) {
      (*via)->Close();
      return base::Wrap(s.error(), "handshake with {}: {}", a, s.error());
    }
    auto client = startClient(std::move(*s), remote, std::move(*via), target.ServerAlive);
    if (!client.ok()) return base::Wrap(client.error(), "handshake with {}: {}", a, client.error());
    report(target, "auth", target.Username);
    return client;
  }
  report(target, "connect", a);
  auto conn = tcpConnect(target.Address, target.Port, kConnectTimeout);
  if (!conn.ok()) return base::Wrap(conn.error(), "dial {}: {}", a, conn.error());
  auto s = handshake(conn->first, target, cfg, a, conn->second);
  if (!s.ok()) return base::Wrap(s.error(), "dial {}: {}", a, s.error());
  auto client = startClient(std::move(*s), conn->second, nullptr, target.ServerAlive);
  if (!client.ok()) return base::Wrap(client.error(), "dial {}: {}", a, client.error());
  report(target, "auth", target.Username);
  return client;
}

}  // namespace cv::sshx
