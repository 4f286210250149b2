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
#include "base/strings.h"
#include "sshx/client_internal.h"
#include "sshx/dial_internal.h"
#include "sshx/loop.h"

namespace cv::sshx {

using base::Errorf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(15);
// How long the server may take over each stage of the SSH exchange (banner and key exchange;
// authentication) when the caller's context sets no earlier deadline. libssh's own default is
// 10 s per blocking call, unstated and unnamed in its errors; OpenSSH waits forever. A stated
// bound that names the stage and the peer is kinder than either.
constexpr auto kStageLimit = std::chrono::seconds(30);

// The earlier of `limit` from now and the context's deadline.
Clock::time_point stageDeadline(const base::Context& ctx, Clock::duration limit) {
  Clock::time_point d = Clock::now() + limit;
  if (auto cd = ctx.Deadline(); cd && *cd < d) d = *cd;
  return d;
}

// Waits until `fd` is ready for `events`, the context is done or `deadline` passes. The errors
// name what was waited for (`what`, e.g. "ssh handshake with 10.0.0.1:22").
Status waitFd(int fd, short events, const base::Context& ctx, Clock::time_point deadline,
              const std::string& what, Clock::duration limit) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Wrap(*err, "{}: {}", what, *err);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (auto err = ctx.Err()) return base::Wrap(*err, "{}: {}", what, *err);
      return base::Wrap(base::ErrDeadlineExceeded, "{}: no answer within {} s", what,
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    pollfd p[2] = {{fd, events, 0}, {ctx.WakeFd(), POLLIN, 0}};
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    if (n > 0 && p[0].revents != 0) return Ok();
  }
}

// Waits until libssh can make progress with the session's socket.
Status waitSession(ssh_session s, const base::Context& ctx, Clock::time_point deadline,
                   const std::string& what) {
  short events = POLLIN;
  if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
  return waitFd(ssh_get_fd(s), events, ctx, deadline, what, kStageLimit);
}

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
                                               std::chrono::milliseconds timeout,
                                               const base::Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Errorf("dial tcp: lookup {}: {}", host, ::gai_strerror(rc));
  }
  const auto deadline = stageDeadline(ctx, timeout);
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
      Status ready = waitFd(fd, POLLOUT, ctx, deadline, "dial tcp " + text, timeout);
      if (!ready.ok()) {
        ::close(fd);
        ::freeaddrinfo(res);
        if (base::Is(ready.error(), base::ErrDeadlineExceeded) && !ctx.Done()) {
          return base::Wrap(ready.error(), "dial tcp {}: i/o timeout", text);
        }
        return ready.error();
      }
      socklen_t len = sizeof err;
      err = 0;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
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

// Repeats a non-blocking libssh authentication call until it has an answer.
template <typename Call>
Status untilAnswered(ssh_session s, const base::Context& ctx, Clock::time_point deadline,
                     const std::string& what, Call call, int* rc) {
  for (;;) {
    *rc = call();
    if (*rc != SSH_AUTH_AGAIN) return Ok();
    CV_TRY(waitSession(s, ctx, deadline, what));
  }
}

Status kbdint(ssh_session s, const std::string& password, int* rc, const base::Context& ctx,
              Clock::time_point deadline, const std::string& what) {
  auto ask = [s] { return ssh_userauth_kbdint(s, nullptr, nullptr); };
  CV_TRY(untilAnswered(s, ctx, deadline, what, ask, rc));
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
    CV_TRY(untilAnswered(s, ctx, deadline, what, ask, rc));
  }
  return Ok();
}

Status authenticate(ssh_session s, const internal::ClientConfig& cfg, const base::Context& ctx,
                    const std::string& remote) {
  const std::string what = "ssh authentication with " + remote;
  const Clock::time_point deadline = stageDeadline(ctx, kStageLimit);
  int rc = 0;
  CV_TRY(untilAnswered(s, ctx, deadline, what, [s] { return ssh_userauth_none(s, nullptr); },
                       &rc));
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return internal::sessionError(s, what);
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
        CV_TRY(untilAnswered(
            s, ctx, deadline, what,
            [&] { return ssh_userauth_publickey(s, nullptr, m.key.get()); }, &rc));
        break;
      case internal::AuthMethod::kAgent:
        // libssh owns the socket from here on and closes it with the session.
        if (m.agent_fd->valid() && ssh_set_agent_socket(s, m.agent_fd->get()) == SSH_OK) {
          (void)m.agent_fd->release();
        }
        CV_TRY(untilAnswered(s, ctx, deadline, what,
                             [&] { return ssh_userauth_agent(s, nullptr); }, &rc));
        break;
      case internal::AuthMethod::kPassword:
        CV_TRY(untilAnswered(
            s, ctx, deadline, what,
            [&] { return ssh_userauth_password(s, nullptr, m.password.c_str()); }, &rc));
        break;
      case internal::AuthMethod::kKeyboardInteractive:
        CV_TRY(kbdint(s, m.password, &rc, ctx, deadline, what));
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return internal::sessionError(s, what + " (" + kNames[m.kind] + ")");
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
                             const std::string& host, const std::string& remote,
                             const base::Context& ctx) {
  SessionPtr s(ssh_new());
  if (!s) {
    ::close(fd);
    return Errorf("ssh_new failed");
  }
  int zero = 0, one = 1;
  int port = t.Port;
  if (ssh_options_set(s.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
    ::close(fd);
    return Errorf("hand the socket to libssh: {}", ssh_get_error(s.get()));
  }
  // The user's ~/.ssh/config must not change our checks (StrictHostKeyChecking, ProxyJump...).
  ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &zero);
  ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &one);
  ssh_options_set(s.get(), SSH_OPTIONS_HOST, t.Address.c_str());
  ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port);
  if (!cfg.user.empty()) ssh_options_set(s.get(), SSH_OPTIONS_USER, cfg.user.c_str());
  // libssh reads known_hosts files to choose which host key type to ask for. Left to itself it
  // reads the passwd entry's ~/.ssh/known_hosts (not $HOME's) and /etc/ssh/ssh_known_hosts, and
  // would ask a host we know by its ECDSA key for ed25519. It must see the file we check.
  if (!cfg.known_hosts.empty()) {
    ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, cfg.known_hosts.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  }
  // Non-blocking, so that every wait below is ours: bounded and cancellable.
  ssh_set_blocking(s.get(), 0);
  const std::string what = "ssh handshake with " + (remote == "0.0.0.0:0" ? host : remote);
  const Clock::time_point deadline = stageDeadline(ctx, kStageLimit);
  for (;;) {
    int rc = ssh_connect(s.get());
    if (rc == SSH_OK) break;
    // Not sessionError: the session was never up, so every failure here ends it.
    if (rc != SSH_AGAIN) return Errorf("{}: {}", what, ssh_get_error(s.get()));
    CV_TRY(waitSession(s.get(), ctx, deadline, what));
  }
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s.get(), &raw) != SSH_OK) {
    return Errorf("no host key: {}", ssh_get_error(s.get()));
  }
  internal::KeyPtr key(raw);
  CV_TRY(cfg.check(host, remote, internal::publicKey(key.get())));
  CV_TRY(authenticate(s.get(), cfg, ctx, remote == "0.0.0.0:0" ? host : remote));
  return s;
}

Result<std::unique_ptr<Client>> startClient(SessionPtr s, const std::string& remote,
                                            std::unique_ptr<Client> via, KeepAlive keepalive) {
  return internal::startClient(s.release(), remote, std::move(via), keepalive);
}

}  // namespace

namespace internal {

std::string addr(const Target& t) { return base::JoinHostPort(t.Address, t.Port); }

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

Result<std::shared_ptr<base::Fd>> dialAgent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr || *path == '\0') return Errorf("no ssh agent");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof sa.sun_path) return Errorf("dial unix {}: path too long", path);
  std::strcpy(sa.sun_path, path);
  auto fd = std::make_shared<base::Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd->valid()) return base::ErrnoError("socket", errno);
  if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Errorf("dial unix {}: connect: {}", path, std::strerror(errno));
  }
  return fd;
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
  cfg.known_hosts = CV_TRY(knownHostsPath());
  cfg.user = t.Username;
  ProgressFunc progress = t.Progress;
  cfg.check = [progress, verifier](const std::string& host, const std::string& remote,
                                   const PublicKey& key) -> Status {
    if (progress) progress("verify", key.fingerprint);
    return verifier(host, remote, key);
  };
  return cfg;
}

}  // namespace internal

Result<std::unique_ptr<Client>> Dial(const Target& target, const base::Context& ctx) {
  using internal::report;
  internal::ClientConfig cfg = CV_TRY(internal::clientConfig(target));
  const std::string a = internal::addr(target);
  if (target.Jump) {
    Target jump = *target.Jump;
    if (!jump.HostKey) jump.HostKey = target.HostKey;
    jump.Progress = target.Progress;
    report(target, "jump", internal::addr(jump));
    auto via = Dial(jump, ctx);
    if (!via.ok()) return base::Wrap(via.error(), "jump host: {}", via.error());
    auto stream = (*via)->DialTcp(target.Address, target.Port, ctx);
    if (!stream.ok()) {
      (*via)->Close();
      return base::Wrap(stream.error(), "tunnel to {}: {}", a, stream.error());
    }
    report(target, "connect", a);
    int fd = stream->release();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A connection through a jump host has no network address of its own.
    const std::string remote = "0.0.0.0:0";
    auto s = handshake(fd, target, cfg, a, remote, ctx);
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
  auto conn = tcpConnect(target.Address, target.Port, kConnectTimeout, ctx);
  if (!conn.ok()) return base::Wrap(conn.error(), "dial {}: {}", a, conn.error());
  auto s = handshake(conn->first, target, cfg, a, conn->second, ctx);
  if (!s.ok()) return base::Wrap(s.error(), "dial {}: {}", a, s.error());
  auto client = startClient(std::move(*s), conn->second, nullptr, target.ServerAlive);
  if (!client.ok()) return base::Wrap(client.error(), "dial {}: {}", a, client.error());
  report(target, "auth", target.Username);
  return client;
}

}  // namespace cv::sshx
