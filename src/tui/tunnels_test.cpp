// The tunnels screen on a real Manager whose SSH connections are in-process fakes.
#include "tui/tunnels.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "store/store.h"
#include "store/testing.h"
#include "tui/kit/color.h"
#include "tui/kit/width.h"
#include "tui/theme.h"
#include "tunnel/fake_transport.h"

namespace cv::tui {
namespace {

// Trailing blanks are cut from each line, so the expected texts need not know how far the view
// pads. For a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
// whole line is erased.
std::string screen(const Tunnels& m) {
  std::string out;
  for (auto line : kit::SplitLines(m.View())) {
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Binds to port 0, which lets the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed again before returning so that the tunnel under test can bind
// the port itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expectations compare whole stretches of text that the view may style piece by piece, so the
    // output is kept plain.
    kit::SetColorProfile(kit::ColorProfile::kPlain);
    SetTheme(ResolveTheme("velmora").first);
    auto s = store::Load(dir_.Path("vault.yaml"));
    ASSERT_TRUE(s.ok());
    store_.emplace(std::move(s).value());
    store_->Vault().Hosts.push_back({.ID = "web1", .Address = "10.0.0.5", .Label = "Web"});
  }
  // Tunnels are stopped while the store and the dial settings of the fixture still exist.
  void TearDown() override { mgr_.StopAll(); }

  // Works in two stages. The outer function records the host when a dialer is asked for, the inner
  // one connects when the dialer runs. The inner one reads dial_error_ only then, so a test can
  // set or clear the error after the screen has been built.
  DialFunc dialFunc() {
    return [this](const std::string& host) -> tunnel::Dialer {
      dialed_hosts_.push_back(host);
      return [this]() -> base::Result<tunnel::Dialed> {
        if (dial_error_) return *dial_error_;
        auto t = std::make_shared<tunnel::testing::FakeTransport>();
        return tunnel::Dialed{.transport = t, .closer = [] { return base::Ok(); }};
      };
    };
  }
  // Each call gives a fresh screen on the same store and manager, which is how a test leaves the
  // screen and comes back.
  Tunnels screenModel() {
    Tunnels t = NewTunnels(*store_, mgr_, dialFunc());
    (void)t.Update(kit::Msg(kit::WindowSizeMsg{120, 24}));
    return t;
  }
  // Returns the command without running it. A start therefore stays pending until the test passes
  // the command to finish().
  static kit::Cmd key(Tunnels& t, const std::string& k, const std::string& text = "") {
    return t.Update(kit::Msg(kit::KeyMsg{k, text}));
  }
  // Sends one key message per character. A space needs its own case, since its key name is "space"
  // while its text is " ".
  static void type(Tunnels& t, std::string_view s) {
    for (char c : s) {
      std::string ch(1, c);
      (void)t.Update(kit::Msg(kit::KeyMsg{c == ' ' ? "space" : ch, ch}));
    }
  }
  // Delivers what the command produces (the start's answer).
  static void finish(Tunnels& t, const kit::Cmd& cmd) {
    // Commands returned by these updates are dropped, so one call performs one round and cannot
    // loop on repeating ticks.
    for (const auto& m : kit::Perform(cmd)) (void)t.Update(m);
  }
  // Changes the vault in memory only; nothing reaches the file until the screen itself saves.
  void addTunnel(const std::string& id, int port) {
    store_->Vault().Tunnels.push_back({.ID = id,
                                       .Name = "",
                                       .Host = "web1",
                                       .Kind = "local",
                                       .LocalPort = port,
                                       .RemoteHost = "localhost",
                                       .RemotePort = 5432});
  }

  store::testing::TempDir dir_;
  std::optional<store::Store> store_;
  tunnel::Manager mgr_;
  std::vector<std::string> dialed_hosts_;
  std::optional<base::Error> dial_error_;
};

TEST_F(TunnelsTest, FormValidation) {
  // Takes the id "my-db" beforehand, so the last case, named "My DB", has to end up as "my-db-2".
  store_->Vault().Tunnels.push_back({.ID = "my-db", .Host = "web1", .Kind = "local"});
  struct Case {
    // In the order of the form's inputs: name, host, kind, local port, remote.
    std::array<std::string, 5> fields;
    std::string err;  // empty: built
    std::string id, kind, remote_host;
    int64_t remote_port = 0;
  } cases[] = {
      {{"x", "", "local", "5433", "db:5432"}, "host is required"},
      {{"x", "nowhere", "local", "5433", "db:5432"}, "host \"nowhere\": not found"},
      {{"x", "web1", "local", "0", "db:5432"}, "local port must be 1–65535"},
      {{"x", "web1", "local", "65536", "db:5432"}, "local port must be 1–65535"},
      {{"x", "web1", "local", "80a", "db:5432"}, "local port must be 1–65535"},
      {{"x", "web1", "local", "5433", ":5432"}, "remote must be host:port"},
      {{"x", "web1", "local", "5433", "db:"}, "remote must be host:port"},
      {{"x", "web1", "local", "5433", "db"}, "remote must be host:port"},
      {{"x", "web1", "local", "5433", "db:0"}, "remote port must be 1–65535"},
      {{"x", "web1", "sideways", "5433", "db:1"}, "kind must be local, remote or dynamic"},
      {{"x", "Web", "local", " 5433 ", " db.internal:5432 "},
       "",
       "x",
       "local",
       "db.internal",
       5432},
      {{"x", "web1", "remote", "5433", "[::1]:5432"}, "", "x", "remote", "[::1]", 5432},
      {{"", "10.0.0.5", "DYNAMIC", "1080", "ignored"}, "", "web1-1080", "dynamic", "", 0},
      {{"My DB", "web1", "local", "5433", "db:5432"}, "", "my-db-2", "local", "db", 5432},
  };
  for (const auto& c : cases) {
    // A new form for each case, so no value is left over from the one before.
    tunnelForm f;
    for (size_t i = 0; i < 5; ++i) f.inputs[i].SetValue(c.fields[i]);
    auto t = build(f, *store_);
    if (!c.err.empty()) {
      ASSERT_FALSE(t.ok()) << c.fields[3] << " " << c.fields[4];
      EXPECT_EQ(t.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().message();
    // An empty name takes its id from host and local port, as in "web1-1080".
    EXPECT_EQ(t->ID, c.id);
    EXPECT_EQ(t->Host, "web1");
    EXPECT_EQ(t->Kind, c.kind);
    // A dynamic tunnel has no fixed target, so the text "ignored" passes without a host:port check
    // and leaves the host empty and the port 0.
    EXPECT_EQ(t->RemoteHost, c.remote_host);
    EXPECT_EQ(t->RemotePort, c.remote_port);
  }
}

TEST_F(TunnelsTest, AddThroughTheFormThenStartAndStop) {
  Tunnels t = screenModel();
  EXPECT_TRUE(has(screen(t), "No tunnels yet. Press a to add one.")) << screen(t);
  key(t, "a");
  std::string s = screen(t);
  EXPECT_TRUE(has(s, "Add tunnel")) << s;
  EXPECT_TRUE(has(s, " ▸ Name        > e.g. postgres")) << s;
  EXPECT_TRUE(has(s, "   Kind        > local")) << s;
  const int port = freePort();
  type(t, "My DB");
  key(t, "enter");
  type(t, "web1");
  // The first tab goes from Host to Kind, the second on to Local port, which leaves Kind at its
  // preset "local".
  key(t, "tab");
  key(t, "tab");
  type(t, std::to_string(port));
  key(t, "enter");
  key(t, "enter");  // Remote empty: refused, the form stays
  EXPECT_EQ(t.mode, tunnelMode::form);
  EXPECT_TRUE(has(screen(t), "remote must be host:port")) << screen(t);
  type(t, "localhost:5432");
  key(t, "enter");
  ASSERT_EQ(t.mode, tunnelMode::list);
  EXPECT_EQ(t.status, "Added my-db — press enter to start it");
  EXPECT_EQ(t.cursor, 0);
  // Read again from disk, to show that the form saved the tunnel and did not just add it in
  // memory.
  auto reread = store::Load(store_->Path());
  ASSERT_TRUE(reread.ok());
  ASSERT_EQ(reread->Vault().Tunnels.size(), 1u);
  EXPECT_EQ(reread->Vault().Tunnels[0].LocalPort, port);

  // The command is held back here, so the screen can be seen in its starting state before any dial
  // has happened.
  kit::Cmd start = key(t, "enter");
  s = screen(t);
  EXPECT_TRUE(has(s, "◌") && has(s, "starting…")) << s;
  finish(t, start);
  EXPECT_EQ(dialed_hosts_, std::vector<std::string>{"web1"});
  EXPECT_EQ(t.status, "Started my-db");
  s = screen(t);
  EXPECT_TRUE(has(s, "Port forwarding   1 running")) << s;
  EXPECT_TRUE(has(s, "▸ ●   My DB          127.0.0.1:" + std::to_string(port))) << s;
  EXPECT_TRUE(has(s, "0 active · 0 total · 0 B↓ 0 B↑")) << s;

  // Leaving the screen stops nothing; a new screen on the same manager shows it running.
  EXPECT_TRUE(kit::IsQuit(key(t, "q")));
  Tunnels again = screenModel();
  EXPECT_TRUE(has(screen(again), "1 running")) << screen(again);
  // Stopping needs no command to be performed: the tunnel is already gone from the manager when
  // Update returns.
  key(again, "enter");
  EXPECT_EQ(again.status, "Stopped my-db");
  EXPECT_TRUE(mgr_.Running().empty());
}

TEST_F(TunnelsTest, StartFailureAndDeleteOfARunningTunnel) {
  const int port = freePort();
  addTunnel("pg", port);
  addTunnel("other", freePort());
  Tunnels t = screenModel();
  // Set after the screen was made, which works because the dialer looks at it when it runs.
  dial_error_ = base::Errorf("connection refused");
  finish(t, key(t, "enter"));
  EXPECT_EQ(t.status, "pg: connection refused");
  EXPECT_TRUE(t.statusErr);
  // A failed start must leave the pending set too, otherwise the tunnel would go on showing as
  // starting.
  EXPECT_TRUE(t.pending.empty());
  EXPECT_TRUE(has(screen(t), "▸ ○   pg")) << screen(t);

  // With the error cleared the same tunnel can be started again, this time with space, which acts
  // as enter does.
  dial_error_.reset();
  finish(t, key(t, "space"));
  ASSERT_EQ(mgr_.Running(), std::vector<std::string>{"pg"});
  key(t, "d");
  EXPECT_TRUE(has(screen(t), "Delete tunnel pg? y / n")) << screen(t);
  key(t, "n");  // any other key cancels
  EXPECT_EQ(store_->Vault().Tunnels.size(), 2u);
  key(t, "d");
  key(t, "y");
  EXPECT_EQ(t.status, "Removed pg");
  EXPECT_TRUE(mgr_.Running().empty());  // stopped first
  std::string s = screen(t);
  // The blanks around pg matter: the status "Removed pg" still holds the name, but screen() trims
  // the end of its line, so only a list row could match.
  EXPECT_TRUE(has(s, "0 running") && !has(s, " pg ") && has(s, "▸ ○   other")) << s;
  auto reread = store::Load(store_->Path());
  ASSERT_TRUE(reread.ok());
  ASSERT_EQ(reread->Vault().Tunnels.size(), 1u);
  EXPECT_EQ(reread->Vault().Tunnels[0].ID, "other");
}

TEST_F(TunnelsTest, TicksKeepComingAndKeysMoveTheCursor) {
  addTunnel("a", 1001);
  addTunnel("b", 1002);
  Tunnels t = screenModel();
  EXPECT_TRUE(t.Init());
  // Every tick has to return a command for the next one, or the counters on the screen would stop
  // refreshing.
  EXPECT_TRUE(t.Update(kit::Msg(tickMsg{})));
  // Two tunnels give the cursor positions 0 and 1. Going up from 0 stays at 0, and two steps down
  // stop at 1.
  key(t, "k");
  EXPECT_EQ(t.cursor, 0);
  key(t, "j");
  key(t, "down");
  EXPECT_EQ(t.cursor, 1);
  // Removes the tunnel under the cursor behind the screen's back, so position 1 no longer exists
  // until the reload brings the cursor to 0.
  store_->Vault().Tunnels.pop_back();
  key(t, "r");  // reload clamps
  EXPECT_EQ(t.cursor, 0);
  key(t, "a");
  key(t, "esc");
  EXPECT_EQ(t.mode, tunnelMode::list);
  EXPECT_EQ(store_->Vault().Tunnels.size(), 1u);
}

// A start still dialing when the screen is left keeps using the manager, so leaving waits for it.
TEST_F(TunnelsTest, LeavingWaitsForAStartStillDialing) {
  addTunnel("pg", freePort());
  std::promise<void> release;
  // Shared because the dialer is stored in copyable function objects, and a plain future cannot be
  // copied.
  std::shared_future<void> released = release.get_future().share();
  Tunnels t = NewTunnels(*store_, mgr_, [released](const std::string&) -> tunnel::Dialer {
    return [released]() -> base::Result<tunnel::Dialed> {
      released.wait();
      return base::Errorf("gave up");
    };
  });
  kit::Cmd start = key(t, "enter");
  // Performing the command blocks inside the dial until the promise is set, so it needs a thread
  // of its own, as does waitStarts below.
  std::thread worker([&] { (void)kit::Perform(start); });
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    t.waitStarts();
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // proving a wait: no poll fits
  EXPECT_FALSE(waited);
  // Has to come before both joins: the worker waits for this promise and the waiter waits for the
  // worker's start, so joining first would hang.
  release.set_value();
  waiter.join();
  worker.join();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace cv::tui
