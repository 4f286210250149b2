#include "tests/syncd/engines.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/process.h"

namespace cv::syncdtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPort = "5432";  // names the socket file only; there is no TCP listener

// The newest Debian PostgreSQL server's bin directory, or empty.
std::string postgresBin() {
  std::string best;
  int best_version = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(entry.path() / "bin/initdb") &&
        fs::exists(entry.path() / "bin/pg_ctl")) {
      best_version = version;
      best = entry.path() / "bin";
    }
  }
  return best;
}

base::Status runOk(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd) {
  testsupport::ProcessOptions opts;
  opts.cwd = cwd;
  auto r = testsupport::RunProcess(program, args, opts);
  if (!r.ok()) return r.error();
  if (r->exit_code != 0) {
    return base::Errorf("{} {} failed ({}): {}{}", program, args.empty() ? "" : args.back(),
                        r->exit_code, r->out, r->err);
  }
  return base::Ok();
}

// A throwaway PostgreSQL cluster for this test binary, started on first use: initdb and pg_ctl
// of Debian's package run as the postgres user, data and Unix socket in a fresh directory, no
// TCP listener. The postmaster is stopped by its PID, and the directory removed, when the
// binary exits. The system's own clusters are never touched.
class Cluster {
 public:
  static Cluster& Get() {
    static Cluster cluster;
    return cluster;
  }

  base::Result<std::string> NewDatabase() {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      auto st = start();
      if (!st.ok()) failure_ = st.error();
    }
    if (failure_) return *failure_;
    std::string name = "cv" + std::to_string(++databases_);
    CV_TRY(runOk(bin_ + "/createdb", {"-h", root_, "-p", kPort, "-U", "postgres", name}, root_));
    return "postgresql:///" + name + "?host=" + root_ + "&port=" + kPort + "&user=postgres";
  }

  ~Cluster() {
    if (pid_ > 0) {
      // Fast shutdown; the postmaster removes its pid file as its last act.
      kill(pid_, SIGINT);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (fs::exists(root_ + "/data/postmaster.pid") &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fs::exists(root_ + "/data/postmaster.pid")) kill(pid_, SIGKILL);
    }
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

 private:
  Cluster() = default;

  base::Status start() {
    if (geteuid() != 0) {
      return base::Errorf("the PostgreSQL tests run a throwaway cluster as the postgres user, "
                          "which needs root");
    }
    bin_ = postgresBin();
    if (bin_.empty()) {
      return base::Errorf("no PostgreSQL server under /usr/lib/postgresql (bash scripts/setup.sh "
                          "installs it)");
    }
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) return base::Errorf("no postgres user (bash scripts/setup.sh creates it)");
    std::string pattern = "/tmp/cv-pg-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return base::ErrnoError("mkdtemp", errno);
    root_ = pattern;
    if (chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return base::ErrnoError("chown " + root_, errno);
    }
    const std::string runuser = "/usr/sbin/runuser";
    CV_TRY(runOk(runuser,
                 {"-u", "postgres", "--", bin_ + "/initdb", "-D", root_ + "/data", "--auth=trust",
                  "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync"},
                 root_));
    // fsync off: the tests kill cv-syncd, never the database, and the cluster is thrown away.
    CV_TRY(runOk(runuser,
                 {"-u", "postgres", "--", bin_ + "/pg_ctl", "-D", root_ + "/data", "-l",
                  root_ + "/server.log", "-w", "-t", "60", "-o",
                  "-c listen_addresses='' -k " + root_ + " -p " + kPort + " -c fsync=off",
                  "start"},
                 root_));
    std::ifstream pidfile(root_ + "/data/postmaster.pid");
    if (!(pidfile >> pid_) || pid_ <= 0) {
      pid_ = 0;
      return base::Errorf("the cluster started but wrote no postmaster.pid");
    }
    return base::Ok();
  }

  std::mutex mu_;
  bool started_ = false;                 // guarded by mu_
  std::optional<base::Error> failure_;   // guarded by mu_
  int databases_ = 0;                    // guarded by mu_
  std::string bin_;
  std::string root_;
  pid_t pid_ = 0;
};

}  // namespace

std::vector<std::string> Engines() { return {"sqlite", "postgresql"}; }

base::Result<std::string> NewDatabase(const std::string& engine, const std::string& dir) {
  if (engine == "sqlite") return "sqlite:" + dir + "/syncd.db";
  if (engine == "postgresql") return Cluster::Get().NewDatabase();
  return base::Errorf("unknown engine {}", engine);
}

bool SkipUnavailable() {
  const char* v = std::getenv("CV_SKIP_POSTGRES");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace cv::syncdtest
