// The snippet palette and the run results, driven through the browser's Update with a fake
// Exec; the commands Update returns are carried out with kit::Perform.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "tui/browser_testing.h"
#include "tui/kit/width.h"

namespace cv::tui {
namespace {

std::string screen(const Model& m) {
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

class PaletteTest : public testing::BrowserTest {
 protected:
  // Outputs by host id; a host listed in `fail` returns an error as well.
  Exec fakeExec() {
    return [this](const base::Context&, const std::string& id, const std::string& cmd) {
      std::lock_guard lock(mu_);
      calls_.push_back(id + ":" + cmd);
      ExecResult r{.output = outputs_[id]};
      if (fail_.count(id)) r.error = base::Errorf("exit status 1");
      return r;
    };
  }
  Model withExec(int w = 100, int h = 30) {
    Model m = browser(w, h);
    m.exec = fakeExec();
    return m;
  }
  static void type(Model& m, std::string_view text) {
    for (char c : text) (void)m.Update(kit::Msg(kit::KeyMsg{std::string(1, c), std::string(1, c)}));
  }
  static kit::Cmd key(Model& m, const std::string& k) {
    return m.Update(kit::Msg(kit::KeyMsg{k, ""}));
  }
  // Delivers every result of the command chain started by `cmd` until none is awaited.
  static void drain(Model& m, kit::Cmd cmd) {
    for (int guard = 0; cmd && guard < 100; ++guard) {
      kit::Cmd next;
      for (const auto& msg : kit::Perform(cmd)) {
        if (msg.has_value()) next = kit::Batch({next, m.Update(msg)});
      }
      cmd = next;
    }
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> outputs_;
  std::set<std::string> fail_;
};

TEST_F(PaletteTest, TypedCommandRunsOnSelectedHostAndShowsItsOutput) {
  addHost("web1", "10.0.0.5", "Web");
  addHost("db", "10.0.0.9", "DB");
  outputs_["web1"] = "a\nb\n\n";
  Model m = withExec();
  press(m, {"s"});
  ASSERT_EQ(m.mode, Mode::palette);
  std::string s = screen(m);
  EXPECT_TRUE(has(s, "Run   on Web · ctrl+a: all 2 shown")) << s;
  EXPECT_TRUE(has(s, "No snippets yet.")) << s;
  type(m, "uptime");
  EXPECT_TRUE(has(screen(m), "enter runs this as a command")) << screen(m);
  kit::Cmd cmd = key(m, "enter");
  ASSERT_EQ(m.mode, Mode::results);
  EXPECT_TRUE(has(screen(m), "uptime   uptime  0 ok · 1 running")) << screen(m);
  drain(m, cmd);
  EXPECT_EQ(calls_, std::vector<std::string>{"web1:uptime"});
  s = screen(m);
  EXPECT_TRUE(has(s, "uptime   uptime  1 ok\n")) << s;
  EXPECT_TRUE(has(s, "── Web  ")) << s;
  EXPECT_TRUE(has(s, "\n  a\n  b\n\n")) << s;  // the trailing empty line is dropped

  // An empty output says so.
  outputs_["web1"] = "";
  drain(m, key(m, "r"));
  EXPECT_TRUE(has(screen(m), "  (no output)")) << screen(m);
}

TEST_F(PaletteTest, SaveAndDeleteSnippets) {
  addHost("web1", "10.0.0.5", "Web");
  st().Vault().Snippets.push_back({.ID = "disk", .Name = "disk", .Command = "df -h"});
  Model m = withExec();
  press(m, {"s"});
  type(m, "df");  // matches the snippet: nothing to save
  key(m, "ctrl+s");
  EXPECT_FALSE(m.palette.adding);

  struct Case {
    std::string cmd, name, id;
  } cases[] = {{"zz1", "Deploy Web", "deploy-web"},
               {"zz2", "Deploy Web", "deploy-web-2"},
               {"zz3", "!!!", "snippet"}};
  for (const auto& c : cases) {
    m.palette.input.SetValue("");
    type(m, c.cmd);
    ASSERT_TRUE(m.palette.shown.empty()) << c.cmd;
    key(m, "ctrl+s");
    ASSERT_TRUE(m.palette.adding) << c.name;
    EXPECT_TRUE(has(screen(m), "  Save as: ")) << screen(m);
    key(m, "enter");  // an empty name saves nothing
    EXPECT_TRUE(m.palette.adding);
    type(m, c.name);
    key(m, "enter");
    EXPECT_FALSE(m.palette.adding);
    EXPECT_EQ(m.status, "Saved snippet " + c.id);
  }
  // Saved on disk, in order.
  auto reread = store::Load(st().Path());
  ASSERT_TRUE(reread.ok());
  std::vector<std::string> ids;
  for (const auto& s : reread->Vault().Snippets) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"disk", "deploy-web", "deploy-web-2", "snippet"}));
  EXPECT_EQ(reread->Vault().Snippets[1].Command, "zz1");

  // ctrl+d deletes the selected snippet, without asking.
  type(m, "deploy-web-2");
  ASSERT_EQ(m.palette.selected()->ID, "deploy-web-2");
  key(m, "ctrl+d");
  EXPECT_EQ(m.status, "Deleted snippet deploy-web-2");
  EXPECT_EQ(m.palette.input.Value(), "");
  reread = store::Load(st().Path());
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Vault().Snippets.size(), 3u);
}

TEST_F(PaletteTest, AllShownHostsWithOneUnresolvable) {
  addHost("e", "10.0.0.5", "echo");
  addHost("b", "10.0.0.6", "bravo");
  addHost("x", "10.0.0.7", "xray", "missing-group");
  addHost("d", "10.0.0.8", "delta");
  addHost("a", "10.0.0.9", "alpha");
  fail_.insert("d");
  outputs_["d"] = "partial\n";
  Model m = withExec();
  press(m, {"s"});
  type(m, "true");
  kit::Cmd cmd = key(m, "ctrl+a");
  ASSERT_EQ(m.mode, Mode::results);
  ASSERT_EQ(m.results.rows.size(), 1u);  // the unresolvable host, at once
  EXPECT_EQ(m.results.rows[0].title, "xray");
  EXPECT_EQ(m.results.pending, 4);
  EXPECT_TRUE(has(screen(m), "0 ok · 1 failed · 4 running")) << screen(m);

  // Results arrive one at a time; each re-sorts by title and the running count falls.
  auto msgs = kit::Perform(cmd);
  kit::Cmd next;
  for (const auto& msg : msgs) {
    if (msg.has_value()) next = m.Update(msg);
  }
  EXPECT_EQ(m.results.pending, 3);
  drain(m, next);
  EXPECT_EQ(m.results.pending, 0);
  std::vector<std::string> titles;
  for (const auto& r : m.results.rows) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"alpha", "bravo", "delta", "echo", "xray"}));
  std::string s = screen(m);
  EXPECT_TRUE(has(s, "3 ok · 2 failed\n")) << s;
  EXPECT_TRUE(has(s, "failed: exit status 1\n  partial")) << s;
  ASSERT_FALSE(m.rows[2].resolved);
  EXPECT_TRUE(has(s, "── xray  0s  failed: " + m.rows[2].problem)) << s;
}

TEST_F(PaletteTest, ScrollingClampsAtTheLastPage) {
  addHost("web1", "10.0.0.5", "Web");
  std::string out;
  for (int i = 1; i <= 30; ++i) out += "line" + std::to_string(i) + "\n";
  outputs_["web1"] = out;
  Model m = withExec(80, 15);  // 10 output lines visible; 32 lines in all
  press(m, {"s"});
  type(m, "seq");
  drain(m, key(m, "enter"));
  EXPECT_TRUE(has(screen(m), "  line1\n")) << screen(m);
  for (int i = 0; i < 40; ++i) key(m, "j");
  std::string s = screen(m);
  EXPECT_TRUE(has(s, "  line30\n")) << s;
  EXPECT_FALSE(has(s, "  line21\n")) << s;  // last page: line22..line30 and the blank line
  EXPECT_TRUE(has(s, "  line22\n")) << s;
  // The scroll went past the end by 18; that many "k" keep the same page, one more moves it.
  for (int i = 0; i < 18; ++i) key(m, "k");
  EXPECT_EQ(screen(m), s);
  key(m, "k");
  EXPECT_TRUE(has(screen(m), "  line21\n")) << screen(m);
  key(m, "g");
  EXPECT_TRUE(has(screen(m), "  line1\n")) << screen(m);
}

TEST_F(PaletteTest, RerunTakesTheResultsHostsEvenWhenFilteredOut) {
  addHost("web1", "10.0.0.5", "Web");
  addHost("db", "10.0.0.9", "DB");
  st().Vault().Snippets.push_back({.ID = "up", .Name = "Uptime", .Command = "uptime"});
  Model m = withExec();
  press(m, {"s"});
  drain(m, key(m, "ctrl+a"));  // the snippet is selected: runs on both
  EXPECT_TRUE(has(screen(m), "Uptime   uptime  2 ok")) << screen(m);
  // The browser's filter no longer shows DB (set directly: results mode has no search keys).
  m.search.SetValue("web");
  m.filter();
  ASSERT_EQ(m.shown.size(), 1u);
  calls_.clear();
  drain(m, key(m, "r"));
  std::sort(calls_.begin(), calls_.end());
  EXPECT_EQ(calls_, (std::vector<std::string>{"db:uptime", "web1:uptime"}));
  EXPECT_TRUE(has(screen(m), "uptime   uptime  2 ok")) << screen(m);  // heading: the command
}

TEST_F(PaletteTest, ResultsOfAnEarlierRunAreDropped) {
  addHost("web1", "10.0.0.5", "Web");
  addHost("db", "10.0.0.9", "DB");
  Model m = withExec();
  press(m, {"s"});
  type(m, "hostname");
  kit::Cmd first = key(m, "ctrl+a");
  // Run 1 delivers one result; the other is still on its way when "r" starts run 2.
  kit::Cmd rest;
  for (const auto& msg : kit::Perform(first)) {
    if (msg.has_value()) rest = m.Update(msg);
  }
  ASSERT_EQ(m.results.rows.size(), 1u);
  ASSERT_TRUE(rest);
  key(m, "r");  // run 2 on the host of that one result; run 1 is not cancelled
  ASSERT_EQ(m.results.pending, 1);
  for (const auto& msg : kit::Perform(rest)) {  // run 1's late result
    ASSERT_TRUE(msg.has_value());
    EXPECT_FALSE(m.Update(msg));
  }
  EXPECT_EQ(m.results.pending, 1);
  EXPECT_TRUE(m.results.rows.empty());
  EXPECT_TRUE(has(screen(m), "0 ok · 1 running")) << screen(m);
}

TEST_F(PaletteTest, EscCancelsRunningHosts) {
  addHost("web1", "10.0.0.5", "Web");
  Model m = browser(100, 30);
  m.exec = [](const base::Context& ctx, const std::string&, const std::string&) {
    ctx.Wait();  // until cancelled (or the 60 s deadline)
    return ExecResult{.error = ctx.Err()};
  };
  press(m, {"s"});
  type(m, "sleep 100");
  kit::Cmd cmd = key(m, "enter");
  key(m, "esc");
  EXPECT_EQ(m.mode, Mode::list);
  drain(m, cmd);  // returns only because the run was cancelled
  ASSERT_EQ(m.results.rows.size(), 1u);
  ASSERT_TRUE(m.results.rows[0].err.has_value());
  EXPECT_LT(m.results.rows[0].duration, std::chrono::seconds(30));
}

TEST_F(PaletteTest, RefusalsAndKeys) {
  Model empty = withExec();
  press(empty, {"s"});
  EXPECT_EQ(empty.mode, Mode::list);
  EXPECT_EQ(empty.status, "no host selected");

  addHost("web1", "10.0.0.5", "Web");
  Model m = browser(100, 30);  // no Exec
  press(m, {"s"});
  type(m, "ls");
  EXPECT_FALSE(key(m, "enter"));
  EXPECT_EQ(m.mode, Mode::list);
  EXPECT_EQ(m.status, "running commands is not available here");
  EXPECT_TRUE(m.statusErr);

  // Empty filter line and no snippet: enter does nothing; ctrl+c quits.
  m.exec = fakeExec();
  press(m, {"s"});
  EXPECT_FALSE(key(m, "enter"));
  EXPECT_EQ(m.mode, Mode::palette);
  EXPECT_TRUE(kit::IsQuit(key(m, "ctrl+c")));
}

TEST_F(PaletteTest, SnippetCursorAndScrolling) {
  addHost("web1", "10.0.0.5", "Web");
  for (int i = 0; i < 8; ++i) {
    st().Vault().Snippets.push_back(
        {.ID = "s" + std::to_string(i), .Name = "snip" + std::to_string(i), .Command = "a\nb"});
  }
  Model m = withExec(80, 10);  // 4 visible rows - 2 → at least 3 palette rows
  press(m, {"s"});
  std::string s = screen(m);
  EXPECT_TRUE(has(s, "▸ snip0              a ⏎ b")) << s;
  EXPECT_FALSE(has(s, "snip3")) << s;
  for (int i = 0; i < 20; ++i) key(m, "down");
  EXPECT_EQ(m.palette.cursor, 7);
  s = screen(m);
  EXPECT_TRUE(has(s, "  snip5") && has(s, "▸ snip7") && !has(s, "snip4")) << s;
  key(m, "ctrl+p");
  EXPECT_EQ(m.palette.cursor, 6);
  type(m, "snip2");  // typing filters and clamps the cursor
  EXPECT_EQ(m.palette.cursor, 0);
  EXPECT_EQ(m.palette.selected()->ID, "s2");
}

}  // namespace
}  // namespace cv::tui
