/*
 * Pins down that errors match by identity rather than by text: Is() starts at the given error and
 * follows the causes that Wrap() links. Errors built from an errno value get a readable message,
 * and ENOENT and EEXIST also match a sentinel.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace cv::base {
namespace {

const Error ErrSample("sample");

TEST(ErrorTest, IsFollowsTheWrapChain) {
  // The error is passed twice: the first argument becomes the cause that Is() follows, the later
  // one only puts its text into the message.
  Error inner = Wrap(ErrSample, "read vault: {}", ErrSample);
  Error outer = Wrap(inner, "host {}: {}", "\"web\"", inner);
  EXPECT_EQ(outer.message(), "host \"web\": read vault: sample");
  EXPECT_TRUE(Is(outer, ErrSample));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(Is(outer, outer));
  EXPECT_FALSE(Is(inner, outer));  // the chain is walked outwards-in only
  EXPECT_FALSE(Is(outer, ErrNotExist));
}

TEST(ErrorTest, IdentityIsNotText) {
  Error same_text("sample");
  EXPECT_FALSE(Is(same_text, ErrSample));
  EXPECT_FALSE(Is(Wrap(same_text, "x: {}", same_text), ErrSample));
  Error copy = ErrSample;  // copies share the identity
  EXPECT_TRUE(Is(copy, ErrSample));
  EXPECT_TRUE(copy.SameAs(ErrSample));
  EXPECT_EQ(Errorf("n={}", 3).cause(), nullptr);
}

TEST(ErrorTest, ErrnoErrorNamesTheCallAndMapsSentinels) {
  Error missing = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(missing.message(), "open /x: no such file or directory");
  EXPECT_TRUE(Is(missing, ErrNotExist));
  EXPECT_FALSE(Is(missing, ErrExist));

  Error exists = ErrnoError("mkdir /x", EEXIST);
  EXPECT_TRUE(Is(exists, ErrExist));
  EXPECT_FALSE(Is(exists, ErrNotExist));

  Error full = ErrnoError("write /x", ENOSPC);
  EXPECT_EQ(full.message(), "write /x: no space left on device");
  // ENOSPC gives text only, with no cause to match.
  EXPECT_EQ(full.cause(), nullptr);
  EXPECT_TRUE(Is(Wrap(missing, "load: {}", missing), ErrNotExist));
}

}  // namespace
}  // namespace cv::base
