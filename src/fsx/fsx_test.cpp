// Path and mode rules as tables; Local on a temporary tree; Copy in both directions between
// Local and a Remote on OpenSSH's internal-sftp, checked byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "fsx/local.h"
#include "fsx/remote.h"
#include "sshx/dial.h"
#include "tests/sshd/harness.h"

namespace cv::fsx {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(FsxPath, SlashRules) {
  struct Case {
    std::vector<std::string> join;
    std::string want;
  };
  // "/var" and "../etc" meet as "/var/../etc", where ".." cancels "var". At the root ".." has
  // nothing to go up to and vanishes, but in a relative path the surplus one is kept: "a/../../b"
  // becomes "../b".
  for (const Case& c : std::vector<Case>{
           {{"/var", "../etc"}, "/etc"},
           {{"a", "", "b"}, "a/b"},
           {{"", ""}, ""},
           {{"/", "x//y/", "."}, "/x/y"},
           {{"/..", "a"}, "/a"},
           {{"a", "../../b"}, "../b"},
       }) {
    EXPECT_EQ(SlashJoin(c.join), c.want) << testing::PrintToString(c.join);
  }
  struct One {
    std::string in, dir, base;
  };
  // A trailing slash counts differently for the two functions: the directory of "/var/www/" is
  // "/var/www", since nothing follows the last slash, while the base drops the slash first and is
  // still "www".
  for (const One& c : std::vector<One>{
           {"/var/www/", "/var/www", "www"},
           {"/var/www", "/var", "www"},
           {"/", "/", "/"},
           {"///", "/", "/"},
           {"", ".", "."},
           {"file", ".", "file"},
           {"a/b/../c", "a/b/..", "c"},
       }) {
    // The expected directory is cleaned before comparing, so the row "a/b/.." really expects "a".
    EXPECT_EQ(SlashDir(c.in), SlashClean(c.dir)) << c.in;
    EXPECT_EQ(SlashBase(c.in), c.base) << c.in;
  }
}

TEST(FsxMode, Texts) {
  struct Case {
    uint32_t mode;
    std::string text;
  };
  // Modes are octal st_mode values. Type and special bits become letters in front of the nine
  // permission characters, not changes within them as ls shows: 0104755 gives "u" plus
  // "rwxr-xr-x", and 041777 gives both "d" and "t". With no such letter a single "-" leads.
  for (const Case& c : std::vector<Case>{{0100644, "-rw-r--r--"},
                                         {040755, "drwxr-xr-x"},
                                         {0120777, "Lrwxrwxrwx"},
                                         {020620, "Dcrw--w----"},
                                         {060660, "Drw-rw----"},
                                         {010600, "prw-------"},
                                         {0140755, "Srwxr-xr-x"},
                                         {0104755, "urwxr-xr-x"},
                                         {041777, "dtrwxrwxrwx"},
                                         {0102755, "grwxr-xr-x"},
                                         {0, "----------"}}) {
    EXPECT_EQ(ModeText(c.mode), c.text) << std::oct << c.mode;
  }
}

// ASSERT macros need a function returning void. A failure here ends only this helper; the calling
// test runs on, already marked as failed.
void write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(sshtest::WriteFile(path, data, 0644).ok()) << path;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The i * 31 part repeats every 256 bytes; i / 4099 shifts it by one every 4099 bytes. Between
  // neighbouring copy chunks of 262144 bytes that shift amounts to 63 or 64, so a chunk repeated
  // or swapped cannot compare equal. With seed 1 the data starts 1, 32, 63.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 4099) & 0xff);
  return s;
}

TEST(FsxLocal, ReadDirSortedWithLinks) {
  testsupport::TempDir d;
  write(d.Join("b"), "bb");
  ASSERT_EQ(::mkdir(d.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a", d.Join("c").c_str()), 0);
  ASSERT_EQ(::symlink("missing", d.Join("0dangling").c_str()), 0);
  Local fs;
  auto list = fs.ReadDir(d.path());
  ASSERT_TRUE(list.ok());
  std::vector<std::string> rows;
  for (const Entry& e : *list) {
    // One row holds the name, the first mode letter, "dir" or "-", "link" if set, and the size.
    rows.push_back(e.Name + " " + e.Mode.substr(0, 1) + (e.IsDir ? " dir" : " -") +
                   (e.Link ? " link" : "") + " " + std::to_string(e.Size));
  }
  // Mode and size describe a link itself, so its size is the length of its target text: 7 for
  // "missing", 1 for "a". IsDir describes the target, which is why "c" is both L and dir while the
  // dangling link is not a directory.
  EXPECT_THAT(rows, ElementsAre("0dangling L - link 7", "a d dir 4096", "b - - 2",
                                "c L dir link 1"));
  auto st = fs.Stat(d.Join("c"));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsDir);
  // Stat follows the link and describes the directory, with Link left unset; only the name is
  // still that of the link.
  EXPECT_FALSE(st->Link);
  EXPECT_EQ(st->Name, "c");
  auto missing = fs.ReadDir(d.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + d.Join("nope") + ": no such file or directory");
}

TEST(FsxCopy, ProgressStepsMergeOverwriteAndEmptyFiles) {
  testsupport::TempDir src, dst;
  ASSERT_EQ(::mkdir(src.Join("site").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(src.Join("site/sub").c_str(), 0755), 0);
  // 614400 bytes, that is two full copy buffers of 262144 and a rest of 90112, giving three
  // progress calls.
  const std::string big = pattern(600 * 1024, 1);
  write(src.Join("site/big"), big);
  write(src.Join("site/empty"), "");
  write(src.Join("site/sub/x"), "new x");
  // The destination has the tree already in part: merged, files overwritten, others kept.
  ASSERT_EQ(::mkdir(dst.Join("site").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dst.Join("site/sub").c_str(), 0755), 0);
  // Longer than its replacement (21 bytes against 5), so leftover text would show if the target
  // were not truncated.
  write(dst.Join("site/sub/x"), "an older and longer x");
  write(dst.Join("site/keep"), "kept");

  Local fs;
  std::vector<std::string> calls;
  auto st = Copy(fs, src.Join("site"), fs, dst.path(),
                 [&](const std::string& name, int64_t done, int64_t size) {
                   calls.push_back(name + " " + std::to_string(done) + "/" + std::to_string(size));
                 });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The count restarts for each file, and the name is the last path element only ("x", not
  // "sub/x"). "empty" is missing because its first read already returns 0, before any progress
  // call; the stat below checks that the file was created all the same.
  EXPECT_THAT(calls, ElementsAre("big 262144/614400", "big 524288/614400", "big 614400/614400",
                                 "x 5/5"));
  EXPECT_TRUE(sshtest::ReadFile(dst.Join("site/big")) == big);
  EXPECT_EQ(sshtest::ReadFile(dst.Join("site/sub/x")), "new x");
  EXPECT_EQ(sshtest::ReadFile(dst.Join("site/keep")), "kept");
  struct stat s {};
  ASSERT_EQ(::stat(dst.Join("site/empty").c_str(), &s), 0);
  EXPECT_EQ(s.st_size, 0);

  // A file where the tree wants a directory: the mkdir error surfaces below it.
  testsupport::TempDir dst2;
  // Mkdir fails on the existing file, but Stat finds something there, so the copy goes on and
  // fails when it creates the first child beneath a path that is no directory.
  write(dst2.Join("site"), "a file");
  auto clash = Copy(fs, src.Join("site"), fs, dst2.path(), nullptr);
  ASSERT_FALSE(clash.ok());
  EXPECT_THAT(clash.error().message(), HasSubstr("not a directory"));
  // A destination directory that cannot be made at all.
  auto nodir = Copy(fs, src.Join("site"), fs, dst.Join("no/such"), nullptr);
  ASSERT_FALSE(nodir.ok());
  EXPECT_EQ(nodir.error().message(), "mkdir " + dst.Join("no/such/site") + ": mkdir " +
                                         dst.Join("no/such/site") + ": no such file or directory");
}

// Links: a link to a directory is copied as one; a dangling link ends the copy with the open
// error; a link back to an ancestor ends it with an error naming the link, and everything
// copied before stays.
TEST(FsxCopy, LinksFollowedDanglingAndLoops) {
  testsupport::TempDir src, dst;
  ASSERT_EQ(::mkdir(src.Join("t").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(src.Join("outside").c_str(), 0755), 0);
  write(src.Join("outside/o"), "o");
  write(src.Join("t/a"), "a");
  // Link text resolves from the directory holding the link, so this leads to the sibling
  // "outside", which is not among the directories being copied and passes the loop check.
  ASSERT_EQ(::symlink("../outside", src.Join("t/b").c_str()), 0);
  Local fs;
  ASSERT_TRUE(Copy(fs, src.Join("t"), fs, dst.path(), nullptr).ok());
  EXPECT_EQ(sshtest::ReadFile(dst.Join("t/b/o")), "o");

  // Leads back to "t" itself. Entries are copied in name order, so "a" and "b" are done before "c"
  // fails, and "d" is not reached.
  ASSERT_EQ(::symlink("../t", src.Join("t/c").c_str()), 0);
  write(src.Join("t/d"), "after the loop");
  testsupport::TempDir dst2;
  auto loop = Copy(fs, src.Join("t"), fs, dst2.path(), nullptr);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "copy " + src.Join("t/c") + ": symbolic link loops back to " +
                                        src.Join("t"));
  EXPECT_EQ(sshtest::ReadFile(dst2.Join("t/a")), "a");
  EXPECT_EQ(sshtest::ReadFile(dst2.Join("t/b/o")), "o");
  EXPECT_FALSE(base::Exists(dst2.Join("t/d")));
  ASSERT_EQ(::unlink(src.Join("t/c").c_str()), 0);

  // The name sorts first, so this copy fails at its first entry. A dangling link is not listed as
  // a directory, so it is treated as a file and fails on opening the source.
  ASSERT_EQ(::symlink("gone", src.Join("t/0link").c_str()), 0);
  testsupport::TempDir dst3;
  auto dangling = Copy(fs, src.Join("t"), fs, dst3.path(), nullptr);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message(),
            "open " + src.Join("t/0link") + ": no such file or directory");
}

// ---- Remote, on a real sshd ----

class FsxRemote : public ::testing::Test {
 protected:
  // One server serves all tests of the suite. The key pair has to exist before Start, since its
  // public line goes into the server's authorized keys.
  static void SetUpTestSuite() {
    home_ = new sshtest::TestHome();
    auto key = sshtest::GenerateKey(home_->path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = new sshtest::KeyPair(*key);
    sshd_ = new sshtest::Sshd();
    sshd_->options().authorized_keys = {key_->public_line};
    ASSERT_TRUE(sshd_->Start().ok());
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete home_;
  }
  void SetUp() override {
    sshx::Target t;
    t.Address = "127.0.0.1";
    t.Port = sshd_->port();
    t.Username = sshtest::CurrentUserName();
    t.KeyPath = key_->private_path;
    // Accepts whatever host key the test server presents, so dialing needs no known key and no
    // prompt.
    t.HostKey = [](const sshx::HostKeyPrompt&) -> base::Result<bool> { return true; };
    auto c = sshx::Dial(t);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ssh_ = std::move(*c);
    auto r = NewRemote("web", *ssh_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    remote_ = std::move(*r);
  }
  void TearDown() override {
    // The remote was built on the connection, so it is released before the connection closes.
    remote_.reset();
    // TearDown also runs when SetUp stopped early, for example on a failed dial, and then there is
    // no client to close.
    if (ssh_) ssh_->Close();
  }

  static sshtest::TestHome* home_;
  static sshtest::KeyPair* key_;
  static sshtest::Sshd* sshd_;
  std::unique_ptr<sshx::Client> ssh_;
  std::unique_ptr<Remote> remote_;
};
// Starting as null makes the deletes in TearDownTestSuite harmless for anything the setup did not
// get to create.
sshtest::TestHome* FsxRemote::home_ = nullptr;
sshtest::KeyPair* FsxRemote::key_ = nullptr;
sshtest::Sshd* FsxRemote::sshd_ = nullptr;

TEST_F(FsxRemote, ListingAndCopyBothWays) {
  EXPECT_EQ(remote_->Name(), "web");
  auto home = remote_->Home();
  ASSERT_TRUE(home.ok());
  // The login directory is the account's, not the test's HOME.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(getpwuid(::getuid())->pw_dir, real), nullptr);
  EXPECT_EQ(*home, real);

  testsupport::TempDir src, mid, back;
  ASSERT_EQ(::mkdir(src.Join("t").c_str(), 0755), 0);
  // Mode 0700 here, yet the listing below expects drwxr-xr-x: Copy passes no mode to Mkdir, so
  // permissions are not carried over.
  ASSERT_EQ(::mkdir(src.Join("t/d").c_str(), 0700), 0);
  // Twelve copy buffers plus 11 bytes, so the size is not a multiple of the buffer.
  const std::string big = pattern(3 * 1024 * 1024 + 11, 2);
  write(src.Join("t/big"), big);
  write(src.Join("t/d/small"), "small");
  write(src.Join("t/empty"), "");
  Local local;
  // The server runs on this machine, so paths under `mid` work both as remote paths and for direct
  // local calls such as the symlink below.
  ASSERT_TRUE(Copy(local, src.Join("t"), *remote_, mid.path(), nullptr).ok());
  ASSERT_EQ(::symlink("d", mid.Join("t/ld").c_str()), 0);

  auto list = remote_->ReadDir(mid.Join("t"));
  ASSERT_TRUE(list.ok());
  std::vector<std::string> rows;
  for (const Entry& e : *list) {
    rows.push_back(e.Name + " " + e.Mode + (e.IsDir ? " dir" : "") + (e.Link ? " link" : ""));
  }
  // Sorted here so that the check does not depend on the order in which the remote lists entries.
  std::sort(rows.begin(), rows.end());
  EXPECT_THAT(rows, ElementsAre("big -rw-r--r--", "d drwxr-xr-x dir", "empty -rw-r--r--",
                                "ld Lrwxrwxrwx dir link"));

  ASSERT_TRUE(Copy(*remote_, mid.Join("t"), local, back.path(), nullptr).ok());
  EXPECT_TRUE(sshtest::ReadFile(back.Join("t/big")) == big);
  EXPECT_EQ(sshtest::ReadFile(back.Join("t/d/small")), "small");
  // The link arrives as a real directory with its own copy of the contents.
  EXPECT_EQ(sshtest::ReadFile(back.Join("t/ld/small")), "small");

  // A remote link back to an ancestor is refused by its canonical path.
  ASSERT_EQ(::symlink("..", mid.Join("t/d/up").c_str()), 0);
  testsupport::TempDir again;
  auto loop = Copy(*remote_, mid.Join("t"), local, again.path(), nullptr);
  ASSERT_FALSE(loop.ok());
  // Only the end of the message is compared: depending on listing order the loop is met as t/d/up
  // or, through the other link, as t/ld/up, and both lead back to "t".
  EXPECT_THAT(loop.error().message(), HasSubstr("symbolic link loops back to " + mid.Join("t")));
  EXPECT_TRUE(base::Exists(again.Join("t")));

  ASSERT_TRUE(remote_->Rename(mid.Join("t/big"), mid.Join("t/big2")).ok());
  ASSERT_TRUE(remote_->Remove(mid.Join("t/big2")).ok());
  // The tree still contains both links, one of them pointing back to "t", when it is removed as a
  // whole.
  ASSERT_TRUE(remote_->RemoveAll(mid.Join("t")).ok());
  EXPECT_FALSE(base::Exists(mid.Join("t")));
  auto gone = remote_->Stat(mid.Join("t"));
  ASSERT_FALSE(gone.ok());
  // The remote's text for a missing path is "no such file", shorter than the local "no such file
  // or directory".
  EXPECT_EQ(gone.error().message(), "stat " + mid.Join("t") + ": no such file");
}

}  // namespace
}  // namespace cv::fsx
