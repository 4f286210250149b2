#include <gtest/gtest.h>

#include "tui/browser_testing.h"
#include "tui/model.h"

namespace cv::tui {
namespace {

TEST(ScoreTest, Examples) {
  struct Case {
    const char* candidate;
    const char* query;
    int want;
  } cases[] = {
      {"anything", "", 0},        // empty query matches everything
      {"db-prod", "prod", 3},     // substring: byte offset
      {"prod", "prod", 0},        // prefix
      {"web1", "wb", 1001},       // scattered: one byte skipped
      {"web1", "xz", -1},
      {"Web", "W", 0},
      {"WEB", "web", 0},          // case ignored both ways
      {"10.0.0.9", "0.9", 5},
      {"a-b-c", "abc", 1002},     // two gaps of one byte
      {"abcabc", "ca", 2},        // first occurrence
      {"ab", "abc", -1},          // query longer than the match
      {"cba", "abc", -1},         // order matters
      {"Éclair", "écl", 0},       // non-ASCII letters are lowered too
      {"xÉy", "xy", 1002},        // É is two bytes: both are skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score(c.candidate, c.query), c.want) << c.candidate << " / " << c.query;
  }
}

using FilterTest = testing::BrowserTest;

TEST_F(FilterTest, HostsAAndB) {
  addHost("web1", "10.0.0.5", "Web");
  addHost("db-prod", "10.0.0.9", "", "prod");
  Model m = browser(120, 30);
  struct Case {
    const char* query;
    const char* shown;
  } cases[] = {
      {"", "Web,10.0.0.9"},
      {"prod", "10.0.0.9"},
      {"W", "Web"},
      {"0.9", "10.0.0.9"},
      {"wb", "Web"},
      {"  prod  ", "10.0.0.9"},  // white space around the query is ignored
      {"zzz", ""},
  };
  for (const auto& c : cases) {
    m.search.SetValue(c.query);
    m.filter();
    EXPECT_EQ(shownTitles(m), c.shown) << c.query;
  }
}

TEST_F(FilterTest, RankingAndStability) {
  addHost("alpha", "10.1.0.1", "", "", {"x-web"});  // "web" at offset 2 of its tags
  addHost("beta", "10.1.0.2", "w-e-b");              // only a scattered match
  addHost("gamma", "10.1.0.3", "web");               // prefix
  addHost("delta", "10.1.0.4", "webby");             // prefix too: same score, keeps vault order
  Model m = browser(120, 30);
  m.search.SetValue("web");
  m.filter();
  EXPECT_EQ(shownTitles(m), "web,webby,10.1.0.1,w-e-b");
}

TEST_F(FilterTest, CursorClampedToTheShownRows) {
  for (int i = 0; i < 5; ++i) addHost("h" + std::to_string(i), "10.0.0." + std::to_string(i));
  Model m = browser(120, 30);
  m.cursor = 4;
  m.search.SetValue("h1");
  m.filter();
  EXPECT_EQ(m.cursor, 0);
  m.search.SetValue("nothing");
  m.filter();
  EXPECT_EQ(m.cursor, 0);
  EXPECT_EQ(m.current(), nullptr);
}

TEST_F(FilterTest, SelectHostClearsTheFilterWhenHidden) {
  addHost("web1", "10.0.0.5", "Web");
  addHost("db-prod", "10.0.0.9", "", "prod");
  Model m = browser(120, 30);
  m.search.SetValue("prod");
  m.filter();
  m.selectHost("db-prod");
  EXPECT_EQ(m.search.Value(), "prod");  // shown: the filter stays
  m.selectHost("web1");
  EXPECT_EQ(m.search.Value(), "");
  EXPECT_EQ(selected(m), "Web");
  m.selectHost("missing");
  EXPECT_EQ(selected(m), "Web");
}

}  // namespace
}  // namespace cv::tui
