// put and get: the byte counts and directory creation as units, the live progress line with a
// fake clock, and the commands as real cv processes against one sshd shared by the suite, every
// copied tree compared with its source by SHA-256 per file.

#include "cli/put.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/fd.h"
#include "base/file.h"
#include "fsx/local.h"
#include "store/store.h"
#include "tests/sshd/harness.h"
#include "tests/support/process.h"

namespace cv::cli {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

TEST(PutUnits, HumanBytes) {
  struct Case {
    int64_t n;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, "0B"},
                                         {1023, "1023B"},
                                         {1024, "1.0KB"},
                                         {1536, "1.5KB"},
                                         {1048575, "1024.0KB"},
                                         {1048576, "1.0MB"},
                                         {int64_t{5} << 30, "5.0GB"},
                                         {int64_t{3} << 40, "3.0TB"},
                                         {int64_t{2048} << 40, "2048.0TB"}}) {
    EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
  }
}

TEST(PutUnits, MkdirAllStepByStep) {
  testsupport::TempDir d;
  fsx::Local fs;
  // Backslashes are separators; existing steps are passed over.
  ASSERT_TRUE(mkdirAll(fs, d.path() + "\\a\\b/c/").ok());
  EXPECT_TRUE(base::Exists(d.Join("a/b/c")));
  ASSERT_TRUE(mkdirAll(fs, d.Join("a/b/c")).ok());
  for (const std::string trivial : {"", "/", "."}) EXPECT_TRUE(mkdirAll(fs, trivial).ok());
  ASSERT_TRUE(sshtest::WriteFile(d.Join("file"), "x").ok());
  auto blocked = mkdirAll(fs, d.Join("file/sub"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "mkdir " + d.Join("file") + ": file exists");
}

TEST(PutUnits, ProgressLineThrottledAndErased) {
  std::ostringstream out;
  auto now = std::chrono::steady_clock::time_point{};
  ProgressLine line(out, [&] { return now; });
  const int64_t size = 4 << 20;
  line.Update("small", 100, 100);  // up to 1 MiB: no line at all
  line.Update("small", 1 << 20, 1 << 20);
  EXPECT_EQ(out.str(), "");
  now += 1s;
  line.Update("big", 1 << 20, size);
  now += 50ms;
  line.Update("big", 2 << 20, size);  // within 100 ms of the last drawing: skipped
  now += 950ms;
  line.Update("big", 3 << 20, size);
  line.Update("big", size, size);
  EXPECT_EQ(out.str(),
            "\r\x1b[Kbig  1.0MB / 4.0MB  -  - left"
            "\r\x1b[Kbig  3.0MB / 4.0MB  3.0MB/s  0s left"
            "\r\x1b[K");
}

// ---- the commands as real processes ----

std::string sha256(const std::string& path) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  base::Fd fd(::open(path.c_str(), O_RDONLY));
  if (!fd) return "<unreadable>";
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) break;
    crypto_hash_sha256_update(&st, buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  char hex[sizeof out * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, out, sizeof out);
  return hex;
}

// relative path -> "dir" or the file's SHA-256, links followed (as the copy follows them).
void digest(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out[rel] = "<missing>";
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    out[rel] = sha256(path);
    return;
  }
  out[rel] = "dir";
  for (const std::string& name : testsupport::ListDir(path)) {
    digest(root, rel.empty() ? name : rel + "/" + name, out);
  }
}
std::map<std::string, std::string> digest(const std::string& root) {
  std::map<std::string, std::string> out;
  digest(root, "", out);
  return out;
}

void write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(sshtest::WriteFile(path, data, 0644).ok()) << path;
}
void mkdir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

class PutE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir();
    auto key = sshtest::GenerateKey(keys_->path(), "id");
    ASSERT_TRUE(key.ok());
    key_ = new sshtest::KeyPair(*key);
    sshd_ = new sshtest::Sshd();
    sshd_->options().authorized_keys = {key_->public_line};
    auto st = sshd_->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    home_ = sandbox_.Join("home");
    mkdir(home_);
    mkdir(home_ + "/.ssh");
    write(home_ + "/.ssh/known_hosts", "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " +
                                           sshd_->HostPublicKey().value() + "\n");
    auto st = store::Load(home_ + "/vault.yaml");
    ASSERT_TRUE(st.ok());
    model::Identity me;
    me.ID = "me";
    me.Name = "me";
    me.Username = sshtest::CurrentUserName();
    me.KeyPath = key_->private_path;
    model::Host web;
    web.ID = "web";
    web.Label = "web";
    web.Address = "127.0.0.1";
    web.Endpoint = {model::Endpoint{std::string(model::kProtocolSSH), sshd_->port(), ""}};
    web.Identity = "me";
    st->Vault().Identities = {me};
    st->Vault().Hosts = {web};
    ASSERT_TRUE(st->Save().ok());
    local_ = sandbox_.Join("local");
    remote_ = sandbox_.Join("remote");
    mkdir(local_);
    mkdir(remote_);
  }

  // cv in the sandbox with its working directory in local_.
  testsupport::ProcessResult cv(const std::vector<std::string>& args) {
    testsupport::ProcessOptions o;
    o.cwd = local_;
    o.env["HOME"] = home_;
    o.env["XDG_CONFIG_HOME"] = home_ + "/.config";
    o.env["CORVANE_VAULT"] = home_ + "/vault.yaml";
    o.env["CORVANE_SECRETS"] = home_ + "/secrets.age";
    o.env["CORVANE_PASSPHRASE"] = std::nullopt;
    o.env["SSH_AUTH_SOCK"] = std::nullopt;
    auto r = testsupport::RunProcess(testsupport::CvBinary(), args, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : testsupport::ProcessResult{};
  }
  void expect(const std::vector<std::string>& args, int code, const std::string& out,
              const std::string& err = "") {
    auto r = cv(args);
    EXPECT_EQ(r.exit_code, code) << testing::PrintToString(args) << "\n" << r.err;
    EXPECT_EQ(r.out, out) << testing::PrintToString(args);
    EXPECT_EQ(r.err, err) << testing::PrintToString(args);
  }

  static testsupport::TempDir* keys_;
  static sshtest::KeyPair* key_;
  static sshtest::Sshd* sshd_;
  testsupport::TempDir sandbox_;
  std::string home_, local_, remote_;
};
testsupport::TempDir* PutE2E::keys_ = nullptr;
sshtest::KeyPair* PutE2E::key_ = nullptr;
sshtest::Sshd* PutE2E::sshd_ = nullptr;

// ./site copies the directory (creating the destination's missing parents); ./site/ copies its
// contents. Empty files are copied but not counted; a file larger than 1 MiB has no progress
// line when standard error is not a terminal.
TEST_F(PutE2E, DirectoryOrContentsBothWays) {
  mkdir(local_ + "/site");
  mkdir(local_ + "/site/css");
  write(local_ + "/site/index.html", "<html>");
  write(local_ + "/site/css/a.css", std::string(1536, 'c'));
  write(local_ + "/site/empty", "");
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  write(local_ + "/site/big.bin", big);

  const std::string www = remote_ + "/var/www";
  expect({"put", "web", "./site", www}, 0,
         "  3.0MB  big.bin\n  1.5KB  a.css\n  6B  index.html\n"
         "Sent site \u2192 " + www + " (3 files, 3.0MB)\n");
  EXPECT_EQ(digest(www + "/site"), digest(local_ + "/site"));

  const std::string flat = remote_ + "/flat";
  expect({"put", "web", "--quiet", "./site/", flat}, 0,
         "Sent site/* \u2192 " + flat + " (3 files, 3.0MB)\n");
  EXPECT_EQ(digest(flat), digest(local_ + "/site"));

  // A remote listing comes in the server's order.
  auto got = cv({"get", "web", www + "/site", "back"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  std::vector<std::string> lines;
  std::istringstream in(got.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << got.out;
  EXPECT_EQ(lines.back(), "Fetched site \u2192 back (3 files, 3.0MB)");
  lines.pop_back();
  EXPECT_THAT(lines, testing::UnorderedElementsAre("  1.5KB  a.css", "  3.0MB  big.bin",
                                                   "  6B  index.html"));
  EXPECT_EQ(digest(local_ + "/back/site"), digest(local_ + "/site"));
}

TEST_F(PutE2E, OverwriteMergeAndCounts) {
  write(local_ + "/notes.txt", "first");
  expect({"put", "web", "notes.txt", remote_}, 0,
         "  5B  notes.txt\nSent notes.txt \u2192 " + remote_ + " (1 file, 5B)\n");
  write(local_ + "/notes.txt", "second, longer");
  expect({"put", "web", "-quiet", "notes.txt", remote_}, 0,
         "Sent notes.txt \u2192 " + remote_ + " (1 file, 14B)\n");
  EXPECT_EQ(sha256(remote_ + "/notes.txt"), sha256(local_ + "/notes.txt"));

  mkdir(local_ + "/d");
  write(local_ + "/d/new", "new");
  mkdir(remote_ + "/d");
  write(remote_ + "/d/old", "old");
  expect({"put", "web", "--quiet", "d", remote_}, 0,
         "Sent d \u2192 " + remote_ + " (1 file, 3B)\n");
  EXPECT_EQ(sshtest::ReadFile(remote_ + "/d/old"), "old");
  EXPECT_EQ(sha256(remote_ + "/d/new"), sha256(local_ + "/d/new"));

  // Only empty files: copied, but "0 files".
  mkdir(remote_ + "/e");
  write(remote_ + "/e/zero", "");
  expect({"get", "web", remote_ + "/e", "."}, 0, "Fetched e \u2192 . (0 files, 0B)\n");
  EXPECT_TRUE(base::Exists(local_ + "/e/zero"));

  // A destination typed with backslashes is made of directories, not of one odd name.
  expect({"put", "web", "--quiet", "notes.txt", remote_ + "\\x\\y"}, 0,
         "Sent notes.txt \u2192 " + remote_ + "\\x\\y (1 file, 14B)\n");
  EXPECT_EQ(sha256(remote_ + "/x/y/notes.txt"), sha256(local_ + "/notes.txt"));

  expect({"put", "web", "notes.txt"}, 1, "",
         "cv put: usage: cv put <host> <local path> <remote dir>\n");
  expect({"get", "web"}, 1, "", "cv get: usage: cv get <host> <remote path> <local dir>\n");
}

TEST_F(PutE2E, AwkwardNamesRoundTrip) {
  mkdir(local_ + "/t");
  mkdir(local_ + "/t/with space");
  write(local_ + "/t/with space/line\nbreak", "newline in the name");
  write(local_ + "/t/caf\u00e9 \u65e5\u672c", "non-ASCII");
  write(local_ + "/t/-dash", "dash");
  auto up = cv({"put", "web", "--quiet", "t", remote_});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(digest(remote_ + "/t"), digest(local_ + "/t"));
  auto down = cv({"get", "web", "--quiet", remote_ + "/t", "again"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(digest(local_ + "/again/t"), digest(local_ + "/t"));
}

TEST_F(PutE2E, ErrorsEndTheCopyWithoutASummary) {
  // No such file, either side.
  expect({"put", "web", "nope", remote_}, 1, "",
         "cv put: stat nope: no such file or directory\n");
  expect({"get", "web", remote_ + "/nope", "."}, 1, "",
         "cv get: stat " + remote_ + "/nope: no such file\n");
  // Permission denied (the kernel refuses new directories in /sys even to root).
  write(local_ + "/f", "f");
  expect({"put", "web", "f", "/sys/cv-test/x"}, 1, "",
         "cv put: create /sys/cv-test/x: mkdir /sys/cv-test: permission denied\n");

  // A dangling link ends the copy with the open error; what came before it stays.
  mkdir(local_ + "/t");
  write(local_ + "/t/a", "a");
  ASSERT_EQ(::symlink("gone", (local_ + "/t/b").c_str()), 0);
  write(local_ + "/t/c", "c");
  expect({"put", "web", "t", remote_}, 1, "  1B  a\n",
         "cv put: open t/b: no such file or directory\n");
  EXPECT_EQ(sshtest::ReadFile(remote_ + "/t/a"), "a");
  EXPECT_FALSE(base::Exists(remote_ + "/t/c"));
  ASSERT_EQ(::unlink((local_ + "/t/b").c_str()), 0);

  // A link back to an ancestor: refused, naming the link, on either side.
  mkdir(local_ + "/t/sub");
  ASSERT_EQ(::symlink("..", (local_ + "/t/sub/up").c_str()), 0);
  expect({"put", "web", "--quiet", "t", remote_ + "/loop"}, 1, "",
         "cv put: copy t/sub/up: symbolic link loops back to t\n");
  EXPECT_EQ(sshtest::ReadFile(remote_ + "/loop/t/a"), "a");
  auto r = cv({"get", "web", "--quiet", local_ + "/t", "got"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cv get: copy " + local_ + "/t/sub/up: symbolic link loops back to " + local_ +
                       "/t\n");
}

// 64-bit offsets end to end: a sparse file of 4 GiB and a bit, with data on both sides of the
// 4 GiB mark, put and kept sparse at the destination.
TEST_F(PutE2E, SparseFileAboveFourGiB) {
  const int64_t size = (int64_t{4} << 30) + 300000;
  const std::string path = local_ + "/huge";
  {
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "just below", 10, (int64_t{4} << 30) - 5), 10);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    ASSERT_EQ(::pwrite(fd.get(), "far end", 7, size - 100000), 7);
  }
  expect({"put", "web", "huge", remote_}, 0,
         "  4.0GB  huge\nSent huge \u2192 " + remote_ + " (1 file, 4.0GB)\n");
  const std::string copy = remote_ + "/huge";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, 64 << 20);
  // The regions that hold data, and a stretch of hole, read back the same on both sides.
  base::Fd a(::open(path.c_str(), O_RDONLY)), b(::open(copy.c_str(), O_RDONLY));
  for (int64_t off : {int64_t{0}, (int64_t{4} << 30) - 65536, size - 131072, int64_t{1} << 31}) {
    std::string x(131072, '\0'), y(131072, '\1');
    ASSERT_EQ(::pread(a.get(), x.data(), x.size(), off), static_cast<ssize_t>(x.size()));
    ASSERT_EQ(::pread(b.get(), y.data(), y.size(), off), static_cast<ssize_t>(y.size()));
    EXPECT_TRUE(x == y) << "at " << off;
  }
}

}  // namespace
}  // namespace cv::cli
