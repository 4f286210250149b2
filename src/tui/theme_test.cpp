/*
 * Covers theme lookup, the colours in the table, the styles built from them and the way a vault
 * setting reaches the shared styles. The environment variable, colour profile, background flag and
 * shared styles belong to the whole process, so the fixture clears the variable before a test and
 * resets all four after it.
 */
#include "tui/theme.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/store.h"
#include "store/testing.h"
#include "tui/kit/color.h"
#include "tui/style.h"

namespace cv::tui {
namespace {

class ThemeTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv("CORVANE_THEME"); }
  void TearDown() override {
    unsetenv("CORVANE_THEME");
    // The variable is already unset here, so the empty name gives the default theme.
    SetTheme(ResolveTheme("").first);
    kit::SetColorProfile(kit::ColorProfile::kPlain);
    kit::SetDarkBackground(true);
  }
};

TEST_F(ThemeTest, ResolveTheme) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    const char* want;
    bool found;
  } cases[] = {
      {"", nullptr, "velmora", true},
      {"nord", nullptr, "nord", true},
      {"NORD", nullptr, "nord", true},
      {"solarized", nullptr, "velmora", false},
      {"", "Mocha", "mocha", true},      // the variable applies while the vault has no setting
      {"nord", "mocha", "nord", true},   // the vault's setting wins over the variable
      {"", "", "velmora", true},
      {"", "bogus", "velmora", false},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("CORVANE_THEME", c.env, 1);
    } else {
      // Unset explicitly, so that a row does not depend on what an earlier one left behind.
      unsetenv("CORVANE_THEME");
    }
    auto [theme, found] = ResolveTheme(c.name);
    EXPECT_EQ(theme.Name, c.want) << c.name << " / " << (c.env ? c.env : "unset");
    EXPECT_EQ(found, c.found) << c.name << " / " << (c.env ? c.env : "unset");
  }
}

TEST_F(ThemeTest, NamesSortedAndColoursAsListed) {
  EXPECT_EQ(ThemeNames(), (std::vector<std::string>{"mocha", "mono", "nord", "velmora"}));
  auto nord = ResolveTheme("nord").first;
  EXPECT_EQ(nord.Accent, (AdaptiveColor{"31", "110"}));
  EXPECT_EQ(nord.Muted, (AdaptiveColor{"245", "60"}));
  EXPECT_EQ(nord.Surface, (AdaptiveColor{"254", "237"}));
  auto mono = ResolveTheme("mono").first;
  EXPECT_EQ(mono.Danger, (AdaptiveColor{"0", "255"}));
  EXPECT_EQ(ResolveTheme("mocha").first.Dir, (AdaptiveColor{"97", "147"}));
  EXPECT_EQ(ResolveTheme("velmora").first.Text, (AdaptiveColor{"235", "252"}));
}

TEST_F(ThemeTest, StylesPickTheBackgroundsMember) {
  kit::SetColorProfile(kit::ColorProfile::kAnsi256);
  // Built before either background is chosen. A style keeps both colours of its pair and Render
  // picks one, so title changes from 27 to 75 below without being rebuilt.
  Styles s = newStyles(ResolveTheme("velmora").first);
  kit::SetDarkBackground(false);
  EXPECT_EQ(s.title.Render("x"), " \x1b[38;5;27m\x1b[1mx\x1b[0m ");
  EXPECT_EQ(s.err.Render("x"), " \x1b[38;5;160mx\x1b[0m ");
  // This style has a background, so its padding is painted too, as separate runs around the text.
  // The title above has none and its padding stays plain.
  EXPECT_EQ(s.tabActive.Render("x"),
            "\x1b[48;5;254m  \x1b[0m\x1b[48;5;254m\x1b[38;5;27m\x1b[1mx\x1b[0m\x1b[48;5;254m  "
            "\x1b[0m");
  kit::SetDarkBackground(true);
  EXPECT_EQ(s.title.Render("x"), " \x1b[38;5;75m\x1b[1mx\x1b[0m ");
  EXPECT_EQ(s.pane.Render("x"), "\x1b[38;5;243m│\x1b[0m  x  ");
}

TEST_F(ThemeTest, StylesLayout) {
  Styles s = newStyles(ResolveTheme("").first);
  // The wanted strings hold no colour codes, so they check only padding and border.
  struct Case {
    const Style& style;
    const char* want;
  } cases[] = {
      {s.title, " x "},   {s.header, " x "},  {s.row, " x "},        {s.selected, " x "},
      {s.muted, "x"},     {s.help, " x "},    {s.pane, "│  x  "},    {s.label, "x"},
      {s.value, "x"},     {s.err, " x "},     {s.ok, " x "},         {s.warn, " x "},
      {s.dir, "x"},       {s.tabActive, "  x  "}, {s.tabInactive, "  x  "}, {s.breadcrumb, " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render("x"), c.want);
  EXPECT_TRUE(s.dir.IsBold());
  EXPECT_TRUE(s.selected.IsBold());
  EXPECT_FALSE(s.row.IsBold());
}

TEST_F(ThemeTest, ApplyVaultTheme) {
  store::testing::TempDir dir;
  // Nothing in this test writes vault.yaml, yet loading it must succeed.
  auto st = store::Load(dir.Path("vault.yaml"));
  ASSERT_TRUE(st.ok());
  kit::SetColorProfile(kit::ColorProfile::kAnsi256);
  // Fetches a new copy on each call, so it sees what the latest ApplyVaultTheme stored. The values
  // compared below are the dark halves of each theme's Accent.
  auto accent = [] { return CurrentStyles().title.ForegroundColor()->dark; };

  setenv("CORVANE_THEME", "mocha", 1);
  ApplyVaultTheme(*st);
  EXPECT_EQ(accent(), "183");
  // CORVANE_THEME is still "mocha" from here on: a vault setting wins over it, and an unknown
  // setting gives the default rather than the variable's theme.
  st->Vault().UI.Theme = "nord";
  ApplyVaultTheme(*st);
  EXPECT_EQ(accent(), "110");
  st->Vault().UI.Theme = "hand-written";  // unknown: the default, silently
  ApplyVaultTheme(*st);
  EXPECT_EQ(accent(), "75");
}

}  // namespace
}  // namespace cv::tui
