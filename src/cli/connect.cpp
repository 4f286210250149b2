#include "cli/connect.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "cli/access.h"
#include "cli/connect_signals.h"
#include "prompt/prompt.h"
#include "sshx/session.h"
#include "tui/kit/color.h"
#include "tui/kit/style.h"

namespace cv::cli {

using base::Errorf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr int kMaxJumpHops = 8;

// The banners' colours are fixed: they frame a session and do not follow the vault's theme.
tui::kit::Style accent() { return tui::kit::Style().Foreground({"27", "75"}).Bold(); }
tui::kit::Style muted() { return tui::kit::Style().Foreground({"245", "243"}); }

// Banners go to standard error: colour only when that is a colour terminal and NO_COLOR is not
// set. The background guess is the terminal-free one (COLORFGBG, else dark).
void detectBannerOutput() {
  tui::kit::SetColorProfile(tui::kit::ProfileFromEnv(STDERR_FILENO));
  const char* fgbg = std::getenv("COLORFGBG");
  tui::kit::SetDarkBackground(tui::kit::DarkFromColorFgBg(fgbg != nullptr ? fgbg : ""));
}

// Like sshx::Run, but the output goes to `out` as it arrives instead of into memory: the same
// bytes in the same order, then the same error. The channel's flow control holds the command
// back while `out` is slow, so `cv exec host yes | head` runs in constant memory.
Status runStreaming(sshx::Client& client, const std::string& command, std::ostream& out) {
  sshx::SessionOptions opts;
  opts.merge_stderr = true;
  sshx::Session sess = CV_TRY(client.NewSession(opts));
  CV_TRY(sess.Exec(command));
  (void)sess.stdio().CloseWrite();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = sess.stdio().Read(buf);
    if (!n.ok() || *n == 0) break;  // a read error ends the output; Wait reports why
    out.write(buf.data(), static_cast<std::streamsize>(*n));
    out.flush();
    if (!out) {
      sess.Close();
      return Errorf("write output: the output was closed");
    }
  }
  sshx::ExitInfo exit = CV_TRY(sess.Wait());
  if (auto err = sshx::ExitError(exit)) return *err;
  return Ok();
}

// The secret store of one command: opened at the first stored password it is asked for, so its
// passphrase is asked at most once, and its failure is kept rather than asked again.
class Passwords {
 public:
  explicit Passwords(Context& ctx) : ctx_(ctx) {}

  Result<std::string> For(const model::Identity& identity) {
    if (identity.PasswordRef.empty()) return std::string();
    if (failed_) return *failed_;
    if (!secrets_) {
      auto opened = openSecrets(ctx_);
      if (!opened.ok()) return remember(opened.error());
      secrets_.emplace(std::move(*opened));
    }
    if (!secrets_->Exists()) return std::string();
    auto password = secrets_->Get(identity.PasswordRef);
    if (password.ok()) return password;
    if (base::Is(password.error(), secret::ErrSecretNotFound)) return std::string();
    return remember(password.error());
  }

 private:
  base::Error remember(base::Error err) {
    failed_ = err;
    return err;
  }

  Context& ctx_;
  std::optional<secret::Store> secrets_;
  std::optional<base::Error> failed_;
};

Result<std::pair<sshx::Target, store::Resolved>> buildWith(Context& ctx, const store::Store& store,
                                                           int depth, const model::Host& host,
                                                           Passwords& passwords);

Status runConnect(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "connect");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return Errorf("usage: cv connect <host>");
  detectBannerOutput();
  return connectByID(ctx, pos[0]);
}

Status runExec(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "exec");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() < 2) return Errorf("usage: cv exec <host> <command>");
  std::string command = pos[1];
  for (size_t i = 2; i < pos.size(); ++i) command += " " + pos[i];
  HostTarget ht = CV_TRY(targetFor(ctx, pos[0]));
  std::unique_ptr<sshx::Client> client = CV_TRY(sshx::Dial(ht.target));
  Status st = runStreaming(*client, command, *ctx.Stdout);
  client->Close();
  return st;
}

}  // namespace

std::string roundDuration(std::chrono::nanoseconds d) {
  // Halves away from zero, like Go's Duration.Round(time.Second).
  const int64_t ns = d.count();
  const int64_t sec = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000
                              : -((-ns + 500'000'000) / 1'000'000'000);
  const int64_t abs = sec < 0 ? -sec : sec;
  const int64_t h = abs / 3600, m = (abs % 3600) / 60, s = abs % 60;
  std::string out = sec < 0 ? "-" : "";
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

void printConnecting(std::ostream& out, const store::Resolved& r) {
  std::string via;
  if (!r.Jump.empty()) via = muted().Render("  via " + r.Jump);
  out << fmt::format("{} {}  {}{}\n", accent().Render("\u25cf"), accent().Render(r.Host.Title()),
                     muted().Render(fmt::format("{}@{}:{}", r.Identity.Username, r.Host.Address,
                                                r.Port)),
                     via);
}

void printDisconnected(std::ostream& out, std::chrono::steady_clock::time_point start,
                       const store::Resolved& r) {
  std::string text = fmt::format("\u25cb {} closed after {}", r.Host.Title(),
                                 roundDuration(std::chrono::steady_clock::now() - start));
  out << "\n" << muted().Render(text) << "\n";
}

namespace {

Result<std::pair<sshx::Target, store::Resolved>> buildWith(Context& ctx, const store::Store& store,
                                                           int depth, const model::Host& host,
                                                           Passwords& passwords) {
  if (depth > kMaxJumpHops) return Errorf("jump chain deeper than {} hops", kMaxJumpHops);
  store::Resolved r = CV_TRY(store.Resolve(host));
  std::string password = CV_TRY(passwords.For(r.Identity));
  sshx::Target t;
  t.Address = host.Address;
  t.Port = static_cast<int>(r.Port);
  t.Username = r.Identity.Username;
  t.KeyPath = r.Identity.KeyPath;
  t.Password = password;
  t.AskKeyPassphrase = ctx.KeyPassphrase;
  t.AgentForwarding = host.AgentForwarding;
  t.HostKey = ctx.HostKey;
  if (r.Jump.empty()) return std::pair{std::move(t), std::move(r)};
  auto jump_host = store.Host(r.Jump);
  if (!jump_host.ok()) return base::Wrap(jump_host.error(), "jump host: {}", jump_host.error());
  auto jump = CV_TRY(buildWith(ctx, store, depth + 1, *jump_host, passwords));
  t.Jump = std::make_shared<sshx::Target>(std::move(jump.first));
  return std::pair{std::move(t), std::move(r)};
}

}  // namespace

Result<std::pair<sshx::Target, store::Resolved>> buildTarget(Context& ctx,
                                                             const store::Store& store, int depth,
                                                             const model::Host& host) {
  // One secret store for the whole chain: jump hosts with stored passwords ask nothing more.
  Passwords passwords(ctx);
  return buildWith(ctx, store, depth, host, passwords);
}

Result<HostTarget> targetFor(Context& ctx, const std::string& reference) {
  store::Store st = CV_TRY(openStore(ctx));
  model::Host host = CV_TRY(st.Host(reference));
  auto built = CV_TRY(buildTarget(ctx, st, 0, host));
  return HostTarget{std::move(built.first), std::move(built.second), std::move(st)};
}

Status connectByID(Context& ctx, const std::string& reference) {
  HostTarget ht = CV_TRY(targetFor(ctx, reference));
  printConnecting(*ctx.Stderr, ht.resolved);
  std::unique_ptr<sshx::Client> client = CV_TRY(sshx::Dial(ht.target));
  const auto start = std::chrono::steady_clock::now();
  auto finish = [&](Status st) {
    printDisconnected(*ctx.Stderr, start, ht.resolved);
    ctx.Stderr->flush();
    client->Close();
    return st;
  };
  std::string startup;
  if (!ht.resolved.Host.StartupSnippet.empty()) {
    // The host's own snippet only; groups do not pass one down.
    auto snippet = ht.store.Snippet(ht.resolved.Host.StartupSnippet);
    if (!snippet.ok()) return finish(snippet.error());
    startup = snippet->Command;
  }
  ctx.Stderr->flush();
  // The shell's raw mode is undone on its own exits; these signals end the process first.
  auto signals = TerminalSignals::Install(nullptr);
  if (!signals.ok()) return finish(signals.error());
  Status st = sshx::Shell(*client, startup, ht.resolved.Env);
  signals->reset();
  return finish(st);
}

namespace {

// What the calls of one remote execution function share: the vault, opened and unlocked once;
// the secret store, opened once; each host's target, built once; and the prompts, put one at a
// time and each question asked once. Calls come from many threads; building targets and
// answering prompts happen under locks, dialling and running do not.
class ExecShared {
 public:
  explicit ExecShared(Context& ctx) : ctx_(ctx), passwords_(ctx) {}

  Result<sshx::Target> target(const std::string& reference) {
    std::lock_guard lock(mu_);
    auto found = targets_.find(reference);
    if (found != targets_.end()) return found->second;
    Result<sshx::Target> built = build(reference);
    targets_.emplace(reference, built);
    return built;
  }

 private:
  // Under mu_.
  Result<sshx::Target> build(const std::string& reference) {
    if (!store_) store_.emplace(openStore(ctx_));
    if (!store_->ok()) return store_->error();
    model::Host host = CV_TRY((*store_)->Host(reference));
    auto built = CV_TRY(buildWith(ctx_, **store_, 0, host, passwords_));
    for (sshx::Target* t = &built.first; t != nullptr; t = t->Jump.get()) {
      if (t->HostKey) t->HostKey = askHostKeyOnce();
      if (t->AskKeyPassphrase) t->AskKeyPassphrase = askKeyPassphraseOnce();
    }
    return std::move(built.first);
  }

  sshx::HostKeyFunc askHostKeyOnce() {
    return [this](const sshx::HostKeyPrompt& p) -> Result<bool> {
      std::lock_guard lock(prompt_mu_);
      const std::string key = p.host + " " + p.key_type + " " + p.fingerprint;
      auto found = host_keys_.find(key);
      if (found != host_keys_.end()) return found->second;
      Result<bool> answer = ctx_.HostKey(p);
      host_keys_.emplace(key, answer);
      return answer;
    };
  }

  sshx::KeyPassphraseFunc askKeyPassphraseOnce() {
    return [this](const std::string& path) -> Result<std::string> {
      std::lock_guard lock(prompt_mu_);
      auto found = key_passphrases_.find(path);
      if (found != key_passphrases_.end()) return found->second;
      Result<std::string> answer = ctx_.KeyPassphrase(path);
      key_passphrases_.emplace(path, answer);
      return answer;
    };
  }

  Context& ctx_;
  std::mutex mu_;  // guards store_, passwords_ and targets_
  std::optional<Result<store::Store>> store_;
  Passwords passwords_;
  std::map<std::string, Result<sshx::Target>> targets_;
  std::mutex prompt_mu_;  // guards host_keys_ and key_passphrases_; one question at a time
  std::map<std::string, Result<bool>> host_keys_;
  std::map<std::string, Result<std::string>> key_passphrases_;
};

}  // namespace

Exec sshExec(Context& ctx) {
  auto shared = std::make_shared<ExecShared>(ctx);
  return [shared](const base::Context& cancel, const std::string& host,
                  const std::string& command) -> Outcome {
    auto target = shared->target(host);
    if (!target.ok()) return Outcome{"", target.error()};
    auto dialled = sshx::Dial(*target);
    if (!dialled.ok()) return Outcome{"", dialled.error()};
    std::shared_ptr<sshx::Client> client = std::move(*dialled);
    // The command runs on this thread: every wait inside Run ends with the context, so no task
    // of its own is needed to stay cancellable (a thread per call would double the threads of a
    // parallel run). Closing the connection on every exit ends a remote command still running.
    Outcome o;
    o.status = sshx::Run(*client, command, &o.output, cancel);
    client->Close();
    if (!o.status.ok() && cancel.Done()) return Outcome{"", *cancel.Err()};
    return o;
  };
}

Result<bool> confirmHostKey(const sshx::HostKeyPrompt& p) {
  if (::isatty(STDIN_FILENO) != 1) {
    return Errorf("host {} is not in known_hosts ({}); connect interactively once to trust it",
                  p.host, p.fingerprint);
  }
  std::cerr << fmt::format(
      "\nThe authenticity of host {} can't be established.\n{} key fingerprint is {}.\n", p.host,
      p.key_type, p.fingerprint);
  return prompt::Confirm("Trust this host and add it to known_hosts?");
}

void registerConnectCommands(Commands& table) {
  registerCommand(table, "connect", "open a shell on a host", runConnect);
  registerCommand(table, "exec", "run a command on a host", runExec);
}

}  // namespace cv::cli
