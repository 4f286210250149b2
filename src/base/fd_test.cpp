#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace cv::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Ownership moves with the value and the descriptor is closed exactly once, by its last owner.
TEST(FdTest, ClosesOnceThroughMovesResetAndRelease) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(p[0]));
  }
  EXPECT_FALSE(isOpen(p[0]));

  Fd w(p[1]);
  int raw = w.release();
  EXPECT_FALSE(w.valid());
  EXPECT_TRUE(isOpen(raw));
  w.reset(raw);
  w.reset();
  EXPECT_FALSE(isOpen(raw));
}

}  // namespace
}  // namespace cv::base
