/*
 * Checks the host list by pressing keys and comparing the drawn text, at terminal sizes chosen to
 * hit its layout limits. A test fills the vault in memory first and then calls browser(), because
 * the model builds its rows from the vault when it is made; hosts added later appear after a
 * reload. Keys go in through Update, and results are read from the text of View, the model's
 * fields and the returned command, which tells whether the program quits.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tui/browser_testing.h"
#include "tui/kit/width.h"
#include "tui/model.h"

namespace cv::tui {
namespace {

// The screen as text with trailing blanks removed from every line, so expectations read like
// the terminal.
std::string screen(const Model& m) {
  std::string out;
  for (auto line : kit::SplitLines(m.View())) {
    // For a line of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // line is erased and an empty one remains.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

class BrowserTest : public testing::BrowserTest {
 protected:
  // The base SetUp loads the store that the helpers below write to. HOME is copied into a string
  // before setenv, since that call may invalidate the pointer getenv gave.
  void SetUp() override {
    testing::BrowserTest::SetUp();
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/home/ana", 1);
  }
  void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }

  // Web: resolved with a key; 10.0.0.9: its group does not exist.
  void twoHosts() {
    // The reference addHost returns points into the vault's vector, so it is used at once: the
    // next addHost may move the hosts.
    addHost("web1", "10.0.0.5", "Web").Identity = "id_web1";
    st().Vault().Identities.push_back(
        {.ID = "id_web1", .Username = "root", .KeyPath = "/home/ana/.ssh/id_ed25519"});
    addHost("db", "10.0.0.9", "", "missing");
  }
  void manyHosts(int n) {
    for (int i = 1; i <= n; ++i) {
      addHost("h" + std::to_string(i), "10.0.0." + std::to_string(i), "host" + std::to_string(i));
    }
  }
  std::string saved_home_;
};

// The numbers show the limits: the pane appears at 90 columns, the list gets what the pane leaves
// but at least 20, and six lines of the height are not rows, so 24 gives 18 while 7 and 3 both
// give the minimum of 1.
TEST_F(BrowserTest, Layout) {
  struct Case {
    int width, height;
    int pane, list, visible, name, addr;
  } cases[] = {
      {89, 24, 0, 89, 18, 27, 32},
      {90, 24, 30, 60, 18, 16, 24},
      {200, 50, 46, 154, 44, 28, 32},
      {0, 0, 0, 20, 1, 9, 15},  // before the first window-size message
      {30, 7, 0, 30, 1, 9, 15},
      {60, 3, 0, 60, 1, 16, 24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paneWidth(c.width), c.pane) << c.width;
    EXPECT_EQ(listWidth(c.width), c.list) << c.width;
    EXPECT_EQ(visibleRows(c.height), c.visible) << c.height;
    auto [name, addr] = columnWidths(listWidth(c.width));
    EXPECT_EQ(name, c.name) << c.width;
    EXPECT_EQ(addr, c.addr) << c.width;
  }
}

TEST_F(BrowserTest, ListViewWithoutPane) {
  twoHosts();
  Model m = browser(89, 10);
  // Height 10 leaves 10 − 6 = 4 rows: the two hosts and two blank ones, with two more blank lines
  // before the help.
  EXPECT_EQ(screen(m),
            " corvane   2 of 2 hosts\n"
            "   NAME                        ADDRESS                          PORT   AUTH\n"
            " ▸ Web                         10.0.0.5                         22     key\n"
            "   10.0.0.9                    10.0.0.9                         0      !\n"
            "\n"
            "\n"
            "\n"
            "\n"
            " enter connect · s snippets · f files · t tunnels · / search · a add · e edit · "
            "d delete · q quit\n");
}

TEST_F(BrowserTest, ListViewWithPane) {
  twoHosts();
  Model m = browser(90, 12);
  // The pane starts after the widest list line (the heading); values are cut to 30 − 15 cells.
  EXPECT_EQ(screen(m),
            " corvane   2 of 2 hosts\n"
            "   NAME             ADDRESS                  PORT   AUTH │  Web\n"
            " ▸ Web              10.0.0.5                 22     key  │\n"
            "   10.0.0.9         10.0.0.9                 0      !    │  Address  10.0.0.5\n"
            "                                                         │  Port     22\n"
            "                                                         │  User     root\n"
            "                                                         │  Key      …ssh/id_ed25519\n"
            "                                                         │\n"
            "\n"
            "\n"
            " enter connect · s snippets · f files · t tunnels · / search · a add · e edit · "
            "d delete · q quit\n");
  // The unresolved host: port 0, its problem in place of the missing fields.
  press(m, {"j"});
  std::string s = screen(m);
  EXPECT_NE(s.find("│  10.0.0.9\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  Address  10.0.0.9\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  Port     0\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  Group    missing\n"), std::string::npos) << s;
  // The problem text loses its end, down to 24 cells with the ellipsis, while the key path above
  // lost its start and kept the file name.
  EXPECT_NE(s.find("│   group \"missing\": not fo…\n"), std::string::npos) << s;
}

TEST_F(BrowserTest, PaneWidths) {
  twoHosts();
  for (auto [width, pane] : {std::pair{89, 0}, {90, 30}, {200, 46}}) {
    Model m = browser(width, 20);
    std::string detail = m.viewDetail();
    EXPECT_EQ(kit::BlockWidth(detail), pane == 0 ? 0 : pane + 1) << width;  // + the border
  }
}

TEST_F(BrowserTest, EmptyVaultAndNoMatch) {
  Model m = browser(89, 10);
  const std::string want =
      " corvane   0 of 0 hosts\n"
      "│  No hosts yet.\n"
      "│\n"
      "│  Press a to add one, or run:\n"
      "│    cv add --id web1 --address 10.0.0.5 --user root\n"
      "\n"
      " enter connect";
  EXPECT_EQ(screen(m).substr(0, want.size()), want);
  twoHosts();
  // The rows were built while the vault was empty and twoHosts writes past the model, so without
  // this the filter would still count 0 hosts.
  m.reload();
  press(m, {"/", "z", "z"});
  EXPECT_NE(screen(m).find("│  Nothing matches that filter."), std::string::npos);
  EXPECT_NE(screen(m).find("0 of 2 hosts"), std::string::npos);
}

TEST_F(BrowserTest, HeaderBadgesAndSyncStatus) {
  twoHosts();
  Model m = browser(100, 20);
  m.tunnelsRunning = 1;
  EXPECT_EQ(m.viewHeader(), " corvane   2 of 2 hosts  ● 1 tunnel running");
  m.tunnelsRunning = 3;
  EXPECT_EQ(m.viewHeader(), " corvane   2 of 2 hosts  ● 3 tunnels running");
  m.tunnelsRunning = 0;
  m.syncSt = "synced 2m ago";
  std::string h = m.viewHeader();
  // The status is pushed right and ends one column before the edge: 100 − 1 = 99. Its 13
  // characters are plain ASCII, so bytes and cells agree in the next check.
  EXPECT_EQ(kit::StringWidth(h), 99);
  EXPECT_EQ(h.substr(h.size() - 13), "synced 2m ago");
  // Too narrow for the status: it is dropped, not overlapped.
  m.width = 36;
  // The left part takes 23 cells and the status 13, which is exactly 36 and leaves no cell between
  // or after them.
  EXPECT_EQ(m.viewHeader(), " corvane   2 of 2 hosts");
  // A conflict is drawn in the warning colour.
  kit::SetColorProfile(kit::ColorProfile::kAnsi256);
  m.width = 100;
  m.syncSt = "1 conflict";
  EXPECT_NE(m.viewHeader().find("\x1b[38;5;215m1 conflict"), std::string::npos);
  m.syncSt = "synced";
  EXPECT_NE(m.viewHeader().find("\x1b[38;5;243msynced"), std::string::npos);
  // The profile is global rather than part of the model, so it is set back for whatever runs next.
  kit::SetColorProfile(kit::ColorProfile::kPlain);
}

TEST_F(BrowserTest, SearchMode) {
  twoHosts();
  Model m = browser(89, 10);
  press(m, {"/"});
  EXPECT_EQ(m.mode, Mode::search);
  EXPECT_NE(screen(m).find(" corvane   /filter hosts  2 of 2 hosts\n"), std::string::npos);
  EXPECT_NE(screen(m).find("\n type to filter · enter keep · esc clear\n"), std::string::npos);
  press(m, {"w", "e", "b"});
  EXPECT_EQ(shownTitles(m), "Web");
  // Three blanks follow the query here and two once enter has been pressed: the focused input
  // takes one more cell for its cursor.
  EXPECT_NE(screen(m).find(" corvane   /web   1 of 2 hosts\n"), std::string::npos);
  // enter keeps the filter; list keys work in the filtered list and the query stays drawn
  press(m, {"enter"});
  EXPECT_EQ(m.mode, Mode::list);
  EXPECT_EQ(shownTitles(m), "Web");
  EXPECT_NE(screen(m).find(" corvane   /web  1 of 2 hosts\n"), std::string::npos);
  press(m, {"j"});
  EXPECT_EQ(selected(m), "Web");
  // esc clears it
  press(m, {"/", "esc"});
  // The esc has to follow "/": pressed in the plain list it would quit the program.
  EXPECT_EQ(m.search.Value(), "");
  EXPECT_EQ(shownTitles(m), "Web,10.0.0.9");
  EXPECT_FALSE(m.search.Focused());
  // editing keys reach the input; ctrl+c quits
  press(m, {"/", "x", "y", "backspace"});
  EXPECT_EQ(m.search.Value(), "x");
  EXPECT_TRUE(kit::IsQuit(press(m, {"ctrl+c"})));
}

TEST_F(BrowserTest, Scrolling) {
  manyHosts(20);
  Model m = browser(89, 11);  // 5 visible rows
  // Seven steps from host1 reach host8, the last row of a window that now starts at 8 − 5 + 1 =
  // host4: the list scrolls just far enough to keep the cursor in view.
  for (int i = 0; i < 7; ++i) press(m, {"j"});
  EXPECT_EQ(selected(m), "host8");
  std::string s = screen(m);
  for (int i = 1; i <= 20; ++i) {
    // The blank after the number keeps host1 from matching host10 to host19.
    bool drawn = s.find("host" + std::to_string(i) + " ") != std::string::npos;
    EXPECT_EQ(drawn, i >= 4 && i <= 8) << i;
  }
  EXPECT_NE(s.find(" ▸ host8 "), std::string::npos);
  EXPECT_LT(s.find("host7 "), s.find("host8 "));
  // half pages: 5 / 2 = 2
  press(m, {"pgdown"});
  EXPECT_EQ(selected(m), "host10");
  press(m, {"ctrl+u", "ctrl+u"});
  EXPECT_EQ(selected(m), "host6");
  press(m, {"G"});
  EXPECT_EQ(selected(m), "host20");
  press(m, {"j", "ctrl+d"});
  EXPECT_EQ(selected(m), "host20");
  press(m, {"home"});
  EXPECT_EQ(selected(m), "host1");
  press(m, {"k", "pgup"});
  EXPECT_EQ(selected(m), "host1");
  press(m, {"end", "g"});
  EXPECT_EQ(selected(m), "host1");
}

// Height 7 leaves one row, and half of it is 1 / 2 = 0 in integer division, so the half-page keys
// must leave the cursor on host2.
TEST_F(BrowserTest, SmallHeightShowsOneRowAndHalfPagesDoNotMove) {
  manyHosts(3);
  Model m = browser(89, 7);
  press(m, {"j"});
  for (const char* k : {"pgdown", "pgup", "ctrl+d", "ctrl+u"}) {
    press(m, {k});
    EXPECT_EQ(selected(m), "host2") << k;
  }
  std::string s = screen(m);
  EXPECT_NE(s.find("▸ host2"), std::string::npos);
  EXPECT_EQ(s.find("host1 "), std::string::npos);
  EXPECT_EQ(s.find("host3 "), std::string::npos);
}

TEST_F(BrowserTest, ActionsAndRefusals) {
  twoHosts();
  struct Case {
    std::vector<std::string> keys;
    Action action;
    bool quits;
    std::string status;
  } cases[] = {
      {{"enter"}, {.Connect = "web1"}, true, ""},
      {{"f"}, {.SFTP = "web1"}, true, ""},
      {{"t"}, {.Tunnels = true}, true, ""},
      {{"q"}, {}, true, ""},
      {{"esc"}, {}, true, ""},
      {{"ctrl+c"}, {}, true, ""},
      {{"j", "enter"}, {}, false, "cannot connect: group \"missing\": not found"},
      {{"j", "f"}, {}, false, "cannot open sftp: group \"missing\": not found"},
      {{"x"}, {}, false, ""},  // unlisted keys do nothing
  };
  for (const auto& c : cases) {
    // Each case starts from a new model, since an action or a cursor move would carry over to the
    // next.
    Model m = browser(89, 10);
    kit::Cmd cmd;
    // Does what press does, which takes a braced list and not a vector; cmd ends up as the command
    // of the last key.
    for (const auto& k : c.keys) cmd = m.Update(kit::Msg(kit::KeyMsg{k, k.size() == 1 ? k : ""}));
    EXPECT_EQ(m.action, c.action) << c.keys.back();
    EXPECT_EQ(kit::IsQuit(cmd), c.quits) << c.keys.back();
    EXPECT_EQ(m.status, c.status) << c.keys.back();
    EXPECT_EQ(m.statusErr, !c.status.empty()) << c.keys.back();
  }
}

TEST_F(BrowserTest, SnippetsNeedAHost) {
  Model m = browser(89, 10);
  press(m, {"s"});
  EXPECT_EQ(m.status, "no host selected");
  EXPECT_TRUE(m.statusErr);
  EXPECT_NE(screen(m).find("\n no host selected\n"), std::string::npos);
}

TEST_F(BrowserTest, DeleteMovesTheCursor) {
  manyHosts(3);
  // Puts three hosts on disk, so that the two read back further down can only come from the save
  // made by the delete.
  ASSERT_TRUE(st().Save().ok());
  Model m = browser(89, 10);
  // G goes to the last host, the case where the cursor would point past the end once that row is
  // gone.
  press(m, {"G", "d"});
  EXPECT_EQ(m.mode, Mode::confirm);
  EXPECT_NE(screen(m).find("\n Delete host3? y / n\n"), std::string::npos);
  press(m, {"n"});  // anything else cancels
  EXPECT_EQ(m.mode, Mode::list);
  EXPECT_EQ(m.rows.size(), 3u);
  press(m, {"delete", "y"});
  EXPECT_EQ(m.status, "Removed host3");
  EXPECT_EQ(selected(m), "host2");  // the new last row
  // The removal was saved.
  auto reread = store::Load(st().Path());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Hosts().size(), 2u);
  // A capital Y also confirms, and the second d needs no move because the cursor lands on the host
  // that is left.
  press(m, {"g", "d", "Y", "d", "y"});
  EXPECT_EQ(m.rows.size(), 0u);
  EXPECT_NE(screen(m).find("No hosts yet."), std::string::npos);
  // Nothing selected: "d" does nothing.
  press(m, {"d"});
  EXPECT_EQ(m.mode, Mode::list);
}

TEST_F(BrowserTest, DeleteSaveFailureKeepsTheList) {
  manyHosts(2);
  Model m = browser(89, 10);
  base::AtomicFileOps ops = base::AtomicFileOps::System();
  // Only rename is replaced; it fails the way the system call does, with -1 and errno set, so the
  // save has an error to report.
  ops.rename = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  st().SetFileOps(ops);
  press(m, {"d", "y"});
  EXPECT_TRUE(m.statusErr);
  EXPECT_EQ(m.status.rfind("save: ", 0), 0u) << m.status;
  EXPECT_EQ(m.rows.size(), 2u);  // not rebuilt
}

TEST_F(BrowserTest, ReloadReportsThePath) {
  manyHosts(1);
  Model m = browser(89, 10);
  // This host is never saved, so its appearance after r shows that the rows are rebuilt from the
  // vault in memory.
  st().Vault().Hosts.push_back(model::Host{.ID = "late", .Address = "10.9.9.9"});
  press(m, {"r"});
  EXPECT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.status, "Reloaded from " + st().Path());
  EXPECT_FALSE(m.statusErr);
}

TEST_F(BrowserTest, AuthWords) {
  // Each host below leads to a different word: a key path, a password reference, an identity with
  // neither, no identity at all, and an identity that does not exist, which is marked ! like a
  // missing group.
  st().Vault().Identities = {{.ID = "k", .Username = "u", .KeyPath = "/k"},
                             {.ID = "p", .Username = "u", .PasswordRef = "pw_p"},
                             {.ID = "a", .Username = "u"}};
  addHost("h1", "a1").Identity = "k";
  addHost("h2", "a2").Identity = "p";
  addHost("h3", "a3").Identity = "a";
  addHost("h4", "a4");
  addHost("h5", "a5").Identity = "gone";
  Model m = browser(89, 20);
  std::string s = screen(m);
  for (auto [title, word] : {std::pair{"a1", "key"}, {"a2", "password"}, {"a3", "agent"},
                             {"a4", "no user"}, {"a5", "!"}}) {
    size_t at = s.find(std::string(title) + " ");
    ASSERT_NE(at, std::string::npos);
    // At 89 columns there is no pane, and screen() has cut the trailing blanks, so the line ends
    // with the AUTH word.
    std::string line = s.substr(at, s.find('\n', at) - at);
    EXPECT_EQ(line.substr(line.size() - std::string(word).size()), word) << title;
  }
}

TEST_F(BrowserTest, DetailKeyPathShortenedFromTheLeft) {
  addHost("h", "10.0.0.1").Identity = "i";
  st().Vault().Identities = {
      {.ID = "i", .Username = "u",
       .KeyPath = "/home/ana/.ssh/keys/production/very-long-directory/id_ed25519",
       .PasswordRef = "pw_i"}};
  st().Vault().Hosts[0].StartupSnippet = "tmux-attach";
  st().Vault().Hosts[0].Tags = {"a", "b"};
  Model m = browser(120, 20);  // pane 40: values cut to 25
  std::string s = screen(m);
  EXPECT_NE(s.find("│  Key      …ong-directory/id_ed25519\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  Password stored, encrypted\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  Startup  tmux-attach\n"), std::string::npos) << s;
  EXPECT_NE(s.find("│  Tags     a, b\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace cv::tui
