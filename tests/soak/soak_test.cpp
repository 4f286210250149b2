// A short run of the crash-safety soak: a few dozen saves of each kind, killed at random moments
// (scripts/soak.sh runs the full thousand).
#include <gtest/gtest.h>

#include "tests/soak/soak.h"
#include "tests/support/process.h"

namespace cv::soak {
namespace {

TEST(SoakTest, KilledSavesLoseNothing) {
  testsupport::TempDir dir;
  Options o;
  o.cv = testsupport::CvBinary();
  o.writer = CV_SOAK_WRITER;
  o.dir = dir.path();
  o.saves = 24;
  o.seed = 12;
  auto figures = soak::Run(o);
  ASSERT_TRUE(figures.ok()) << figures.error().message();
  ASSERT_EQ(figures->size(), 3u);
  for (const Figures& f : *figures) {
    SCOPED_TRACE(Describe(f));
    EXPECT_EQ(f.runs, o.saves);
    EXPECT_GT(f.acknowledged, 0);
    EXPECT_EQ(f.lost, 0);
    EXPECT_EQ(f.unloadable, 0);
    EXPECT_EQ(f.failed, 0);
    EXPECT_EQ(f.final_leftovers, 0);
  }
}

}  // namespace
}  // namespace cv::soak
