// connect, exec and remote execution against a real sshd, with the vault built in a private
// HOME; the interactive session runs in a tmux pane.

#include "cli/connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/file.h"
#include "tests/sshd/harness.h"
#include "tui/kit/color.h"

namespace cv::cli {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

// The expected texts pin two rules: rounding goes to whole seconds before the split into units,
// and smaller units stay visible once a larger one is present. Thus 1h59m59.5s becomes 7200s and
// prints as 2h0m0s, while 2h and 3s keeps its zero minutes.
TEST(ConnectUnits, RoundDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0s, "0s"},
                                         {400ms, "0s"},
                                         {500ms, "1s"},  // halves away from zero
                                         {42s, "42s"},
                                         {60s, "1m0s"},
                                         {65s, "1m5s"},
                                         {std::chrono::hours(2) + 3s, "2h0m3s"},
                                         {std::chrono::hours(1) + 59min + 59500ms, "2h0m0s"}}) {
    EXPECT_EQ(roundDuration(c.d), c.text) << c.text;
  }
}

// The jump is only a name to be printed here, and an empty label makes the banners fall back to
// the address.
store::Resolved resolved(const std::string& label, const std::string& jump) {
  store::Resolved r;
  r.Host.Address = "10.0.0.5";
  r.Host.Label = label;
  r.Port = 2222;
  r.Identity.Username = "deploy";
  r.Jump = jump;
  return r;
}

TEST(ConnectUnits, BannersPlainAndColoured) {
  tui::kit::SetColorProfile(tui::kit::ColorProfile::kPlain);
  std::ostringstream out;
  printConnecting(out, resolved("web", ""));
  printConnecting(out, resolved("", "bastion"));
  // The start lies 65s in the past, and rounding absorbs the time the test itself takes: any
  // elapsed time from 65s to just under 65.5s still prints as 1m5s.
  printDisconnected(out, std::chrono::steady_clock::now() - 65s, resolved("web", ""));
  EXPECT_EQ(out.str(),
            "\u25cf web  deploy@10.0.0.5:2222\n"
            "\u25cf 10.0.0.5  deploy@10.0.0.5:2222  via bastion\n"
            "\n\u25cb web closed after 1m5s\n");

  // Colour terminal: accent 75 (bold) and muted 243 on a dark background, 27 and 245 on light.
  tui::kit::SetColorProfile(tui::kit::ColorProfile::kAnsi256);
  tui::kit::SetDarkBackground(true);
  std::ostringstream dark;
  printConnecting(dark, resolved("web", ""));
  EXPECT_THAT(dark.str(), HasSubstr("38;5;75"));
  EXPECT_THAT(dark.str(), HasSubstr("38;5;243"));
  tui::kit::SetDarkBackground(false);
  std::ostringstream light;
  printConnecting(light, resolved("web", ""));
  EXPECT_THAT(light.str(), HasSubstr("38;5;27"));
  EXPECT_THAT(light.str(), HasSubstr("38;5;245"));
  // The profile is shared by the whole process, so it is set back to plain for the tests that
  // compare exact text.
  tui::kit::SetColorProfile(tui::kit::ColorProfile::kPlain);
}

// A vault with an identity "me" (the test key) and hosts added by the tests.
class VaultFixture : public ::testing::Test {
 protected:
  // Each test gets its own home, key and vault path. Both output streams are strings, so banners
  // and error messages can be compared exactly, and the plain profile keeps colour codes out of
  // them.
  void SetUp() override {
    auto key = sshtest::GenerateKey(home_.path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = *key;
    vault_path_ = home_.path() + "/vault.yaml";
    ctx_.VaultPath = vault_path_;
    ctx_.Stdout = &out_;
    ctx_.Stderr = &err_;
    registerConnectCommands(table_);
    tui::kit::SetColorProfile(tui::kit::ColorProfile::kPlain);
  }

  // Replaces all identities, hosts and snippets of the vault with the given ones. SetUp only
  // chooses the path, so the first call loads a vault that no test has written yet. A failed
  // assertion leaves this helper but does not stop the calling test.
  void writeVault(const std::vector<model::Host>& hosts,
                  const std::vector<model::Snippet>& snippets = {}) {
    auto st = store::Load(vault_path_);
    ASSERT_TRUE(st.ok()) << st.error().message();
    model::Identity me;
    me.ID = "me";
    me.Name = "me";
    me.Username = sshtest::CurrentUserName();
    me.KeyPath = key_.private_path;
    st->Vault().Identities = {me};
    st->Vault().Hosts = hosts;
    st->Vault().Snippets = snippets;
    auto saved = st->Save();
    ASSERT_TRUE(saved.ok()) << saved.error().message();
  }

  // Every host is on loopback and logs in as "me", so hosts differ by id, port and jump alone.
  static model::Host host(const std::string& id, int port, const std::string& jump = "") {
    model::Host h;
    h.ID = id;
    h.Address = "127.0.0.1";
    h.Endpoint = {model::Endpoint{std::string(model::kProtocolSSH), port, ""}};
    h.Identity = "me";
    h.Jump = jump;
    return h;
  }

  // Trusts `sshd` in the private known_hosts, as an earlier interactive connect would have.
  void trust(const sshtest::Sshd& sshd) {
    ASSERT_TRUE(sshx::ensureFile(home_.KnownHosts()).ok());
    // known_hosts writes an address with a port other than 22 as [address]:port, and the client
    // looks the key up in that form.
    std::string line = "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                       sshd.HostPublicKey().value() + "\n";
    // The old content is written back in front of the new line, so trusting a second server keeps
    // the first.
    ASSERT_TRUE(sshtest::WriteFile(home_.KnownHosts(), sshtest::ReadFile(home_.KnownHosts()) +
                                                           line)
                    .ok());
  }

  void startSshd(sshtest::Sshd& sshd) {
    // The authorised key must be in the options before Start. Trusting the host key afterwards
    // matters because ctx_ is given no HostKey function, so nothing here could confirm an unknown
    // key.
    sshd.options().authorized_keys = {key_.public_line};
    auto st = sshd.Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
    trust(sshd);
  }

  sshtest::TestHome home_;
  sshtest::KeyPair key_;
  std::string vault_path_;
  // Declared before ctx_, which holds pointers to both, so they outlive it.
  std::ostringstream out_, err_;
  Commands table_;
  Context ctx_;
};

TEST_F(VaultFixture, BuildTargetFollowsJumpsUpToEightHops) {
  // h0 through h1 ... through h8: exactly eight jump hosts.
  std::vector<model::Host> hosts;
  // Ten hosts, each jumping through the next, with h9 reached directly. Starting at h1 the jumps
  // are h2 to h9, which is eight and allowed; starting at h0 they are h1 to h9, one too many.
  for (int i = 0; i <= 9; ++i) {
    hosts.push_back(host("h" + std::to_string(i), 2200 + i, i < 9 ? "h" + std::to_string(i + 1) : ""));
  }
  // Hosts a and b jump through each other. The loop is expected to end at the depth limit with the
  // same message as a chain that is merely too long.
  hosts.push_back(host("a", 22, "b"));
  hosts.push_back(host("b", 22, "a"));
  hosts.push_back(host("lost", 22, "x"));
  writeVault(hosts);
  auto ht = targetFor(ctx_, "h1");
  ASSERT_TRUE(ht.ok()) << ht.error().message();
  int hops = 0;
  for (auto* t = ht->target.Jump.get(); t != nullptr; t = t->Jump.get()) ++hops;
  EXPECT_EQ(hops, 8);
  EXPECT_EQ(ht->target.Port, 2201);
  // Jump holds the host named by h1 itself, here h2 on 2200 + 2, and further hops hang off that
  // one in turn.
  EXPECT_EQ(ht->target.Jump->Port, 2202);
  EXPECT_EQ(ht->target.Username, sshtest::CurrentUserName());
  EXPECT_EQ(ht->target.KeyPath, key_.private_path);
  EXPECT_TRUE(ht->target.KeyData.empty());
  EXPECT_FALSE(ht->target.Progress);

  auto nine = targetFor(ctx_, "h0");
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().message(), "jump chain deeper than 8 hops");
  auto loop = targetFor(ctx_, "a");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "jump chain deeper than 8 hops");
  auto lost = targetFor(ctx_, "lost");
  ASSERT_FALSE(lost.ok());
  // A search with rfind from position 0 can match only at the start, so this checks the prefix.
  // The next check makes sure the added prefix does not hide the underlying error kind.
  EXPECT_EQ(lost.error().message().rfind("jump host: ", 0), 0u) << lost.error().message();
  EXPECT_TRUE(base::Is(lost.error(), store::ErrNotFound));
}

TEST_F(VaultFixture, ExecPrintsOutputAndReportsExitStatus) {
  sshtest::Sshd sshd;
  startSshd(sshd);
  writeVault({host("web", sshd.port())});
  // The remote status 2 appears only in the message; the command itself returns 1, as for the
  // usage errors below. Output printed before the failure still reaches Stdout.
  EXPECT_EQ(cli::Run(ctx_, table_, {"exec", "web", "echo hi; exit 2"}), 1);
  EXPECT_EQ(out_.str(), "hi\n");
  EXPECT_EQ(err_.str(), "cv exec: Process exited with status 2\n");

  // The streams collect everything from each run, so they are emptied before the next exact
  // comparison.
  out_.str("");
  err_.str("");
  // Separate arguments reach the remote shell as one command line, joined by spaces.
  EXPECT_EQ(cli::Run(ctx_, table_, {"exec", "web", "echo", "a", "b"}), 0);
  EXPECT_EQ(out_.str(), "a b\n");

  err_.str("");
  EXPECT_EQ(cli::Run(ctx_, table_, {"exec", "web"}), 1);
  EXPECT_EQ(err_.str(), "cv exec: usage: cv exec <host> <command>\n");
  err_.str("");
  EXPECT_EQ(cli::Run(ctx_, table_, {"connect"}), 1);
  EXPECT_EQ(err_.str(), "cv connect: usage: cv connect <host>\n");
}

TEST_F(VaultFixture, ConnectToUnreachableHostPrintsOnlyTheConnectingLine) {
  sshtest::Sshd sshd;
  startSshd(sshd);
  model::Host h = host("web", sshd.port());
  h.Label = "Web";
  writeVault({h});
  // The server is stopped after its port went into the vault, so the dial goes to a port where it
  // no longer listens.
  sshd.Stop();
  EXPECT_EQ(cli::Run(ctx_, table_, {"connect", "web"}), 1);
  const std::string p = std::to_string(sshd.port());
  // Only the start is compared, because the reason after the last colon comes from the system. The
  // label "Web" is in the banner although the host was asked for by its id "web".
  EXPECT_THAT(err_.str(), testing::StartsWith("\u25cf Web  " + sshtest::CurrentUserName() +
                                              "@127.0.0.1:" + p + "\ncv connect: dial 127.0.0.1:" +
                                              p + ": "));
  EXPECT_THAT(err_.str(), testing::Not(HasSubstr("closed after")));
}

TEST_F(VaultFixture, SshExecReturnsOutputAndCancellationClosesTheConnection) {
  sshtest::Sshd sshd;
  startSshd(sshd);
  writeVault({host("web", sshd.port())});
  Exec exec = sshExec(ctx_);
  Outcome ok = exec(base::Context::Background(), "web", "echo fine");
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.output, "fine\n");
  // A command that fails by itself keeps the output it had printed, unlike the cancelled one
  // below.
  Outcome failed = exec(base::Context::Background(), "web", "echo partial; exit 4");
  ASSERT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.status.error().message(), "Process exited with status 4");
  EXPECT_EQ(failed.output, "partial\n");

  // Without a terminal, sshd leaves a command running when its connection ends, as it does for
  // OpenSSH's own client; what ends it is its next write into the closed channel. So the marker
  // is left behind only if the connection was still open after the sleep.
  const std::string marker = home_.path() + "/survived";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // its plain name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(700ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  Outcome cancelled = exec(ctx, "web", "echo started; sleep 3; echo still-connected; touch " + marker);
  auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, since an early return would destroy a joinable thread and
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(cancelled.status.ok());
  EXPECT_TRUE(base::Is(cancelled.status.error(), base::ErrCanceled));
  // The remote side prints "started" before the cancellation at 700ms, yet no partial output is
  // handed back.
  EXPECT_TRUE(cancelled.output.empty());
  // The remote sleep alone takes 3s, so a shorter time shows that the cancellation ended the call
  // and not the command.
  EXPECT_LT(took, 3s);
  // The command would touch the marker about 3s after it began. Cancelled at about 0.7s and then
  // waiting 4s more, the check comes well after that moment.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(base::Exists(marker));
}

// tmux on its own socket: a real terminal for the interactive session.
class Tmux {
 public:
  explicit Tmux(std::string dir) : socket_(dir + "/tmux.sock") {}
  // Ending the server also ends the pane's script, which may still be in its final sleep.
  ~Tmux() { (void)tmux({"kill-server"}); }
  base::Result<testsupport::ProcessResult> tmux(std::vector<std::string> args) {
    // The socket option belongs to tmux itself and must stand before the subcommand.
    args.insert(args.begin(), {"-S", socket_});
    return testsupport::RunProcess("/usr/bin/tmux", args);
  }
  // Waits (at most `limit`) until the pane shows `text`; returns the pane.
  std::string waitFor(const std::string& text, std::chrono::seconds limit) {
    std::string pane;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = tmux({"capture-pane", "-p", "-t", "cv"});
      // A failed capture keeps the last good one, so after a timeout the caller's assertion can
      // still show what the pane held.
      if (r.ok()) pane = r->out;
      if (pane.find(text) != std::string::npos) return pane;
      std::this_thread::sleep_for(100ms);
    }
    return pane;
  }

 private:
  std::string socket_;
};

TEST_F(VaultFixture, ConnectInTerminalRunsStartupSnippetAndEndsWithClosingBanner) {
  sshtest::Sshd sshd;
  startSshd(sshd);
  model::Host h = host("web", sshd.port());
  h.Label = "Web";
  h.StartupSnippet = "greet";
  model::Snippet greet;
  greet.ID = "greet";
  greet.Name = "greet";
  // The typed line shows the arithmetic unexpanded, so "snippet-42" can come only from the command
  // having run. tty succeeds only when standard input is a terminal, which makes "has-tty" the
  // proof of a remote pty.
  greet.Command = "echo snippet-$((6*7)); tty >/dev/null && echo has-tty";
  writeVault({h}, {greet});

  Tmux tmux(home_.path());
  const std::string script = home_.path() + "/run.sh";
  // The driver's path is a string literal joined in by the preprocessor. The trailing sleep keeps
  // the pane open after connect returns; without it the session would close before "rc=" could be
  // captured.
  ASSERT_TRUE(sshtest::WriteFile(script,
                                 "#!/bin/sh\nexport HOME='" + home_.path() +
                                     "' CORVANE_VAULT='" + vault_path_ +
                                     "' PS1='remote$ ' NO_COLOR=1\n'" CV_CONNECT_DRIVER
                                     "' connect web\necho \"rc=$?\"\nsleep 60\n",
                                 0700)
                  .ok());
  auto r = tmux.tmux({"new-session", "-d", "-s", "cv", "-x", "100", "-y", "30", script});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  // The typed startup line is echoed first; wait for what it printed.
  std::string pane = tmux.waitFor("\nhas-tty", 30s);
  EXPECT_THAT(pane, HasSubstr("\u25cf Web  " + sshtest::CurrentUserName() + "@127.0.0.1:" +
                              std::to_string(sshd.port())));
  EXPECT_THAT(pane, HasSubstr("snippet-42"));
  ASSERT_THAT(pane, HasSubstr("\nhas-tty"));
  ASSERT_TRUE(tmux.tmux({"send-keys", "-t", "cv", "exit 3", "Enter"}).ok());
  // The script prints "rc=" only after the driver has exited, so the closing banner is already in
  // the pane by then.
  pane = tmux.waitFor("rc=", 30s);
  EXPECT_THAT(pane, HasSubstr("\u25cb Web closed after "));
  // The remote shell's status is not the command's.
  EXPECT_THAT(pane, HasSubstr("rc=0"));
}

}  // namespace
}  // namespace cv::cli
