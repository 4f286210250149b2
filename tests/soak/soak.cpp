/*
 * Starts real writer processes on a scratch directory, sends SIGKILL to about half of them, then
 * reads the files back in this process to see what survived. For each kind, runKind prepares the
 * files with setUp, times three undisturbed runs, then repeats rounds of two starts, the kills,
 * two waits and a check. The link between the steps is acked_: a change enters it only when its
 * writer exits 0, and check compares it with what the files hold. Bad outcomes of a round are
 * counted in Figures, while setup, spawn and calibration errors end the run.
 */
#include "tests/soak/soak.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "atrest/key.h"
#include "base/file.h"
#include "crypto/random.h"
#include "secret/secret.h"
#include "store/store.h"
#include "vaultseal/seal.h"

extern char** environ;

namespace cv::soak {
namespace {

using Clock = std::chrono::steady_clock;

// The key file made by setUp, the environment given to the writers and the secret store opened in
// check must all use this same value.
constexpr const char* kPassphrase = "soak passphrase";
constexpr int kSecretWorkFactor = 10;  // what the secret writer writes with
constexpr size_t kMaxProblems = 5;

enum class Kind { kPlain, kSealed, kSecrets };

// One writer process: cv with arguments and an environment, the password (if any) on stdin.
struct Child {
  pid_t pid = -1;
  std::string change;  // what it adds: a host id, or a secret reference
  // Taken just before the spawn; the measured duration and the kill time both count from here.
  Clock::time_point started;
  bool killed = false;
};

// One object serves the kinds in turn. setUp resets the paths, counter, acknowledged set and key,
// but the random generator runs on from kind to kind. A seed therefore fixes which runs are picked
// for killing, while the moment also depends on the measured run time.
class Soak {
 public:
  explicit Soak(const Options& o) : o_(o), rng_(o.seed) {}

  base::Result<Figures> runKind(Kind kind) {
    Figures f;
    f.kind = kind == Kind::kPlain ? "plain vault" : kind == Kind::kSealed ? "sealed vault"
                                                                          : "secret store";
    CV_TRY(setUp(kind));
    // Calibration: how long an unkilled run takes, so kills land anywhere inside one.
    double total = 0;
    // These writers run one at a time. Their changes join acked_ as well, so the killed saves that
    // follow must not lose them.
    for (int i = 0; i < 3; ++i) {
      Child c = CV_TRY(start(kind));
      int status = waitFor(c);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return base::Errorf("{}: a calibration run failed ({})", f.kind, status);
      }
      acked_.insert(c.change);
      total += std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
    }
    f.mean_run_ms = total / 3;
    // With a mean of 50 ms the delays spread over 0 to 60 ms, so kills can land near or after the
    // end of a run as well as inside it.
    std::uniform_real_distribution<double> delay(0, f.mean_run_ms * 1.2);
    std::bernoulli_distribution kill(0.5);

    // Each round starts two writers: 24 saves give 12 rounds, and an odd 25 gives 13 rounds and 26
    // runs.
    for (int saves = 0; saves < o_.saves; saves += 2) {
      Child a = CV_TRY(start(kind));
      Child b = CV_TRY(start(kind));
      Child* both[] = {&a, &b};
      // Each writer is killed, or not, at a random moment of its run.
      std::vector<std::pair<double, Child*>> kills;
      for (Child* c : both) {
        if (kill(rng_)) kills.emplace_back(delay(rng_), c);
      }
      // The shorter delay goes first because the loop sleeps for one kill at a time.
      std::sort(kills.begin(), kills.end());
      // Neither child is reaped yet, so its pid cannot have passed to another process even if it
      // has already exited. A SIGKILL that comes too late changes nothing, and the run is judged
      // by its own exit status.
      for (auto& [ms, c] : kills) {
        std::this_thread::sleep_until(c->started + std::chrono::microseconds(int64_t(ms * 1000)));
        ::kill(c->pid, SIGKILL);
      }
      for (Child* c : both) {
        int status = waitFor(*c);
        f.runs++;
        // Goes by how the process ended, not by whether a kill was sent. A killed run stays out of
        // acked_: its change may be present or absent, and check accepts both.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
          f.killed++;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          f.acknowledged++;
          acked_.insert(c->change);
        } else {
          f.failed++;
          note(f, fmt::format("{} exited with status {}", c->change, status));
        }
      }
      // Both writers have been waited for, so nobody is writing while check reads.
      check(kind, f);
    }
    // A final save that nobody kills sweeps what killed ones left.
    Child last = CV_TRY(start(kind));
    // This run is added to neither runs nor acknowledged, which count the rounds alone.
    if (int status = waitFor(last); WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      acked_.insert(last.change);
    } else {
      f.failed++;
      note(f, fmt::format("the final save exited with status {}", status));
    }
    check(kind, f);
    if (int n = temporaries(); n > 0) {
      f.final_leftovers = n;
      note(f, fmt::format("{} temporaries left after the final save", n));
    }
    return f;
  }

 private:
  static void note(Figures& f, std::string what) {
    if (f.problems.size() < kMaxProblems) f.problems.push_back(std::move(what));
  }

  std::string kindDir(Kind kind) const {
    return base::JoinPath(o_.dir, kind == Kind::kPlain    ? "plain"
                                  : kind == Kind::kSealed ? "sealed"
                                                          : "secrets");
  }

  base::Status setUp(Kind kind) {
    dir_ = kindDir(kind);
    vault_ = base::JoinPath(dir_, "vault.yaml");
    secrets_ = base::JoinPath(dir_, "secrets.age");
    next_ = 0;
    acked_.clear();
    // The secret store kind follows the sealed one, and loadVault would still pick the sealed path
    // if the old key were left here.
    key_.reset();
    CV_TRY(base::MkdirAll(dir_, 0700));
    if (kind == Kind::kSealed) {
      // The cheapest key file cv accepts: the soak is about saves, not about Argon2.
      crypto::Bytes salt = CV_TRY(crypto::RandomBytes(16));
      auto key = std::make_shared<atrest::Key>(CV_TRY(
          atrest::Generate(store::KeyPath(vault_), kPassphrase, {atrest::kMinMemoryKiB, 1, 1, salt})));
      CV_TRY(vaultseal::Encrypt(vault_, key));
      key_ = key;
    }
    if (kind == Kind::kSecrets) {
      // Hosts with identities of their own, one per password the writers will store.
      store::Store st = CV_TRY(store::Load(vault_));
      // Each start uses up one host. For 24 saves that is 3 calibration runs, 24 in rounds and the
      // final one: 28 hosts, h0 to h27, of the 32 made here.
      for (int i = 0; i < o_.saves + 8; ++i) {
        const std::string id = fmt::format("h{}", i);
        st.Vault().Identities.push_back({.ID = "id_" + id, .Username = "u"});
        CV_TRY(st.AddHost({.ID = id, .Address = "10.0.0.1", .Identity = "id_" + id}));
      }
      CV_TRY(st.Save());
    }
    return base::Ok();
  }

  base::Result<Child> start(Kind kind) {
    Child c;
    // The number is never reused within a kind, so a missing change points to a single run.
    const int n = next_++;
    std::vector<std::string> args;
    std::string program = o_.cv;
    std::string input;
    if (kind == Kind::kSecrets) {
      program = o_.writer;
      args = {program, "passwd", fmt::format("h{}", n)};
      c.change = fmt::format("pw_id_h{}", n);
      input = fmt::format("password {}\n", n);
    } else {
      c.change = fmt::format("s{}", n);
      // Number 503 becomes 10.1.2.3.
      args = {program, "add", "--id", c.change, "--address", fmt::format("10.1.{}.{}", n / 250, n % 250),
              "--user", "u"};
    }
    // The child gets this list in place of the parent's environment, so the user's own HOME and
    // settings do not reach it.
    std::vector<std::string> env = {"HOME=" + o_.dir, "XDG_CONFIG_HOME=" + o_.dir,
                                    "CORVANE_VAULT=" + vault_, "CORVANE_SECRETS=" + secrets_,
                                    std::string("CORVANE_PASSPHRASE=") + kPassphrase,
                                    "PATH=/usr/bin:/bin"};
    if (const char* asan = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);

    int in[2];
    // Close-on-exec keeps the write end out of both writers; a copy held there would stop a reader
    // from seeing end of file. The dup2 onto descriptor 0 makes a copy without that flag, so stdin
    // survives the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string err_path = base::JoinPath(o_.dir, fmt::format("stderr-{}", c.change));
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // These pointers lead into args and env, which must stay unchanged until posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    c.started = Clock::now();
    int rc = posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      return base::ErrnoError("spawn " + program, rc);
    }
    // A killed child may not read it all; the pipe holds far more than one line.
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return c;
  }

  int waitFor(Child& c) {
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Error output of killed or failed runs stays in the scratch directory, named after the
    // change.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ::unlink(base::JoinPath(o_.dir, "stderr-" + c.change).c_str());
    }
    return status;
  }

  // Every file loads and holds every acknowledged change.
  void check(Kind kind, Figures& f) {
    // Counts rounds, not files: two temporaries at once add one.
    if (temporaries() > 0) f.leftovers++;
    base::Result<store::Store> st = loadVault();
    // Without a readable vault nothing can be compared; acked_ is left alone and the next check
    // tests it again.
    if (!st.ok()) {
      f.unloadable++;
      note(f, "vault: " + st.error().message());
      return;
    }
    std::set<std::string> present;
    // For this kind the vault above has to load too. Only the references are compared, not the
    // passwords behind them.
    if (kind == Kind::kSecrets) {
      secret::Store s(secrets_, [](bool) { return base::Result<std::string>(kPassphrase); });
      auto refs = s.Refs();
      if (!refs.ok()) {
        f.unloadable++;
        note(f, "secrets: " + refs.error().message());
        return;
      }
      present.insert(refs->begin(), refs->end());
    } else {
      for (const model::Host& h : std::as_const(*st).Vault().Hosts) present.insert(h.ID);
    }
    for (const std::string& change : acked_) {
      if (!present.contains(change)) {
        f.lost++;
        note(f, "acknowledged " + change + " is missing");
      }
    }
    // Acknowledged changes stay required in later rounds; only report each loss once.
    std::erase_if(acked_, [&](const std::string& c) { return !present.contains(c); });
  }

  base::Result<store::Store> loadVault() {
    if (key_ == nullptr) return store::Load(vault_);
    return store::LoadWith(vault_, std::make_shared<vaultseal::KeySealer>(key_));
  }

  // Temporaries of the vault's and the secret store's atomic writes now in the directory.
  int temporaries() const {
    // vault.yaml and secrets.age do not begin with a dot, so the finished files are not counted.
    int n = 0;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.starts_with(".vault") || name.starts_with(".secrets-")) n++;
      }
      ::closedir(d);
    }
    return n;
  }

  Options o_;
  std::mt19937 rng_;
  std::string dir_, vault_, secrets_;
  int next_ = 0;
  std::set<std::string> acked_;
  std::shared_ptr<const atrest::Key> key_;
};

}  // namespace

base::Result<std::vector<Figures>> Run(const Options& options) {
  Soak soak(options);
  std::vector<Figures> all;
  for (Kind kind : {Kind::kPlain, Kind::kSealed, Kind::kSecrets}) {
    all.push_back(CV_TRY(soak.runKind(kind)));
  }
  return all;
}

std::string Describe(const Figures& f) {
  // Fixed widths line the kinds up: the longest name, "secret store", has 12 characters in a field
  // of 13.
  std::string line = fmt::format(
      "{:<13} runs {:5}  killed {:5}  acknowledged {:5}  failed {:3}  lost {:3}  unloadable {:3}  "
      "rounds leaving a temporary {:4}  temporaries after the last save {}  (unkilled run "
      "{:.0f} ms)",
      f.kind, f.runs, f.killed, f.acknowledged, f.failed, f.lost, f.unloadable, f.leftovers,
      f.final_leftovers, f.mean_run_ms);
  for (const std::string& p : f.problems) line += "\n    " + p;
  return line;
}

}  // namespace cv::soak
