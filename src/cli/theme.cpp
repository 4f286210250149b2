/*
 * Shows the vault's theme, or validates a new name, saves it and passes the store to afterSave.
 * The stored name is the lowered argument.
 */
#include "cli/theme.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/access.h"
#include "cli/cli.h"
#include "tui/model.h"
#include "tui/theme.h"

namespace cv::cli {
namespace {

std::string joinNames() {
  std::string out;
  for (const auto& n : tui::ThemeNames()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

base::Status runTheme(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "theme");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  // With no argument the command only reads; setting a theme opens the store for a change.
  store::Store st = CV_TRY(pos.empty() ? openStore(ctx) : openStoreForChange(ctx));
  if (pos.empty()) {
    const std::string& current = st.Vault().UI.Theme;
    *ctx.Stdout << fmt::format("Current: {}\nAvailable: {}\n\nSet one with: cv theme <name>\n",
                               current.empty() ? "velmora (default)" : current, joinNames());
    return base::Ok();
  }
  std::string name = tui::lowerText(pos[0]);
  // Checked before the vault is touched, so an unknown name leaves the stored theme alone.
  if (!tui::ResolveTheme(name).second) {
    return base::Errorf("unknown theme {}; available: {}", base::Quote(name), joinNames());
  }
  st.Vault().UI.Theme = name;
  CV_TRY(st.Save());
  // Comes after Save succeeded, so a sync never starts from a change that failed to reach the
  // disk.
  afterSave(ctx, st);
  *ctx.Stdout << "Theme set to " << name << "\n";
  return base::Ok();
}

}  // namespace

void registerThemeCommand(Commands& table) {
  registerCommand(table, "theme", "show or set the colour theme", runTheme);
}

}  // namespace cv::cli
