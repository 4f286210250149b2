/*
 * Keeps the vault's list of port forwards (`cv tunnel ls`, `add`, `rm`) and runs them in the
 * foreground with `up`. For `up`, each selected tunnel gets a dialer from tunnelDialer and a spec
 * from specFor, and a tunnel::Manager starts them. The command then waits in Signals until SIGINT
 * or SIGTERM arrives. With --watch, a connection that ends writes to an eventfd, which wakes the
 * same wait, and watchTick takes the tunnel down and dials it again with a growing delay.
 */
#include "cli/tunnel.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/fd.h"
#include "base/strings.h"
#include "cli/access.h"
#include "cli/connect.h"
#include "cli/json.h"
#include "cli/table.h"
#include "sshx/dial.h"
#include "store/store.h"
#include "tunnel/ssh_transport.h"

namespace cv::cli {

using base::Errorf;
using base::Status;

// Returns a function that resolves the host and opens a new SSH connection on each call, which is
// what lets --watch reuse it for a redial. It holds `ctx` by reference, so the context must
// outlive it; the reference and on_end are copied.
tunnel::Dialer tunnelDialer(Context& ctx, const std::string& reference,
                            std::function<void()> on_end) {
  return [&ctx, reference, on_end]() -> base::Result<tunnel::Dialed> {
    HostTarget ht = CV_TRY(targetFor(ctx, reference));
    std::shared_ptr<sshx::Client> client = CV_TRY(sshx::Dial(ht.target));
    // The connection says why it ended (server gone, keepalive unanswered) as it ends.
    struct Ended {
      std::mutex mu;
      std::optional<base::Error> why;
    };
    // Shared by the close callback and by `ended` below, so it stays alive for whichever of them
    // lasts longer. The mutex lets them run on different threads.
    auto ended = std::make_shared<Ended>();
    client->OnClosed([ended, on_end](const base::Error& why) {
      {
        std::lock_guard lock(ended->mu);
        ended->why = why;
      }
      // Called after the reason is stored and the lock released: a loop woken by it can read the
      // reason at once and does not wait on this callback.
      if (on_end) on_end();
    });
    // The closer holds a share of the client, so the connection object exists for as long as
    // someone may still close it.
    return tunnel::Dialed{.transport = tunnel::sshTransport(client),
                          .closer = [client]() -> Status {
                            client->Close();
                            return base::Ok();
                          },
                          .ended = [ended]() -> std::optional<base::Error> {
                            std::lock_guard lock(ended->mu);
                            return ended->why;
                          }};
  };
}

// The one conversion from the stored tunnel to a running one. Listing, adding and starting all use
// it, so the description shown matches what is forwarded.
tunnel::Spec specFor(const model::Tunnel& t) {
  return tunnel::Spec{.Kind = t.Kind,
                      .LocalPort = static_cast<int>(t.LocalPort),
                      .RemoteHost = t.RemoteHost,
                      .RemotePort = static_cast<int>(t.RemotePort)};
}

// Splits at the last colon, so a host may contain colons itself: "::1:5432" gives "::1" and 5432.
// Brackets around a host are kept.
base::Result<std::pair<std::string, int>> splitHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  // Refuses text without a colon, with nothing before it or with nothing after it.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return Errorf("expected host:port");
  }
  int64_t port = 0;
  size_t i = colon + 1;
  // The limit on `port` ends the loop before the number can overflow: 99999999 stops at 99999,
  // which the range check then refuses.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535; ++i) {
    port = port * 10 + (text[i] - '0');
  }
  if (i == colon + 1 || port < 1 || port > 65535) return Errorf("bad port");
  return std::pair{text.substr(0, colon), static_cast<int>(port)};
}

namespace {

// Empty and zero fields are left out, so a dynamic tunnel without a remote side has no remote_host
// or remote_port key.
Json tunnelJSON(const model::Tunnel& t) {
  Json j;
  j["id"] = t.ID;
  if (!t.Name.empty()) j["name"] = t.Name;
  j["host"] = t.Host;
  j["kind"] = t.Kind;
  j["local_port"] = t.LocalPort;
  if (!t.RemoteHost.empty()) j["remote_host"] = t.RemoteHost;
  if (t.RemotePort != 0) j["remote_port"] = t.RemotePort;
  j["describe"] = specFor(t).Describe();
  return j;
}

Status runLs(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "tunnel ls");
  bool* json = fs.Bool("json", false, "print JSON instead of a table");
  CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStore(ctx));
  const auto& tunnels = std::as_const(st).Vault().Tunnels;
  // Comes before the check for an empty list, so a script gets a JSON array even when there are no
  // tunnels, and not the hint meant for people.
  if (*json) {
    Json list = Json::array();
    for (const auto& t : tunnels) list.push_back(tunnelJSON(t));
    return writeJSON(*ctx.Stdout, list);
  }
  if (tunnels.empty()) {
    *ctx.Stdout << "No tunnels yet. Add one:\n\n"
                   "  cv tunnel add --id pg --host db1 --local 5433 --remote localhost:5432\n";
    return base::Ok();
  }
  Table table;
  table.Write("ID\tNAME\tHOST\tKIND\tFORWARD\n");
  for (const auto& t : tunnels) {
    table.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", t.ID, t.Name, t.Host, t.Kind,
                            specFor(t).Describe()));
  }
  table.Flush(*ctx.Stdout);
  return base::Ok();
}

// Builds the whole tunnel and checks it before the vault's list is touched, so a refused command
// saves nothing.
Status runAdd(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "tunnel add");
  std::string* id = fs.String("id", "", "unique id (required)");
  std::string* name = fs.String("name", "", "display name");
  std::string* host = fs.String("host", "", "host to forward through (required)");
  std::string* kind = fs.String("kind", "local", "local, remote or dynamic");
  int64_t* local = fs.Int("local", 0, "local port (required)");
  std::string* remote = fs.String("remote", "", "host:port on the far side (local and remote kinds)");
  CV_TRY(parse(fs, args));
  // 0 is the flag's default and so stands for "not given".
  if (id->empty() || host->empty() || *local == 0) {
    return Errorf("--id, --host and --local are required");
  }
  store::Store st = CV_TRY(openStoreForChange(ctx));
  // Called only for its error: a tunnel has to name a host that the vault knows.
  CV_TRY(st.Host(*host));

  model::Tunnel t;
  t.ID = *id;
  t.Name = *name;
  t.Host = *host;
  t.Kind = *kind;
  // Lowered so that "Local" matches the constants below. tolower needs an unsigned char value,
  // since a negative one is undefined.
  std::transform(t.Kind.begin(), t.Kind.end(), t.Kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.LocalPort = *local;
  // Local and remote forwards need a far side. A dynamic one has none, so --remote is not looked
  // at for it.
  if (t.Kind == tunnel::kLocal || t.Kind == tunnel::kRemote) {
    auto hp = splitHostPort(*remote);
    if (!hp.ok()) return Errorf("--remote must be host:port for a {} tunnel", t.Kind);
    t.RemoteHost = hp->first;
    t.RemotePort = hp->second;
  } else if (t.Kind != tunnel::kDynamic) {
    return Errorf("--kind must be local, remote or dynamic");
  }
  auto& tunnels = st.Vault().Tunnels;
  // Ids must be unique, because `rm` removes the first match and the manager addresses running
  // tunnels by id.
  if (std::any_of(tunnels.begin(), tunnels.end(), [&](const auto& x) { return x.ID == t.ID; })) {
    return Wrap(store::ErrAlreadyExists, "tunnel {}: {}", base::Quote(t.ID),
                store::ErrAlreadyExists);
  }
  // Pushes a copy, which leaves `t` usable for the message below.
  tunnels.push_back(t);
  CV_TRY(st.Save());
  afterSave(ctx, st);
  *ctx.Stdout << fmt::format("Added tunnel {}: {} via {}\n", t.ID, specFor(t).Describe(), t.Host);
  return base::Ok();
}

Status runRm(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "tunnel rm");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return Errorf("usage: cv tunnel rm <id>");
  store::Store st = CV_TRY(openStoreForChange(ctx));
  auto& tunnels = st.Vault().Tunnels;
  auto it = std::find_if(tunnels.begin(), tunnels.end(),
                         [&](const auto& t) { return t.ID == pos[0]; });
  // Tested before erase, which must not be given the end iterator.
  if (it == tunnels.end()) {
    return Wrap(store::ErrNotFound, "tunnel {}: {}", base::Quote(pos[0]), store::ErrNotFound);
  }
  tunnels.erase(it);
  CV_TRY(st.Save());
  *ctx.Stdout << "Removed tunnel " << pos[0] << "\n";
  return base::Ok();
}

// SIGINT and SIGTERM are blocked for the whole of `tunnel up` (before any thread is started, so
// every thread inherits the mask) and taken synchronously through a signalfd, which can be
// waited for together with other events.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A signalfd only delivers signals that are blocked; unblocked, Ctrl+C would end the process
    // before the tunnels are stopped. The previous mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = base::Fd(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  // The descriptor is closed first, then the caller's mask returns. A signal still pending at that
  // point is delivered in the ordinary way.
  ~Signals() {
    fd_.reset();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  enum class Event { Signal, Woken, Timeout };
  /// Waits up to `wait` for a signal, or for `wake` (an eventfd, or -1) to be readable; a wake-up
  /// is consumed.
  Event Wait(std::chrono::milliseconds wait, int wake = -1) {
    if (!fd_.valid()) {
      // No signalfd (out of descriptors): sigtimedwait still catches the signals.
      timespec ts{static_cast<time_t>(wait.count() / 1000),
                  static_cast<long>(wait.count() % 1000) * 1000000L};
      // This path cannot watch `wake`, so a connection that ended is noticed when the wait runs
      // out. An interrupted wait also counts as a timeout.
      return sigtimedwait(&set_, nullptr, &ts) > 0 ? Event::Signal : Event::Timeout;
    }
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    // Leaves the second entry out when there is no wake descriptor.
    int n = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    // An error such as an interrupted poll is reported as a timeout; the callers loop and simply
    // wait again.
    if (n <= 0) return Event::Timeout;
    // Looked at before the wake-up, so a stop request wins when both are ready.
    if ((p[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return Event::Signal;
      }
    }
    if (wake >= 0 && (p[1].revents & POLLIN) != 0) {
      // Reading sets the eventfd's counter back to zero, so several connections that ended
      // together cause one wake-up. None is missed, because the loop then checks every watched
      // tunnel.
      uint64_t v;
      (void)!::read(wake, &v, sizeof v);
      return Event::Woken;
    }
    return Event::Timeout;
  }

 private:
  sigset_t set_{}, old_{};
  base::Fd fd_;
};

// `--watch`: a tunnel whose SSH connection ended is dialled again with backoff.
struct Watched {
  // Points into the vault of the store in runUp, which must not change while the loop runs.
  const model::Tunnel* t;
  std::function<void()> on_end;  // wakes the watch loop when the connection ends
  bool up = true;
  // `since` is when the tunnel last came up, `next` the earliest time for another dial while it is
  // down.
  std::chrono::steady_clock::time_point since, next;
  std::chrono::seconds backoff{1};
};

// One step for one tunnel. If it is up, it either stays so or is stopped and given a retry time;
// if it is down, it is dialled once that time has come.
void watchTick(Context& ctx, tunnel::Manager& m, Watched& w) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  if (w.up) {
    // Both are asked before Stop, while the manager still has the tunnel and its reason.
    tunnel::TunnelStatus st = m.Status(w.t->ID);
    std::optional<base::Error> ended = m.ConnectionEnded(w.t->ID);
    if (st.running && !ended) {
      // The delay is reset after a full minute up and not on reconnecting, so a connection that
      // keeps dropping after a few seconds does not go back to one-second retries.
      if (now - w.since >= minutes(1)) w.backoff = seconds(1);
      return;
    }
    // A remote listener fails because its connection ended: the connection's reason says more.
    std::string why = ended ? ended->message() : st.err ? st.err->message() : "connection closed";
    *ctx.Stderr << fmt::format("○ {} down: {}\n", w.t->ID, why) << std::flush;
    (void)m.Stop(w.t->ID);
    w.up = false;
    w.next = now + w.backoff;
    return;
  }
  if (now < w.next) return;
  // The manager is given a new dialer, which looks the host up again and carries the same wake-up
  // for the next end.
  if (m.Start(w.t->ID, tunnelDialer(ctx, w.t->Host, w.on_end), specFor(*w.t)).ok()) {
    *ctx.Stderr << fmt::format("● {} up again\n", w.t->ID) << std::flush;
    w.up = true;
    w.since = now;
    return;
  }
  // Doubles after each failed dial: the waits are 1, 2, 4, 8, 16 and then 30 seconds. They count
  // from the start of the attempt, since `now` was read before dialling.
  w.backoff = std::min(w.backoff * 2, std::chrono::seconds(30));
  w.next = now + w.backoff;
}

Status runUp(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "tunnel up");
  bool* all = fs.Bool("all", false, "bring up every tunnel in the vault");
  bool* watch = fs.Bool("watch", false, "dial again when a tunnel's connection ends");
  std::vector<std::string> ids = CV_TRY(parse(fs, args));
  if (ids.empty() && !*all) return Errorf("usage: cv tunnel up <id>... | --all");
  store::Store st = CV_TRY(openStore(ctx));
  // A set, so an id given twice still selects its tunnel once.
  std::set<std::string> wanted(ids.begin(), ids.end());
  // These pointers stay valid because the store is only read for the rest of the function.
  std::vector<const model::Tunnel*> selected;
  for (const auto& t : std::as_const(st).Vault().Tunnels) {
    if (*all || wanted.contains(t.ID)) selected.push_back(&t);
  }
  if (selected.empty()) return Errorf("no matching tunnels");

  // Has to come before the manager: its threads inherit the mask, and the mask is restored only
  // after the manager is destroyed.
  Signals signals;
  // With --watch, a connection that ends wakes the loop below at once, instead of it looking at
  // every tunnel several times a second.
  base::Fd wake;
  std::function<void()> on_end;
  if (*watch) {
    // Non-blocking, so a callback can never hang on the write and Wait can never hang on the read.
    wake = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return Errorf("tunnel up: eventfd: {}", std::strerror(errno));
    // Captures the bare descriptor number. `wake` is declared before the manager and so closes
    // after it, which keeps the number valid while connections are being shut down.
    on_end = [fd = wake.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    };
  }
  tunnel::Manager m;  // stops everything on every way out
  for (const auto* t : selected) {
    // One tunnel that fails to start ends the command, and the manager stops those already
    // running. Retrying applies only to tunnels that came up once.
    Status started = m.Start(t->ID, tunnelDialer(ctx, t->Host, on_end), specFor(*t));
    if (!started.ok()) return Wrap(started.error(), "{}: {}", t->ID, started.error());
    *ctx.Stdout << fmt::format("● {:<12} {}  via {}\n", t->ID, specFor(*t).Describe(), t->Host);
  }
  *ctx.Stdout << "\nForwarding. Press Ctrl+C to stop.\n" << std::flush;
  if (*watch) {
    std::vector<Watched> watched;
    auto now = std::chrono::steady_clock::now();
    for (const auto* t : selected) {
      watched.push_back(Watched{.t = t, .on_end = on_end, .since = now, .next = now});
    }
    for (;;) {
      // Woken by a connection ending; otherwise at the next retry that is due, and every few
      // seconds for what ends without its connection (a listener failing by itself) and for
      // the backoff's reset after a minute up.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The earliest retry shortens the wait: one due in 2 seconds gives a wait of 2 seconds
      // instead of 5.
      for (const auto& w : watched) {
        if (!w.up) until = std::min(until, w.next);
      }
      // Rounded up, because rounding down would turn the last fraction of a millisecond into waits
      // of 0 and make the loop spin until the retry is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until -
                                                               std::chrono::steady_clock::now());
      // A retry time already past would give a negative number, which poll takes as "wait for
      // ever"; 0 makes it return at once.
      if (signals.Wait(std::max(left, std::chrono::milliseconds(0)), wake.get()) ==
          Signals::Event::Signal) {
        break;
      }
      // Runs after a wake-up and after a timeout alike, and checks each tunnel, since the wake-up
      // does not say which one ended.
      for (auto& w : watched) watchTick(ctx, m, w);
    }
  } else {
    // Without --watch there is nothing else to wait for; a timeout just starts the next hour.
    while (signals.Wait(std::chrono::seconds(3600)) != Signals::Event::Signal) {
    }
  }
  *ctx.Stdout << "\nStopping.\n" << std::flush;
  m.StopAll();
  return base::Ok();
}

// Unlike `cv sync`, it has no default subcommand, so a bare `cv tunnel` is a usage error.
Status runTunnel(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return Errorf("usage: cv tunnel <ls|add|rm|up> [arguments]");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "ls") return runLs(ctx, rest);
  if (args[0] == "add") return runAdd(ctx, rest);
  if (args[0] == "rm") return runRm(ctx, rest);
  if (args[0] == "up") return runUp(ctx, rest);
  return Errorf("unknown subcommand {}; try ls, add, rm or up", base::Quote(args[0]));
}

}  // namespace

void registerTunnelCommand(Commands& table) {
  registerCommand(table, "tunnel", "port forwarding (ls, add, rm, up)", runTunnel);
}

}  // namespace cv::cli
