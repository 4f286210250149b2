// The file browser on two scratch directories of the local disk, each behind a file system
// whose home is that directory (and whose operations can be made to fail).
#include "tui/sftp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fsx/local.h"
#include "store/testing.h"
#include "tui/kit/color.h"
#include "tui/kit/width.h"
#include "tui/text.h"
#include "tui/theme.h"

namespace cv::tui {
namespace {

// The local disk with its own home directory and name.
class Rooted final : public fsx::FS {
 public:
  Rooted(std::string name, std::string home) : name_(std::move(name)), home_(std::move(home)) {}
  std::string Name() const override { return name_; }
  // An empty home directory turns into an error here, which is how the tests stand in for a host
  // whose home cannot be found.
  base::Result<std::string> Home() override {
    if (home_.empty()) return base::Errorf("no home");
    return home_;
  }
  base::Result<std::vector<fsx::Entry>> ReadDir(const std::string& d) override {
    return l_.ReadDir(d);
  }
  base::Result<fsx::Entry> Stat(const std::string& p) override { return l_.Stat(p); }
  base::Result<std::unique_ptr<fsx::Reader>> Open(const std::string& p) override {
    return l_.Open(p);
  }
  base::Result<std::unique_ptr<fsx::Writer>> Create(const std::string& p) override {
    return l_.Create(p);
  }
  base::Status Mkdir(const std::string& p) override { return l_.Mkdir(p); }
  base::Status Remove(const std::string& p) override { return l_.Remove(p); }
  base::Status RemoveAll(const std::string& p) override { return l_.RemoveAll(p); }
  base::Status Rename(const std::string& a, const std::string& b) override {
    // The pair is noted before the disk is asked, so a rename shows up in the list even when it
    // then fails.
    renames.push_back(a + " -> " + b);
    return l_.Rename(a, b);
  }
  std::string Join(const std::vector<std::string>& e) const override { return l_.Join(e); }
  using FS::Join;
  std::string Dir(const std::string& p) const override { return l_.Dir(p); }
  std::string Base(const std::string& p) const override { return l_.Base(p); }
  base::Result<std::string> DirKey(const std::string& p) override { return l_.DirKey(p); }

  std::vector<std::string> renames;

 private:
  fsx::Local l_;
  std::string name_, home_;
};

std::string screen(const SFTP& m) {
  std::string out;
  for (auto line : kit::SplitLines(m.View())) {
    // Padding is cut from the right so that expected text need not count it. For a blank line the
    // search gives npos, npos + 1 wraps to 0, and the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class SFTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::SetColorProfile(kit::ColorProfile::kPlain);
    SetTheme(ResolveTheme("velmora").first);
    mkdir("l");
    mkdir("r");
  }
  std::string path(const std::string& rel) { return dir_.Path(rel); }
  // The assertion returns from this helper alone: a failed mkdir marks the test as failed, but the
  // test body goes on.
  void mkdir(const std::string& rel) { ASSERT_TRUE(fsx::Local().Mkdir(path(rel)).ok()) << rel; }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(path(rel), std::ios::binary) << data;
  }
  std::string read(const std::string& rel) {
    std::ifstream f(path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  SFTP open(int w = 100, int h = 20) {
    auto s = NewSFTP(local_, remote_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    SFTP m = std::move(*s);
    (void)m.Update(kit::Msg(kit::WindowSizeMsg{w, h}));
    return m;
  }
  static kit::Cmd key(SFTP& m, const std::string& k, const std::string& text = "") {
    return m.Update(kit::Msg(kit::KeyMsg{k, text}));
  }
  static void type(SFTP& m, std::string_view s) {
    // Each byte goes in as a key of its own, with the same string as name and text, so only ASCII
    // can be typed this way.
    for (char c : s) key(m, std::string(1, c), std::string(1, c));
  }
  static std::vector<std::string> names(const pane& p) {
    std::vector<std::string> out;
    // `shown` holds indexes into `entries`, so this gives the names in the order of the screen,
    // without the entries that are filtered out.
    for (int i : p.shown) out.push_back(p.entries[static_cast<size_t>(i)].Name);
    return out;
  }

  // Must stay ahead of the two file systems: members are initialised in the order they are
  // declared, and both take their home from this directory. The screens built in the tests hold
  // plain pointers to `local_` and `remote_`, which live as long as the fixture.
  store::testing::TempDir dir_;
  Rooted local_{"Local", dir_.Path("l")};
  Rooted remote_{"web1", dir_.Path("r")};
};

TEST_F(SFTPTest, ListingOrderHiddenFilesAndTabs) {
  mkdir("r/beta");
  mkdir("r/Alpha");
  mkdir("r/.cache");
  write("r/b.txt", "x");
  write("r/A.txt", "x");
  write("r/.env", "x");
  SFTP m = open();
  EXPECT_EQ(m.active, 1);
  pane& r = *m.panes[1];
  EXPECT_EQ(names(r), (std::vector<std::string>{"Alpha", "beta", "A.txt", "b.txt"}));
  key(m, ".");
  // A dot sorts ahead of the letters, so each hidden entry leads its own group, while directories
  // still come before files.
  EXPECT_EQ(names(r),
            (std::vector<std::string>{".cache", "Alpha", "beta", ".env", "A.txt", "b.txt"}));
  std::string s = screen(m);
  EXPECT_TRUE(has(s, "SFTP")) << s;
  EXPECT_TRUE(has(s, "⌂ Local") && has(s, "⇄ web1")) << s;
  EXPECT_TRUE(has(s, "▸ .cache/")) << s;
  EXPECT_TRUE(has(s, "(empty)")) << s;  // the local pane
  EXPECT_TRUE(has(s, "1 B")) << s;
  m.status = "something";
  key(m, "tab");
  EXPECT_EQ(m.active, 0);
  EXPECT_EQ(m.status, "");
  key(m, "l");
  EXPECT_EQ(m.active, 1);
}

TEST_F(SFTPTest, WalkingDirectories) {
  mkdir("r/a");
  mkdir("r/b");
  mkdir("r/b/inner");
  write("r/file", "x");
  SFTP m = open();
  pane& r = *m.panes[1];
  // The rows are a, b and file, so one step down from the top lands on b, index 1.
  key(m, "j");
  key(m, "enter");
  EXPECT_EQ(r.path, path("r/b"));
  EXPECT_EQ(names(r), std::vector<std::string>{"inner"});
  key(m, "backspace");
  EXPECT_EQ(r.path, path("r"));
  EXPECT_EQ(r.cursor, 1);  // on b, the directory just left
  key(m, "G");
  key(m, "enter");  // a file: nothing
  EXPECT_EQ(r.path, path("r"));
  // At the root, "-" does nothing.
  r.path = "/";
  // Setting `path` changes nothing on its own; the listing and `err` follow only after load().
  r.load();
  key(m, "-");
  EXPECT_EQ(r.path, "/");
  // An unreadable directory shows its error; backspace still leads out.
  r.path = path("r/missing");
  r.load();
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(has(screen(m), "no such")) << screen(m);
  key(m, "backspace");
  EXPECT_EQ(r.path, path("r"));
  // The error goes away because moving to the parent reads a directory that exists.
  EXPECT_TRUE(r.err.empty());
}

TEST_F(SFTPTest, CopyADirectoryAcrossWithProgress) {
  mkdir("l/site");
  const std::string big(600 * 1024, 'z');  // three chunks of the copy
  write("l/site/big.bin", big);
  write("l/site/small.txt", "hi");
  SFTP m = open();
  key(m, "tab");  // local pane: copy to the remote one
  kit::Cmd cmd = key(m, "c");
  ASSERT_TRUE(m.busy);
  EXPECT_EQ(m.transfer, "site");
  // Twenty empty cells for 0 percent. The three spaces before "0%" are one separator and two from
  // padding the number to three places.
  EXPECT_TRUE(has(screen(m), "Copying site  [░░░░░░░░░░░░░░░░░░░░]   0%")) << screen(m);
  // Every key but ctrl+c is ignored while copying.
  EXPECT_FALSE(kit::IsQuit(key(m, "q")));
  key(m, "tab");
  EXPECT_EQ(m.active, 0);

  std::vector<std::string> seen;
  // Stands in for the program's loop: run the command, hand its messages to Update, and go on with
  // the command that comes back. An empty command ends the copy, and the guard stops a chain that
  // would not end.
  for (int guard = 0; cmd && guard < 50; ++guard) {
    kit::Cmd next;
    for (const auto& msg : kit::Perform(cmd)) {
      if (!msg.has_value()) continue;
      next = m.Update(msg);
      // Recorded only while busy, so the message that finishes the copy adds no entry.
      if (m.busy) seen.push_back(fmt::format("{} {}", m.transfer, m.transferPct));
    }
    cmd = next;
  }
  EXPECT_FALSE(m.busy);
  ASSERT_FALSE(seen.empty());
  // 262144 × 100 / 614400 is 42.67, cut to 42.
  EXPECT_EQ(seen.front(), "big.bin 42");  // 262144 of 614400 bytes
  EXPECT_EQ(m.status, "Copied to web1");
  EXPECT_EQ(read("r/site/big.bin"), big);
  EXPECT_EQ(read("r/site/small.txt"), "hi");
  EXPECT_EQ(names(*m.panes[1]), std::vector<std::string>{"site"});  // reloaded by itself
}

TEST_F(SFTPTest, CopyFailureIsReported) {
  write("r/f.txt", "data");
  SFTP m = open();
  // The path is changed without a load, so the pane keeps its old listing and the missing
  // directory is first met by the copy itself.
  m.panes[0]->path = path("l/gone");  // the destination directory does not exist
  kit::Cmd cmd = key(m, "space");
  for (int guard = 0; cmd && guard < 10; ++guard) {
    kit::Cmd next;
    for (const auto& msg : kit::Perform(cmd)) {
      if (msg.has_value()) next = m.Update(msg);
    }
    cmd = next;
  }
  EXPECT_FALSE(m.busy);
  EXPECT_TRUE(m.statusErr);
  // Only the prefix is compared, since the rest is the wording of the underlying error.
  EXPECT_TRUE(has(m.status, "transfer failed: ")) << m.status;
}

TEST_F(SFTPTest, DeleteRenameAndMkdir) {
  mkdir("r/logs");
  write("r/logs/a", "x");
  write("r/note", "x");
  SFTP m = open();
  // The cursor starts on logs because directories are listed before files. This key only asks; the
  // file read after "n" shows that nothing was removed.
  key(m, "d");
  EXPECT_TRUE(has(screen(m), "Delete directory and everything in it logs? y / n")) << screen(m);
  key(m, "n");
  EXPECT_EQ(read("r/logs/a"), "x");
  key(m, "d");
  key(m, "y");
  EXPECT_EQ(m.status, "Deleted logs");
  EXPECT_EQ(names(*m.panes[1]), std::vector<std::string>{"note"});
  // The listing has shrunk to one entry, so the cursor is now on note and the question is worded
  // for a file.
  key(m, "d");
  EXPECT_TRUE(has(screen(m), "Delete file note? y / n")) << screen(m);
  key(m, "esc");
  EXPECT_EQ(m.mode, sftpMode::browse);

  // Rename opens with the current name; enter unchanged still calls the rename.
  key(m, "R");
  EXPECT_EQ(m.prompt.Value(), "note");
  EXPECT_TRUE(has(screen(m), "Rename to:  > note")) << screen(m);
  key(m, "enter");
  // Comparing the whole list also proves that there was exactly one call so far.
  EXPECT_EQ(remote_.renames, std::vector<std::string>{path("r/note") + " -> " + path("r/note")});
  EXPECT_EQ(m.status, "rename: note");
  key(m, "R");
  // The prompt opens with its cursor at the end: "note" loses its last letter to become "not", and
  // the x makes it "notx".
  key(m, "backspace");
  type(m, "x");
  key(m, "enter");
  EXPECT_EQ(m.status, "rename: notx");
  EXPECT_EQ(read("r/notx"), "x");

  key(m, "m");
  EXPECT_TRUE(has(screen(m), "New directory:  >")) << screen(m);
  EXPECT_TRUE(has(screen(m), "enter confirm · esc cancel")) << screen(m);
  key(m, "enter");  // empty: nothing
  // The old status is still there, so no directory was attempted. The prompt has closed as well:
  // otherwise the next "m" would be typed into it and the directory would be called "mlogs".
  EXPECT_EQ(m.status, "rename: notx");
  key(m, "m");
  type(m, "logs");
  key(m, "enter");
  EXPECT_EQ(m.status, "mkdir: logs");
  key(m, "m");
  type(m, "logs");
  key(m, "enter");  // exists already
  EXPECT_TRUE(m.statusErr);
  EXPECT_EQ(names(*m.panes[1]), (std::vector<std::string>{"logs", "notx"}));
}

TEST_F(SFTPTest, FormattingAndLayout) {
  struct {
    int64_t n;
    const char* text;
  } sizes[] = {{0, "0 B"},       {512, "512 B"},      {1023, "1023 B"},      {1024, "1.0 KB"},
               {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(human(c.n), c.text) << c.n;
  EXPECT_EQ(progressBar(50, 4), "[██░░]");
  EXPECT_EQ(progressBar(150, 2), "[██]");
  EXPECT_EQ(progressBar(-5, 2), "[░░]");
  EXPECT_EQ(relTime({}), "");
  // relTime works in local time, so the zone is pinned to match the UTC times built below. tzset()
  // is needed because localtime_r is not bound to read TZ again by itself.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  auto at = [](int y, int mo, int d, int h, int mi) {
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi);
  };
  EXPECT_EQ(relTime(at(2026, 3, 7, 9, 41), at(2026, 3, 7, 18, 0)), "09:41");
  EXPECT_EQ(relTime(at(2026, 3, 7, 9, 41), at(2026, 12, 16, 18, 0)), "Mar 7 09:41");
  EXPECT_EQ(relTime(at(2024, 3, 7, 9, 41), at(2026, 12, 16, 18, 0)), "2024-03-07");

  // 60 cells: panes of 30 and 29 (plus the right pane's border); 50 cells: the left stays 30.
  for (auto [w, left] : {std::pair{60, 30}, std::pair{50, 30}, std::pair{101, 50}}) {
    // At 60 cells (60 − 1) / 2 is 29, raised to 30; at 50 it is 24, also raised to 30; at 101 it
    // is 50 and the minimum plays no part.
    SFTP m = open(w, 20);
    auto lines = kit::SplitLines(m.View());
    ASSERT_GT(lines.size(), 2u);
    const std::string& row = lines[1];  // the panes' first line: the two paths
    // The left pane has no border of its own, so the first bar in the row belongs to the right
    // pane. Before it come the left pane and one blank cell, hence left + 1. The offset is in
    // bytes, so the text before it is measured in cells.
    const size_t border = row.find("│");
    ASSERT_NE(border, std::string::npos) << row;
    EXPECT_EQ(kit::StringWidth(row.substr(0, border)), left + 1) << w;
  }
}

TEST_F(SFTPTest, AFileSystemWithoutHomeCannotOpen) {
  Rooted homeless("web1", "");
  auto s = NewSFTP(local_, homeless);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "remote: no home");
  // The same homeless file system on the other side: the prefix follows the position of the
  // argument, not the name of the file system.
  s = NewSFTP(homeless, remote_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "local: no home");
}

TEST_F(SFTPTest, PagingAndScrolling) {
  // Two digits with a leading zero make the order by name the same as the order by number.
  for (int i = 0; i < 30; ++i) write(fmt::format("r/f{:02}", i), "x");
  SFTP m = open(100, 12);  // 5 rows
  EXPECT_EQ(m.page(), 5);
  key(m, "pgdown");
  // Half a page: 5 / 2 = 2.
  EXPECT_EQ(m.panes[1]->cursor, 2);
  key(m, "G");
  EXPECT_EQ(m.panes[1]->cursor, 29);
  std::string s = screen(m);
  // With the cursor at 29 and 5 rows, the first row drawn is 29 − 5 + 1 = 25, so f24 is just off
  // the top.
  EXPECT_TRUE(has(s, "▸ f29") && has(s, "f25") && !has(s, "f24")) << s;
  key(m, "ctrl+u");
  EXPECT_EQ(m.panes[1]->cursor, 27);
  key(m, "home");
  EXPECT_EQ(m.panes[1]->cursor, 0);
  key(m, "k");
  EXPECT_EQ(m.panes[1]->cursor, 0);
  EXPECT_TRUE(kit::IsQuit(key(m, "q")));
}

}  // namespace
}  // namespace cv::tui
