#include "base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace cv::base {
namespace {

using std::chrono::milliseconds;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-lock-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A child process takes the lock and keeps it until told to go: the parent cannot take it in
// the meantime, and can at once after the child is gone (whether it let go or was killed).
TEST_F(FileLockTest, ExcludesOtherProcessesUntilTheyEnd) {
  const std::string path = dir_ + "/vault.lock";
  for (bool kill_child : {false, true}) {
    SCOPED_TRACE(kill_child ? "killed" : "exited");
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto lock = FileLock::Acquire(path, milliseconds(1000));
      char c = lock.ok() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto busy = FileLock::Acquire(path, milliseconds(50));
    ASSERT_FALSE(busy.ok());
    EXPECT_TRUE(Is(busy.error(), ErrLocked));
    EXPECT_EQ(busy.error().message(), "lock " + path + ": held by another process");
    if (kill_child) {
      ::kill(pid, SIGKILL);
    } else {
      (void)!::write(go[1], "x", 1);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    auto mine = FileLock::Acquire(path, milliseconds(1000));
    ASSERT_TRUE(mine.ok()) << mine.error().message();
    EXPECT_TRUE(mine->held());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
}

// Inside one process the lock is shared, also under another spelling of the path, and it is
// released only with the last share.
TEST_F(FileLockTest, SharedWithinTheProcess) {
  const std::string path = dir_ + "/vault.lock";
  auto first = FileLock::Acquire(path, milliseconds(0));
  ASSERT_TRUE(first.ok());
  auto second = FileLock::Acquire(dir_ + "/./vault.lock", milliseconds(0));
  ASSERT_TRUE(second.ok()) << second.error().message();

  auto probe = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // A fresh open file, as another program would have: the forked registry would share.
      int fd = ::open(path.c_str(), O_RDWR);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  first->reset();
  EXPECT_FALSE(probe()) << "released while a share is left";
  second->reset();
  EXPECT_TRUE(probe());

  auto no_dir = FileLock::Acquire(dir_ + "/missing/vault.lock", milliseconds(0));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(Is(no_dir.error(), ErrNotExist));
}

}  // namespace
}  // namespace cv::base
