// cv-syncd: the sync server. One process serves the API over HTTP(S) from a thread pool and
// keeps its data in SQLite (one file, the default) or PostgreSQL (several processes on one
// database). SIGTERM and SIGINT stop accepting, let the requests in flight finish, and exit.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "flags/flags.h"
#include "syncd/http.h"
#include "syncd/service.h"
#include "syncd/storage.h"

namespace {

using cv::base::Errorf;
using cv::base::Result;

// $XDG_DATA_HOME/corvane/syncd.db, else ~/.local/share/corvane/syncd.db; directories 0700.
Result<std::string> defaultDatabase() {
  std::string base;
  // Only an absolute XDG_DATA_HOME counts; an empty or relative one falls through to HOME.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = std::string(h) + "/.local/share";
  } else {
    return Errorf("neither XDG_DATA_HOME nor HOME is set; give --db");
  }
  std::string dir = base + "/corvane";
  // The parent comes first because mkdir makes one level at a time. EEXIST is the normal case
  // after the first start, and a directory that already exists keeps its mode.
  for (const std::string& d : {base, dir}) {
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      return cv::base::ErrnoError("mkdir " + d, errno);
    }
  }
  return "sqlite:" + dir + "/syncd.db";
}

struct Listen {
  std::string host;
  int port = 0;
};

Result<Listen> parseListen(const std::string& addr) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080". The brackets
  // are then stripped, since IsLoopback compares against the bare "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("--listen must be HOST:PORT");
  Listen l;
  l.host = addr.substr(0, colon);
  if (l.host.size() >= 2 && l.host.front() == '[' && l.host.back() == ']') {
    l.host = l.host.substr(1, l.host.size() - 2);
  }
  auto port = cv::flags::ParseInt(addr.substr(colon + 1));
  // Port 0 passes, because HttpServer then picks a free port; an empty host, as in ":8080", does
  // not. The ok() test must stay ahead of the reads of *port.
  if (l.host.empty() || !port.ok() || *port < 0 || *port > 65535) {
    return Errorf("--listen must be HOST:PORT");
  }
  l.port = static_cast<int>(*port);
  return l;
}

Result<int> run(const std::vector<std::string>& args) {
  cv::flags::FlagSet fs("cv-syncd", &std::cerr);
  auto* listen = fs.String("listen", "127.0.0.1:8080", "`address` to serve on, HOST:PORT");
  auto* db = fs.String("db", "", "`database`: sqlite:PATH or postgresql://... (default: "
                                 "sqlite:$XDG_DATA_HOME/corvane/syncd.db)");
  auto* cert = fs.String("tls-cert", "", "certificate chain `file` (PEM); serves HTTPS");
  auto* key = fs.String("tls-key", "", "private key `file` (PEM) of the certificate");
  auto* threads = fs.Int("threads", 64, "request threads; each open connection holds one");
  auto* ttl = fs.Duration("access-ttl", std::chrono::hours(1), "lifetime of an access token");
  auto* per_addr = fs.Int("limit-address", 60,
                          "sign-in requests per minute per client address (0: no limit)");
  auto* per_email = fs.Int("limit-email", 10, "sign-in requests per minute per e-mail (0: no limit)");
  CV_TRY(fs.Parse(args));
  if (!fs.Args().empty()) return Errorf("unexpected argument {}", fs.Args().front());
  // Both are set or both are empty from here on, so the later tests look at the certificate alone.
  if (cert->empty() != key->empty()) return Errorf("--tls-cert and --tls-key go together");
  auto where = CV_TRY(parseListen(*listen));
  // The test goes by the text of the host: a name other than "localhost" is refused without TLS
  // even if it resolves to 127.0.0.1.
  if (cert->empty() && !cv::syncd::IsLoopback(where.host)) {
    return Errorf("plain HTTP is allowed only on a loopback address; give --tls-cert and "
                  "--tls-key");
  }
  if (*threads < 1 || *threads > 4096) return Errorf("--threads must be 1 to 4096");
  // defaultDatabase creates directories, so it runs only after every flag check has passed.
  std::string url = db->empty() ? CV_TRY(defaultDatabase()) : *db;

  // Signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t set;
  // The mask must be set before any thread starts. A thread with SIGTERM unblocked could receive
  // it, and the default action would end the process with requests in flight.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto storage = CV_TRY(cv::syncd::OpenStorage(url));
  cv::syncd::Options opts;
  opts.access_ttl = std::chrono::duration_cast<std::chrono::seconds>(*ttl);
  opts.limit_per_address = static_cast<double>(*per_addr);
  opts.limit_per_email = static_cast<double>(*per_email);
  cv::syncd::Service service(*storage, opts);
  CV_TRY(service.Init());
  cv::syncd::HttpConfig hc;
  hc.host = where.host;
  hc.port = where.port;
  hc.tls_cert = *cert;
  hc.tls_key = *key;
  hc.threads = static_cast<int>(*threads);
  // The server keeps a reference to service, so it is declared later and destroyed first.
  auto server = CV_TRY(cv::syncd::HttpServer::Start(service, hc));
  // Port() is printed rather than where.port, which is 0 when a free port was asked for.
  std::fprintf(stderr, "cv-syncd: listening on %s://%s:%d\n", cert->empty() ? "http" : "https",
               where.host.find(':') != std::string::npos ? ("[" + where.host + "]").c_str()
                                                          : where.host.c_str(),
               server->Port());

  // The signal thread also drops expired tokens every ten minutes.
  std::thread waiter([&] {
    for (;;) {
      timespec every{600, 0};
      // A timeout returns -1 and leads to the cleanup. A signal that arrives during the cleanup
      // stays pending, being blocked, and the next call takes it at once.
      int sig = sigtimedwait(&set, nullptr, &every);
      if (sig == SIGINT || sig == SIGTERM) break;
      (void)storage->DeleteExpiredTokens(std::time(nullptr));
    }
    server->Stop();
  });
  server->Run();
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if Run ended by itself
  // The waiter uses this function's locals by reference, so it must end before they go.
  waiter.join();
  std::fprintf(stderr, "cv-syncd: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto rc = run(args);
  if (!rc.ok()) {
    // Asking for help exits with 2 and no error line; other failures print their message and exit
    // with 1.
    if (cv::base::Is(rc.error(), cv::flags::ErrHelp)) return 2;
    std::fprintf(stderr, "cv-syncd: %s\n", rc.error().message().c_str());
    return 1;
  }
  return *rc;
}
