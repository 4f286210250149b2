#pragma once
// Test fixture for the browser and the form: a vault in a scratch directory, plain output, and
// helpers to press keys and read the screen.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "store/store.h"
#include "store/testing.h"
#include "tui/kit/color.h"
#include "tui/model.h"
#include "tui/theme.h"

namespace cv::tui::testing {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::SetColorProfile(kit::ColorProfile::kPlain);
    SetTheme(ResolveTheme("velmora").first);
    auto s = store::Load(dir_.Path("vault.yaml"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_.emplace(std::move(s).value());
  }

  store::Store& st() { return *store_; }

  /// Adds a host to the vault in memory.
  model::Host& addHost(std::string id, std::string address, std::string label = "",
                       std::string group = "", std::vector<std::string> tags = {}) {
    st().Vault().Hosts.push_back(model::Host{.ID = std::move(id), .Address = std::move(address),
                                             .Label = std::move(label), .Group = std::move(group),
                                             .Tags = std::move(tags)});
    return st().Vault().Hosts.back();
  }

  /// A browser on the vault with a terminal of width x height.
  Model browser(int width, int height) {
    Model m = New(st());
    (void)m.Update(kit::Msg(kit::WindowSizeMsg{width, height}));
    return m;
  }

  /// Presses keys; single characters type themselves. Returns the last key's command.
  static kit::Cmd press(Model& m, std::initializer_list<std::string> keys) {
    kit::Cmd last;
    for (const auto& k : keys) {
      bool typed = k.size() == 1;
      last = m.Update(kit::Msg(kit::KeyMsg{k, typed ? k : ""}));
    }
    return last;
  }

  /// Title of the selected row, or "" when none.
  static std::string selected(const Model& m) {
    const row* r = m.current();
    return r ? r->host.Title() : "";
  }

  /// Titles of the shown rows in order, joined with ",".
  static std::string shownTitles(const Model& m) {
    std::string out;
    for (int i : m.shown) {
      if (!out.empty()) out += ",";
      out += m.rows[static_cast<size_t>(i)].host.Title();
    }
    return out;
  }

  store::testing::TempDir dir_;
  std::optional<store::Store> store_;
};

}  // namespace cv::tui::testing
