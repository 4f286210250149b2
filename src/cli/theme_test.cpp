/*
 * Runs the theme command through cli::Run against a vault in a temporary directory, then checks
 * exit code, output and the stored value.
 */
#include "cli/theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cli/cli.h"
#include "store/store.h"
#include "tests/support/process.h"

namespace cv::cli {
namespace {

class ThemeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerThemeCommand(table_);
    // A theme set in the developer's environment would change how an empty name resolves.
    unsetenv("CORVANE_THEME");
    ctx_.Stdout = &out_;
    ctx_.Stderr = &err_;
    ctx_.VaultPath = dir_.Join("vault.yaml");
    // Makes afterSave return at once, so saving a theme here starts no sync.
    ctx_.NoSync = true;
  }
  void TearDown() override { unsetenv("CORVANE_THEME"); }

  // Clears both streams first, so each check sees the output of the latest run only.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), "theme");
    return cli::Run(ctx_, table_, args);
  }
  // Loads the vault afresh from disk, which proves the value was saved and not just changed in
  // memory.
  std::string stored() {
    auto st = store::Load(ctx_.VaultPath);
    EXPECT_TRUE(st.ok());
    return st.ok() ? st->Vault().UI.Theme : "<error>";
  }
  // Writes the theme past the command, so names it would refuse can be stored as well.
  void store(const std::string& theme) {
    auto st = store::Load(ctx_.VaultPath);
    ASSERT_TRUE(st.ok());
    st->Vault().UI.Theme = theme;
    ASSERT_TRUE(st->Save().ok());
  }

  testsupport::TempDir dir_;
  std::ostringstream out_, err_;
  Commands table_;
  Context ctx_;
};

TEST_F(ThemeCommandTest, ShowsTheCurrentTheme) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str(),
            "Current: velmora (default)\nAvailable: mocha, mono, nord, velmora\n\n"
            "Set one with: cv theme <name>\n");
  // A name written by hand is shown as it is stored, even when unknown.
  store("hand-made");
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str().substr(0, out_.str().find('\n')), "Current: hand-made");
}

TEST_F(ThemeCommandTest, SetsALoweredName) {
  // Upper case is lowered, and arguments after the first have no effect.
  EXPECT_EQ(run({"NORD", "ignored"}), 0);
  EXPECT_EQ(out_.str(), "Theme set to nord\n");
  EXPECT_EQ(stored(), "nord");
}

TEST_F(ThemeCommandTest, RefusesUnknownNames) {
  store("mono");
  EXPECT_EQ(run({"solarized"}), 1);
  EXPECT_EQ(err_.str(),
            "cv theme: unknown theme \"solarized\"; available: mocha, mono, nord, velmora\n");
  EXPECT_EQ(stored(), "mono");  // nothing changed
}

TEST_F(ThemeCommandTest, EmptyArgumentResolvesLikeNoSetting) {
  store("mono");
  // An empty argument is still an argument, so this sets the theme to empty and does not show the
  // current one.
  EXPECT_EQ(run({""}), 0);
  EXPECT_EQ(out_.str(), "Theme set to \n");
  EXPECT_EQ(stored(), "");
  store("mono");
  setenv("CORVANE_THEME", "nord", 1);
  EXPECT_EQ(run({""}), 0);
  EXPECT_EQ(stored(), "");
  setenv("CORVANE_THEME", "bogus", 1);
  // With an empty name the environment variable decides, and its unknown value makes the command
  // fail.
  EXPECT_EQ(run({""}), 1);
  EXPECT_EQ(err_.str(), "cv theme: unknown theme \"\"; available: mocha, mono, nord, velmora\n");
}

}  // namespace
}  // namespace cv::cli
