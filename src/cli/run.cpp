/*
 * Runs one command, typed or taken from a saved snippet, on a set of hosts and reports each result
 * as a text block or as JSON. runRun settles the command and the host list, runOnHosts passes them
 * to the runner and collects the results, and runRun then prints them and fails if a host failed.
 * During the wait a separate thread draws a status line from counters that the running jobs update
 * under a mutex. Prompts are wrapped so that they clear this line first. The line must be stopped
 * before results are printed.
 */
#include "cli/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "cli/access.h"
#include "cli/connect.h"
#include "cli/json.h"
#include "cli/snippet.h"
#include "cli/tags.h"
#include "runner/runner.h"
#include "sshx/client.h"
#include "store/store.h"

namespace cv::cli {

using base::Errorf;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr auto kRedrawEvery = 100ms;

// The "3/50 done, 1 failed, 8 running" line on a terminal's standard error while run waits. A
// thread of its own redraws it in place, at most every kRedrawEvery and only when something
// changed; Stop erases it. Prompts that come up during the run (a host key, a key passphrase)
// pause it, so that the question is not drawn over.
class Progress {
 public:
  /// `out` null: counts only, draws nothing.
  Progress(std::ostream* out, size_t total) : out_(out), total_(total) {}
  // Not copyable, because the drawing thread holds `this`.
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Joins the thread on an early exit too; destroying a joinable std::thread would terminate the
  // program.
  ~Progress() { Stop(); }

  // Call at most once: assigning over a thread that is still joinable terminates the program.
  void Start() {
    if (out_ != nullptr) thread_ = std::thread([this] { loop(); });
  }
  /// Ends the drawing and erases the line. Idempotent.
  void Stop() {
    {
      // The inner scope releases the mutex before the join. The thread needs it to wake and see
      // `stop_`, so joining with it held would deadlock.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    erase();
  }

  void Started() {
    std::lock_guard lock(mu_);
    running_++;
    dirty_ = true;
  }
  // Moves one host from running to done; a failed host counts in both done and failed, as in "3/50
  // done, 1 failed".
  void Finished(bool ok) {
    std::lock_guard lock(mu_);
    running_--;
    done_++;
    if (!ok) failed_++;
    dirty_ = true;
  }
  void Pause() {
    std::lock_guard lock(mu_);
    // A count, not a flag: with two prompts open at once, the line stays away until both have been
    // answered.
    paused_++;
    erase();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    paused_--;
    dirty_ = true;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    // wait_for returns the predicate, so a timeout gives false and allows one drawing, while
    // Stop's notify gives true and ends the loop. Counter changes do not notify, which is what
    // limits drawing to one per interval however many hosts finish.
    while (!cv_.wait_for(lock, kRedrawEvery, [&] { return stop_; })) {
      // When paused, `dirty_` stays set, so the skipped change is drawn on a later tick.
      if (!dirty_ || paused_ > 0) continue;
      *out_ << fmt::format("\r{}/{} done, {} failed, {} running\x1b[K", done_, total_, failed_,
                           running_);
      out_->flush();
      shown_ = true;
      dirty_ = false;
    }
  }
  // Called with mu_ held.
  void erase() {
    // `shown_` is set only by the drawing thread, so with a null `out_` this returns before the
    // stream is touched.
    if (!shown_) return;
    *out_ << "\r\x1b[K";
    out_->flush();
    shown_ = false;
    // The erased line is out of date by definition; marking it makes the loop draw it again once
    // nothing is paused.
    dirty_ = true;
  }

  std::ostream* const out_;
  const size_t total_;
  std::mutex mu_;  // guards everything below, and writes to *out_
  std::condition_variable cv_;
  size_t done_ = 0, failed_ = 0, running_ = 0;
  int paused_ = 0;
  bool dirty_ = false, shown_ = false, stop_ = false;
  std::thread thread_;
};

// Puts Pause/Resume around each prompt function of the context for the life of the object, and
// restores the originals afterwards.
class PausePrompts {
 public:
  // The originals are copied in the initializer list, before the body replaces them. Both the
  // context and `progress` must outlive this object, since the wrappers hold a reference to
  // `progress`.
  PausePrompts(Context& ctx, Progress& progress)
      : ctx_(ctx),
        passphrase_(ctx.Passphrase),
        key_passphrase_(ctx.KeyPassphrase),
        ask_password_(ctx.AskPassword),
        host_key_(ctx.HostKey) {
    ctx.Passphrase = paused(passphrase_, progress);
    ctx.KeyPassphrase = paused(key_passphrase_, progress);
    ctx.AskPassword = paused(ask_password_, progress);
    ctx.HostKey = paused(host_key_, progress);
  }
  PausePrompts(const PausePrompts&) = delete;
  PausePrompts& operator=(const PausePrompts&) = delete;
  ~PausePrompts() {
    ctx_.Passphrase = passphrase_;
    ctx_.KeyPassphrase = key_passphrase_;
    ctx_.AskPassword = ask_password_;
    ctx_.HostKey = host_key_;
  }

 private:
  template <typename R, typename... A>
  static std::function<R(A...)> paused(const std::function<R(A...)>& f, Progress& progress) {
    // An unset callback stays unset. A wrapper around it would look set to callers and throw
    // std::bad_function_call when used.
    if (!f) return f;
    return [f, &progress](A... args) {
      progress.Pause();
      R r = f(std::forward<A>(args)...);
      progress.Resume();
      return r;
    };
  }

  Context& ctx_;
  PassphraseFunc passphrase_;
  KeyPassphraseFunc key_passphrase_;
  AskPasswordFunc ask_password_;
  HostKeyFunc host_key_;
};

// Works on the magnitude because integer division truncates toward zero: 1,500,000 ns gives 2,
// 1,499,999 gives 1 and -1,500,000 gives -2.
int64_t roundedMillis(base::Duration d) {
  // Halves away from zero, as Go's Duration.Round does.
  const int64_t ns = d.count();
  return ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
}

// A host that cannot be looked up gives an empty title rather than an error, so its result is
// still reported.
std::string titleOf(const store::Store& st, const std::string& id) {
  auto host = st.Host(id);
  return host.ok() ? host->Title() : "";
}

Json resultJSON(const runner::Result& r, const std::string& title) {
  Json obj = Json::object();
  obj["id"] = r.HostID;
  obj["title"] = title;
  obj["ok"] = r.Err.ok();
  // Present as 0 on success and as the remote status when the command itself failed. Left out for
  // other failures, such as one with no exit report, so readers must not assume the key exists.
  if (std::optional<int> status = exitStatus(r.Err)) obj["exit_status"] = *status;
  if (!r.Err.ok()) obj["error"] = r.Err.error().message();
  obj["duration_ms"] = roundedMillis(r.Duration);
  obj["output"] = r.Output;
  return obj;
}

// The hosts named on the command line in order, repeats included, then those carrying `tag`
// that are not named yet, in vault order.
base::Result<std::vector<std::string>> hostList(const store::Store& st,
                                                const std::vector<std::string>& refs,
                                                const std::string& tag) {
  std::vector<std::string> ids;
  for (const std::string& ref : refs) ids.push_back(CV_TRY(st.Host(ref)).ID);
  if (!tag.empty()) {
    std::unordered_set<std::string> named(ids.begin(), ids.end());
    for (const model::Host& h : st.Vault().Hosts) {
      // The insert doubles as the duplicate test and comes second, so only tagged hosts enter the
      // set. With refs "b b" and a tag on a and b, the result is b, b, a.
      if (hasTag(h, tag) && named.insert(h.ID).second) ids.push_back(h.ID);
    }
  }
  return ids;
}

std::vector<runner::Result> runOnHosts(Context& ctx, const std::vector<std::string>& ids,
                                       const std::string& command, runner::Options options) {
  const bool terminal = ctx.Stderr == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  // Declared before `pause`, so it is destroyed after it: the context gets its original prompts
  // back while the object the wrappers refer to still exists.
  Progress progress(terminal ? ctx.Stderr : nullptr, ids.size());
  std::optional<PausePrompts> pause;
  if (terminal) pause.emplace(ctx, progress);
  // Taken after the prompts are wrapped, so the executor gets the pausing versions whether it
  // reads them now or later.
  Exec remote = sshExec(ctx);
  runner::Exec exec = [&](const base::Context& c, const std::string& host,
                          const std::string& cmd, std::string* output) {
    progress.Started();
    Outcome o = remote(c, host, cmd);
    progress.Finished(o.status.ok());
    *output = std::move(o.output);
    return o.status;
  };
  progress.Start();
  runner::Queue queue =
      runner::Run(base::Context::Background(), exec, ids, command, options);
  std::vector<runner::Result> results = runner::Collect(queue, ids);
  // Erases the line before the caller prints, so that no result is written over it.
  progress.Stop();
  return results;
}

Status runRun(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "run");
  std::string* tag = fs.String("tag", "", "run on every host with this tag");
  std::string* cmd = fs.String("cmd", "", "run this command instead of a snippet");
  int64_t* parallel = fs.Int("parallel", runner::kDefaultParallel, "hosts to run at once");
  base::Duration* timeout = fs.Duration("timeout", runner::kDefaultTimeout, "per-host timeout");
  bool* json = fs.Bool("json", false, "print one JSON array instead of the blocks");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  const store::Store st = CV_TRY(openStore(ctx));

  std::string command = *cmd;
  // With --cmd every positional argument is a host. Without it the first one names the snippet and
  // is removed from the list below.
  std::vector<std::string> refs = pos;
  if (command.empty()) {
    if (pos.empty()) {
      return Errorf(
          "usage: cv run <snippet> [host...] [--tag t]  |  cv run --cmd 'uptime' [host...]");
    }
    command = CV_TRY(st.Snippet(pos[0])).Command;
    refs.erase(refs.begin());
  }
  std::vector<std::string> ids = CV_TRY(hostList(st, refs, *tag));
  if (ids.empty()) return Errorf("no hosts given; name some or use --tag");

  runner::Options options;
  options.Timeout = *timeout;
  // Clamped because a bare cast would wrap: 5000000000 would become 705032704 where int has 32
  // bits, instead of INT_MAX.
  options.Parallel = static_cast<int>(std::clamp<int64_t>(*parallel, INT_MIN, INT_MAX));
  std::vector<runner::Result> results = runOnHosts(ctx, ids, command, options);

  size_t failed = 0;
  Json list = Json::array();
  for (const runner::Result& r : results) {
    if (!r.Err.ok()) failed++;
    if (*json) {
      list.push_back(resultJSON(r, titleOf(st, r.HostID)));
    } else {
      printResult(ctx, titleOf(st, r.HostID), r.HostID, r.Output, r.Err, r.Duration);
    }
  }
  if (*json) CV_TRY(writeJSON(*ctx.Stdout, list));
  // Done before a failure is returned, so the results are written out ahead of the error.
  ctx.Stdout->flush();
  if (failed > 0) return Errorf("{} of {} hosts failed", failed, results.size());
  return base::Ok();
}

}  // namespace

// Rounds to whole milliseconds before formatting, with the same rule as the JSON duration:
// 1.2345678 s becomes 1235 ms.
std::string compactDuration(base::Duration d) {
  return base::FormatDuration(std::chrono::milliseconds(roundedMillis(d)));
}

void printResult(Context& ctx, const std::string& title, const std::string& /*host_id*/,
                 std::string_view output, const base::Status& err, base::Duration duration) {
  const std::string outcome = err.ok() ? "ok" : "failed: " + err.error().message();
  std::string text = fmt::format("\u2500\u2500 {}  ({}, {})\n", title, outcome,
                                 compactDuration(duration));
  // Trailing newlines are replaced by exactly one, and a blank line then closes the block. Output
  // that is empty or only newlines adds no body at all.
  const size_t end = output.find_last_not_of('\n');
  if (end != std::string_view::npos) {
    text += output.substr(0, end + 1);
    text += '\n';
  }
  text += '\n';
  *ctx.Stdout << text;
}

// Success is 0; an error that is not an exit report gives no value, so callers can tell a failed
// command from a failed connection.
std::optional<int> exitStatus(const base::Status& err) {
  if (err.ok()) return 0;
  if (!base::Is(err.error(), sshx::ErrExitStatus)) return std::nullopt;
  // The exit report reads "Process exited with status N" and may go on after N.
  constexpr std::string_view kPrefix = "Process exited with status ";
  const std::string& text = err.error().message();
  // Searched for rather than expected at the start, since other text may come before it in the
  // message.
  const size_t at = text.find(kPrefix);
  if (at == std::string::npos) return std::nullopt;
  int status = 0;
  const char* begin = text.data() + at + kPrefix.size();
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), status);
  // from_chars stops at the first non-digit, so "status 3 and more" yields 3. A missing number, or
  // one too large for int, gives no value.
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return status;
}

void registerRunCommands(Commands& table) {
  registerCommand(table, "run", "run a snippet or command on one or many hosts", runRun);
  registerSnippetCommand(table);
}

}  // namespace cv::cli
