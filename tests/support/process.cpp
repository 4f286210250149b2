/*
 * Starts a child with its standard streams redirected, collects what it prints and reports how it
 * ended; temporary directories and a sandbox for cv are built on top. RunProcess prepares pipes,
 * arguments and environment before fork, and the child then goes straight to exec. The parent
 * serves the pipes from a single poll loop until both outputs end or the deadline passes, and
 * reaps the child last. CvSandbox::Run takes the same path, adding its own environment overrides
 * and working directory.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"

extern char** environ;

namespace cv::testsupport {

namespace {

// Owns one fd; closing twice is harmless.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    // The -1 also serves as the "closed" mark that the loop in RunProcess tests and that poll
    // ignores.
    fd = -1;
  }
};

base::Status makePipe(Fd& r, Fd& w) {
  int fds[2];
  // Close-on-exec drops the child's copies of the parent's ends at exec. Otherwise the child would
  // itself hold the write end of its standard input and wait forever for end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe2", errno);
  r.fd = fds[0];
  w.fd = fds[1];
  return base::Ok();
}

std::vector<std::string> buildEnv(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The result points into the buffers of `strings`, which must stay alive and unchanged until exec.
// execve needs the closing null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(int in, int out, int err, const char* cwd, const char* program,
                            char** argv, char** envp) {
  // Redirecting comes first so that the message after a failed execve lands in the captured
  // standard error. A failure here or in chdir shows up just as exit code 127.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  // The test process may ignore SIGPIPE; an ignored signal would stay ignored across exec.
  signal(SIGPIPE, SIG_DFL);
  if (cwd != nullptr && chdir(cwd) != 0) _exit(127);
  execve(program, argv, envp);
  const char msg[] = "exec failed\n";
  (void)!write(2, msg, sizeof msg - 1);
  // _exit skips exit handlers and stdio flushing, which would otherwise write out the test's
  // buffered output a second time.
  _exit(127);
}

}  // namespace

base::Result<ProcessResult> RunProcess(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const ProcessOptions& options) {
  // Writing stdin to a child that exits early must fail with EPIPE, not kill the test.
  signal(SIGPIPE, SIG_IGN);

  // Each early return below closes whatever pipe ends are open by then through these objects.
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.stdin_text) {
    CV_TRY(makePipe(in_r, in_w));
  } else {
    in_r.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_r.fd < 0) return base::ErrnoError("open /dev/null", errno);
  }
  CV_TRY(makePipe(out_r, out_w));
  CV_TRY(makePipe(err_r, err_w));

  // Everything that allocates is done before fork, since the child may not call malloc there. The
  // program path doubles as argv[0].
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = buildEnv(options.env);
  std::vector<char*> argv = pointers(argv_s);
  std::vector<char*> envp = pointers(env_s);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  const pid_t pid = fork();
  if (pid < 0) return base::ErrnoError("fork", errno);
  if (pid == 0) {
    execChild(in_r.fd, out_w.fd, err_w.fd, cwd, program.c_str(), argv.data(), envp.data());
  }
  // If the parent kept these write ends, its own copies would hold the output pipes open and the
  // loop would run until the deadline.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  std::string_view to_write = options.stdin_text ? *options.stdin_text : std::string_view();
  if (in_w.fd >= 0) {
    // With a blocking write, a large input could stall the parent while the child is itself stuck
    // on a full output pipe. Empty text closes the pipe at once, so the child sees end of file.
    fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    if (to_write.empty()) in_w.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Runs until both output pipes reach end of file (the child and anything it left running
  // have closed them) or the deadline passes.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      // The signal reaches the child alone. Processes it started may still hold the pipes, so the
      // loop is left without waiting for end of file; output read so far is kept.
      kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors and sets their revents to 0, so closed streams keep their
    // slots. Slots 0 and 1 match `readers` and `sinks` below.
    pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {in_w.fd, POLLOUT, 0}};
    const int n = poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    if (n <= 0) continue;
    Fd* readers[2] = {&out_r, &err_r};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; i++) {
      // Tests for any event, not just POLLIN: a hang-up must also lead to a read, which returns
      // the remaining data and then 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        readers[i]->reset();
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t put = write(in_w.fd, to_write.data(), to_write.size());
      // A write may take just part of the text: 65536 bytes out of 1048576 leave 983040 for later
      // rounds. An error such as EPIPE means the child stopped reading, so the rest is dropped
      // without failing the run.
      if (put > 0) to_write.remove_prefix(static_cast<size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.reset();
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::ErrnoError("waitpid", errno);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string CvBinary() { return CV_BINARY_DIR "/cv"; }

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cv-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// The initializers use dir_, so it must stay declared before home_ and config_. Creating config_
// also creates home_, its parent.
CvSandbox::CvSandbox() : home_(dir_.Join("home")), config_(dir_.Join("home/.config")) {
  std::filesystem::create_directories(config_);
  env_["HOME"] = home_;
  env_["XDG_CONFIG_HOME"] = config_;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv = *e;
    // nullopt tells buildEnv to erase the name. The environment is scanned once, here, so
    // variables set in the test later are not covered.
    if (kv.rfind("CORVANE_", 0) == 0) env_[std::string(kv.substr(0, kv.find('=')))] = std::nullopt;
  }
}

base::Result<ProcessResult> CvSandbox::Run(const std::vector<std::string>& args,
                                           std::optional<std::string> stdin_text) {
  ProcessOptions opts;
  opts.env = env_;
  opts.stdin_text = std::move(stdin_text);
  opts.cwd = home_;
  return RunProcess(CvBinary(), args, opts);
}

std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A failed opendir gives a null entry, which ends the loop before its first round.
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  if (d != nullptr) closedir(d);
  return names;
}

std::string ReadOrMissing(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : "<missing>";
}

}  // namespace cv::testsupport
