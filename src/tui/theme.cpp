/*
 * Holds a fixed table of themes and picks one by name. ResolveTheme takes the given name, or
 * CORVANE_THEME's value when that is empty, lowercases it and looks it up. ApplyVaultTheme passes
 * it the vault's setting and hands the result to SetTheme, which rebuilds the shared styles.
 */
#include "tui/theme.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "store/store.h"
#include "tui/style.h"

namespace cv::tui {
namespace {

// Pairs are consumed in the order of the assignments below, light value first. The iterator is not
// compared with the end, so a call must supply at least eight pairs.
Theme make(std::string name, std::initializer_list<std::pair<const char*, const char*>> c) {
  auto it = c.begin();
  auto next = [&] {
    auto [l, d] = *it++;
    return AdaptiveColor{l, d};
  };
  Theme t;
  t.Name = std::move(name);
  t.Accent = next();
  t.Muted = next();
  t.Text = next();
  t.Warn = next();
  t.Danger = next();
  t.OK = next();
  t.Dir = next();
  t.Surface = next();
  return t;
}

const std::map<std::string, Theme, std::less<>>& themes() {
  // Never freed, so references into the table stay valid. std::less<> lets find take a string_view
  // such as kDefaultTheme directly.
  static const auto* table = new std::map<std::string, Theme, std::less<>>{
      {"velmora", make("velmora", {{"27", "75"}, {"245", "243"}, {"235", "252"}, {"166", "215"},
                                   {"160", "203"}, {"28", "114"}, {"27", "111"}, {"254", "236"}})},
      {"nord", make("nord", {{"31", "110"}, {"245", "60"}, {"236", "254"}, {"172", "222"},
                             {"131", "167"}, {"65", "150"}, {"31", "109"}, {"254", "237"}})},
      {"mocha", make("mocha", {{"97", "183"}, {"245", "244"}, {"236", "253"}, {"172", "223"},
                               {"161", "211"}, {"64", "151"}, {"97", "147"}, {"254", "236"}})},
      {"mono", make("mono", {{"0", "255"}, {"245", "243"}, {"235", "250"}, {"0", "255"},
                             {"0", "255"}, {"0", "255"}, {"0", "255"}, {"254", "236"}})},
  };
  return *table;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::pair<Theme, bool> ResolveTheme(std::string_view name) {
  std::string n(name);
  if (n.empty()) {
    const char* env = std::getenv("CORVANE_THEME");
    if (env != nullptr) n = env;
  }
  // Dereferenced without a check, so the table must keep an entry under kDefaultTheme.
  const Theme& def = themes().find(kDefaultTheme)->second;
  if (n.empty()) return {def, true};
  auto it = themes().find(lower(n));
  if (it == themes().end()) return {def, false};
  return {it->second, true};
}

std::vector<std::string> ThemeNames() {
  std::vector<std::string> names;
  for (const auto& [name, theme] : themes()) names.push_back(name);
  return names;  // the map keeps byte order
}

void ApplyVaultTheme(const store::Store& store) {
  SetTheme(ResolveTheme(store.Vault().UI.Theme).first);
}

}  // namespace cv::tui
