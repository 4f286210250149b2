#include "cli/connect.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/chan.h"
#include "cli/access.h"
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
  std::string output;
  Status st = sshx::Run(*client, command, &output);
  *ctx.Stdout << output;
  ctx.Stdout->flush();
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

Result<std::pair<sshx::Target, store::Resolved>> buildTarget(Context& ctx,
                                                             const store::Store& store, int depth,
                                                             const model::Host& host) {
  if (depth > kMaxJumpHops) return Errorf("jump chain deeper than {} hops", kMaxJumpHops);
  store::Resolved r = CV_TRY(store.Resolve(host));
  std::string password = CV_TRY(identityPassword(ctx, r.Identity));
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
  auto jump = CV_TRY(buildTarget(ctx, store, depth + 1, *jump_host));
  t.Jump = std::make_shared<sshx::Target>(std::move(jump.first));
  return std::pair{std::move(t), std::move(r)};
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
  return finish(sshx::Shell(*client, startup, ht.resolved.Env));
}

Exec sshExec(Context& ctx) {
  return [&ctx](const base::Context& cancel, const std::string& host,
                const std::string& command) -> Outcome {
    auto ht = targetFor(ctx, host);
    if (!ht.ok()) return Outcome{"", ht.error()};
    auto dialled = sshx::Dial(ht->target);
    if (!dialled.ok()) return Outcome{"", dialled.error()};
    std::shared_ptr<sshx::Client> client = std::move(*dialled);
    // Room for one: the task's late outcome lands there and is dropped with the queue.
    auto done = std::make_shared<base::Chan<Outcome>>(1);
    std::thread task([client, done, command] {
      Outcome o;
      o.status = sshx::Run(*client, command, &o.output);
      done->TrySend(std::move(o));
    });
    auto outcome = done->Recv(cancel);
    // Closing the connection ends the remote command, so the task finishes promptly either way.
    client->Close();
    task.join();
    if (!outcome) return Outcome{"", *cancel.Err()};
    return std::move(*outcome);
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

void registerConnectCommands() {
  registerCommand("connect", "open a shell on a host", runConnect);
  registerCommand("exec", "run a command on a host", runExec);
}

}  // namespace cv::cli
