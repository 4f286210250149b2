/*
 * Exercises the file helpers against real files in a temporary directory that is new for each
 * fixture test. Failures and odd results are produced by copying AtomicFileOps::System(),
 * replacing single calls and passing the copy to the atomic writers. After a write, the tests
 * usually check the content, the mode and the full directory listing, because a leftover temporary
 * shows up only in the listing. Signal handling is checked in a forked child, and the path
 * functions are checked from tables without touching the disk.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace cv::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a mutable string,
    // and dir_ takes the finished name only after the call succeeds.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Names starting with a dot are included, so comparing the whole set also proves that no hidden
  // temporary such as .vault-XXXXXX.yaml is left.
  std::set<std::string> list() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so a regular file with mode 0600 compares equal to 0600.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, ReadFile) {
  std::string path = dir_ + "/a.txt";
  // The explicit length keeps the NUL byte and the y after it; built from the bare literal, the
  // string would end after x and the test would not cover binary data.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("x\0y", 3), ".a-*").ok());
  auto data = ReadFile(path);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, std::string("x\0y", 3));

  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");

  // Opening a directory read-only succeeds on Linux and only the read fails, which is why the
  // message starts with "read" and not "open".
  auto is_dir = ReadFile(dir_);
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(Is(is_dir.error(), ErrNotExist));
}

TEST_F(FileTest, ExistsAndMkdirAll) {
  EXPECT_TRUE(Exists(dir_));
  EXPECT_FALSE(Exists(dir_ + "/a"));
  // The trailing slash is trimmed before the parent is looked up. The calls then recurse from
  // a/b/c to a/b to a, and create the directories in the reverse order.
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c/").ok());
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b").ok());  // already there
  ASSERT_TRUE(::chmod((dir_ + "/a").c_str(), 0755) == 0);
  ASSERT_TRUE(MkdirAll(dir_ + "/a/d", 0700).ok());
  EXPECT_EQ(modeOf(dir_ + "/a"), 0755u);  // existing parents are left alone

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/f", "x", ".f-*").ok());
  // stat on f/g fails because f is a file, so MkdirAll recurses to the parent f, finds something
  // that is not a directory there, and hands that inner error up.
  auto blocked = MkdirAll(dir_ + "/f/g");
  ASSERT_FALSE(blocked.ok());
  // Like Go, the error names the element that is in the way.
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir_ + "/f: not a directory");
  auto on_file = MkdirAll(dir_ + "/f");
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().message(), "mkdir " + dir_ + "/f: not a directory");
}

TEST(PathTest, DirBaseJoin) {
  // Dir cuts after the last slash and cleans the rest, while Base drops trailing slashes first. So
  // "a/b/" gives "a/b" and "b", not "a" and "b".
  const std::tuple<std::string, std::string, std::string> split[] = {
      // path, Dir, Base
      {"a/b/c", "a/b", "c"},
      {"c", ".", "c"},
      {"/c", "/", "c"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"a/b/", "a/b", "b"},
      {"/a//b", "/a", "b"},
      {"./x", ".", "x"},
  };
  for (const auto& [path, dir, base] : split) {
    EXPECT_EQ(Dir(path), dir) << path;
    EXPECT_EQ(Base(path), base) << path;
  }
  // The joined text is cleaned lexically: "a/b" and "../c" become "a/b/../c", where ".." removes
  // "b" and leaves "a/c". Two empty parts stay empty instead of becoming ".".
  const std::tuple<std::string, std::string, std::string> joins[] = {
      {"a", "b", "a/b"},       {"a/", "b", "a/b"},   {"a/", "/b", "a/b"}, {"/", "b", "/b"},
      {"", "b", "b"},          {"a", "", "a"},       {"", "", ""},        {"a/b", "../c", "a/c"},
      {"/home/u", ".ssh/x", "/home/u/.ssh/x"},
  };
  for (const auto& [a, b, want] : joins) EXPECT_EQ(JoinPath(a, b), want) << a << " + " << b;
}

TEST_F(FileTest, WriteFileAtomicReplacesContentWithMode) {
  std::string path = dir_ + "/vault.yaml";
  ASSERT_TRUE(WriteFileAtomic(path, "one", ".vault-*.yaml").ok());
  EXPECT_EQ(*ReadFile(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);

  // Loosening the mode first shows that the new file takes its mode from the argument and does not
  // inherit it from the file it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "two", ".vault-*.yaml").ok());
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(list(), std::set<std::string>{"vault.yaml"});

  // With empty data the write loop never runs, yet the temporary is still created, given its mode
  // and renamed, so the old content is gone.
  ASSERT_TRUE(WriteFileAtomic(path, "", ".vault-*.yaml", 0640).ok());
  EXPECT_EQ(*ReadFile(path), "");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST_F(FileTest, WriteFileAtomicTempNameAndShortWrites) {
  std::string path = dir_ + "/vault.yaml";
  AtomicFileOps ops = AtomicFileOps::System();
  std::string template_seen, temp_made;
  // The template is recorded before and after the real call because mkstemps replaces the X
  // characters in the caller's buffer. Here suffix_len is 5, for ".yaml".
  ops.mkstemps = [&](char* tmpl, int suffix_len) {
    template_seen = tmpl;
    int fd = AtomicFileOps::System().mkstemps(tmpl, suffix_len);
    temp_made = tmpl;
    return fd;
  };
  // The kernel may accept less than asked; every byte must still arrive.
  ops.write = [](int fd, const void* buf, size_t n) {
    // At most 3 bytes per call turns the 1000 bytes into 334 writes, the last of a single byte, so
    // the loop must advance by the returned count.
    return AtomicFileOps::System().write(fd, buf, std::min<size_t>(n, 3));
  };
  std::string data(1000, 'z');
  ASSERT_TRUE(WriteFileAtomic(path, data, ".vault-*.yaml", 0600, ops).ok());
  EXPECT_EQ(template_seen, dir_ + "/.vault-XXXXXX.yaml");
  EXPECT_EQ(temp_made.size(), template_seen.size());
  EXPECT_EQ(temp_made.find("XXXXXX"), std::string::npos);
  EXPECT_EQ(*ReadFile(path), data);
  EXPECT_EQ(list(), std::set<std::string>{"vault.yaml"});
}

// Each step of WriteFileAtomic fails in turn: the old file must survive untouched, no temporary
// file may remain, and the error must name the failing call.
TEST_F(FileTest, WriteFileAtomicFailuresLeaveOldFileAndNoTemp) {
  std::string path = dir_ + "/vault.yaml";
  const auto& sys = AtomicFileOps::System();
  struct Step {
    std::string name;
    std::function<void(AtomicFileOps&)> break_it;
    std::string prefix;  // expected start of the error, before the temp name
    std::string suffix;  // expected end of the error
  };
  // The writer builds its message from errno right after a call fails, so a fake has to set errno
  // as well as return -1.
  auto fail = [](int err) {
    errno = err;
    return -1;
  };
  const std::string tmp_start = dir_ + "/.vault-";
  // The random part of the temporary's name is unknown, so the expected message is split around
  // it. When mkstemps fails no name exists yet; the message shows the pattern, and the whole text
  // fits in the prefix.
  const Step steps[] = {
      {"mkstemps", [&](AtomicFileOps& o) { o.mkstemps = [&](char*, int) { return fail(EACCES); }; },
       "createtemp " + dir_ + "/.vault-*.yaml: permission denied", ""},
      {"write",
       [&](AtomicFileOps& o) { o.write = [&](int, const void*, size_t) -> ssize_t { return fail(ENOSPC); }; },
       "write " + tmp_start, ".yaml: no space left on device"},
      {"fsync", [&](AtomicFileOps& o) { o.fsync = [&](int) { return fail(EIO); }; },
       "sync " + tmp_start, ".yaml: input/output error"},
      {"chmod", [&](AtomicFileOps& o) { o.chmod = [&](const char*, mode_t) { return fail(EPERM); }; },
       "chmod " + tmp_start, ".yaml: operation not permitted"},
      {"rename",
       [&](AtomicFileOps& o) { o.rename = [&](const char*, const char*) { return fail(EXDEV); }; },
       "rename " + tmp_start, ".yaml " + path + ": invalid cross-device link"},
  };
  ASSERT_TRUE(WriteFileAtomic(path, "old", ".vault-*.yaml").ok());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A new copy for each step keeps the breakage of earlier steps out, so exactly one call fails
    // per round.
    AtomicFileOps ops = sys;
    int unlinks = 0;
    ops.unlink = [&](const char* p) {
      unlinks++;
      return sys.unlink(p);
    };
    step.break_it(ops);
    Status st = WriteFileAtomic(path, "new content", ".vault-*.yaml", 0600, ops);
    ASSERT_FALSE(st.ok());
    const std::string& msg = st.error().message();
    // rfind with position 0 can match only at the start, which makes this a starts-with check.
    EXPECT_EQ(msg.rfind(step.prefix, 0), 0u) << msg;
    EXPECT_TRUE(msg.size() >= step.suffix.size() &&
                msg.compare(msg.size() - step.suffix.size(), step.suffix.size(), step.suffix) == 0)
        << msg;
    EXPECT_EQ(*ReadFile(path), "old");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(list(), std::set<std::string>{"vault.yaml"});
    // A failed mkstemps returns before there is anything to remove; each later failure goes
    // through the one cleanup path, which unlinks once.
    EXPECT_EQ(unlinks, step.name == "mkstemps" ? 0 : 1);
  }
}

// After the rename the new content is in place: a failing close changes nothing (the data was
// flushed before), a failing flush of the directory is reported; neither leaves a temporary.
TEST_F(FileTest, WriteFileAtomicAfterTheRename) {
  std::string path = dir_ + "/vault.yaml";
  const auto& sys = AtomicFileOps::System();
  std::vector<std::string> calls;
  AtomicFileOps ops = sys;
  ops.fsync = [&](int fd) {
    calls.push_back("fsync");
    return sys.fsync(fd);
  };
  ops.rename = [&](const char* a, const char* b) {
    calls.push_back("rename");
    return sys.rename(a, b);
  };
  ops.close = [&](int fd) {
    calls.push_back("close");
    sys.close(fd);  // Linux releases the descriptor even when close reports an error
    errno = EIO;
    return -1;
  };
  ops.syncDir = [&](const char* dir) {
    calls.push_back(std::string("syncdir ") + dir);
    return sys.syncDir(dir);
  };
  ASSERT_TRUE(WriteFileAtomic(path, "one", ".vault-*.yaml", 0600, ops).ok());
  // The order matters: data is flushed before the rename, so the final name does not point at
  // unflushed content. The descriptor, and with it the lock, is kept until the temporary's name is
  // gone, and the directory is flushed last to make the rename durable.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "rename", "close", "syncdir " + dir_}));
  EXPECT_EQ(*ReadFile(path), "one");

  ops.syncDir = [](const char*) {
    errno = EIO;
    return -1;
  };
  // An error here does not mean the old content survived: the rename had already happened, so the
  // file holds "two". The failing close from above is still installed and stays unreported.
  Status st = WriteFileAtomic(path, "two", ".vault-*.yaml", 0600, ops);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "sync " + dir_ + ": input/output error");
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(list(), std::set<std::string>{"vault.yaml"});
}

// CreateFileAtomic puts the whole file in place or nothing, and never replaces a file.
TEST_F(FileTest, CreateFileAtomicNeverReplaces) {
  std::string path = dir_ + "/id_work";
  ASSERT_TRUE(CreateFileAtomic(path, "key", ".id_work-*.tmp", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "key");
  EXPECT_EQ(modeOf(path), 0600u);
  // The second call writes a complete temporary and fails only at link, which refuses an existing
  // name; the cleanup then removes the temporary.
  Status again = CreateFileAtomic(path, "other", ".id_work-*.tmp", 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrExist)) << again.error().message();
  EXPECT_EQ(*ReadFile(path), "key");
  EXPECT_EQ(list(), std::set<std::string>{"id_work"});

  // A full disk: no file at all, so a retry is not blocked by an empty one.
  AtomicFileOps ops = AtomicFileOps::System();
  ops.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  ASSERT_FALSE(CreateFileAtomic(dir_ + "/id_new", "key", ".id_new-*.tmp", 0600, ops).ok());
  EXPECT_EQ(list(), std::set<std::string>{"id_work"});
}

// A temporary whose writer died is removed; one that a live writer holds, and files that only
// look alike, stay.
TEST_F(FileTest, RemoveStaleTemps) {
  // Returns the descriptor open and without a lock; the caller closes it to play a dead writer or
  // locks it to play a live one.
  auto touch = [&](const std::string& name) {
    int fd = ::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    return fd;
  };
  ::close(touch(".vault-AbC123.yaml"));  // dead writer
  ::close(touch(".vault-zz.yaml"));      // not mkstemps' six characters
  ::close(touch(".vault-AbC123.yml"));   // another suffix
  ::close(touch("vault.yaml"));
  // A flock belongs to the open file description, so the sweep's own open of this file conflicts
  // with it even though both are in one process.
  int live = touch(".vault-Live00.yaml");
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  // A match needs 7 + 6 + 5 = 18 characters for ".vault-", the random part and ".yaml". The "zz"
  // name has 14 and the ".yml" name 17, so both are skipped.
  EXPECT_EQ(RemoveStaleTemps(dir_, ".vault-*.yaml"), 1u);
  EXPECT_EQ(list(), (std::set<std::string>{".vault-zz.yaml", ".vault-AbC123.yml", "vault.yaml",
                                           ".vault-Live00.yaml"}));
  ::close(live);
  // Closing the only descriptor dropped the lock, so the same file now counts as abandoned.
  EXPECT_EQ(RemoveStaleTemps(dir_, ".vault-*.yaml"), 1u);
  EXPECT_EQ(list(), (std::set<std::string>{".vault-zz.yaml", ".vault-AbC123.yml", "vault.yaml"}));
  EXPECT_EQ(RemoveStaleTemps(dir_ + "/missing", ".vault-*.yaml"), 0u);
}

// SIGTERM or SIGINT arriving while the temporary exists ends the program only once the save is
// done: the new content is in place and no temporary (a plaintext copy) is left.
TEST_F(FileTest, WriteFileAtomicHoldsStopSignalsBack) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string path = dir_ + "/vault.yaml";
    ASSERT_TRUE(WriteFileAtomic(path, "old", ".vault-*.yaml").ok());
    // The signal is meant to end the process that saves, so the save runs in a child and the
    // parent inspects how it died.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AtomicFileOps ops = AtomicFileOps::System();
      // The signal is raised in the middle of the save, while it is blocked, and stays pending. It
      // is delivered when the mask is restored as WriteFileAtomic returns, after the rename.
      ops.write = [sig](int fd, const void* buf, size_t n) {
        ::kill(::getpid(), sig);
        return AtomicFileOps::System().write(fd, buf, n);
      };
      (void)WriteFileAtomic(path, "new", ".vault-*.yaml", 0600, ops);
      ::_exit(0);  // reached only if the signal was lost
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(*ReadFile(path), "new");
    EXPECT_EQ(list(), std::set<std::string>{"vault.yaml"});
  }
}

// The writer does not create missing parents: mkstemps fails with ENOENT, and the empty listing
// confirms that nothing was made on the way.
TEST_F(FileTest, WriteFileAtomicNeedsTheDirectory) {
  Status st = WriteFileAtomic(dir_ + "/missing/vault.yaml", "x", ".vault-*.yaml");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
  EXPECT_EQ(list(), std::set<std::string>{});
}

}  // namespace
}  // namespace cv::base
