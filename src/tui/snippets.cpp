// The snippet palette: filtering the vault's snippets, saving a typed command as a snippet,
// deleting one, and its screen.
#include <algorithm>

#include "base/strings.h"
#include "store/store.h"
#include "tui/model.h"
#include "tui/style.h"
#include "tui/text.h"

namespace cv::tui {
namespace {

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  // Both ends are inclusive, hence the + 1: in "  ls " b is 2 and e is 3, a length of 2.
  return std::string(s.substr(b, e - b + 1));
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ' ';
    out += tags[i];
  }
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: it would match at each position and the loop would never end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

void palette::open(std::vector<model::Snippet> snippets) {
  // Prompts and limits are set once; everything below is reset on each opening.
  if (!made) {
    input.prompt = "> ";
    input.placeholder = "filter snippets, or type a command";
    input.char_limit = 512;
    addInput.prompt = "";
    addInput.placeholder = "name for this snippet";
    addInput.char_limit = 64;
    made = true;
  }
  all = std::move(snippets);
  input.Reset();
  input.Focus();
  adding = false;
  addInput.Blur();
  cursor = 0;
  // Has to come last, since it reads the new list, the cleared input and the cursor.
  filter();
}

// Rebuilds `shown` as indexes into `all`, best match first. A snippet counts with the best of its
// name, id, command and joined tags.
void palette::filter() {
  const std::string q = lowerText(trimSpace(input.Value()));
  std::vector<scored> found;
  for (size_t i = 0; i < all.size(); ++i) {
    const model::Snippet& s = all[i];
    int best = -1;
    for (const std::string& c : {s.Name, s.ID, s.Command, joinTags(s.Tags)}) {
      int sc = scoreLowered(lowerText(c), q);
      // Lower is better and a negative score means no match: scores of -1, 7, 3 and -1 give 3.
      if (sc >= 0 && (best < 0 || sc < best)) best = sc;
    }
    if (best >= 0) found.push_back({static_cast<int>(i), best});
  }
  // Stable, so snippets with equal scores stay in the order of the vault.
  std::stable_sort(found.begin(), found.end(),
                   [](const scored& a, const scored& b) { return a.score < b.score; });
  shown.clear();
  for (const auto& f : found) shown.push_back(f.idx);
  // With nothing shown this gives -1, which the next line lifts to 0; selected() then returns null
  // because 0 is not below the size.
  if (cursor >= static_cast<int>(shown.size())) cursor = static_cast<int>(shown.size()) - 1;
  if (cursor < 0) cursor = 0;
}

// The pointer leads into `all` and is good only until open() replaces that list.
const model::Snippet* palette::selected() const {
  if (cursor < 0 || cursor >= static_cast<int>(shown.size())) return nullptr;
  return &all[static_cast<size_t>(shown[static_cast<size_t>(cursor)])];
}

// A selected snippet wins over the typed text, which is therefore used only when the filter leaves
// nothing. It then serves as both name and command.
std::optional<palette::command_t> palette::command() const {
  if (const model::Snippet* s = selected()) return command_t{s->Name, s->Command};
  std::string typed = trimSpace(input.Value());
  if (typed.empty()) return std::nullopt;
  return command_t{typed, typed};
}

// The palette works on its own copy of the snippets, so each change to the vault has to be
// followed by this call. It also clears the input and ends the naming step.
void Model::reopenPalette() { palette.open(store->Vault().Snippets); }

kit::Cmd Model::updatePalette(const kit::Msg& msg, const kit::KeyMsg& key) {
  const std::string& k = key.name;
  if (palette.adding) {
    if (k == "enter") {
      std::string name = trimSpace(palette.addInput.Value());
      if (name.empty()) return {};
      auto& snippets = store->Vault().Snippets;
      // Taken before the new snippet is added, so that it is compared with the others only:
      // "Deploy app" becomes "deploy-app", or "deploy-app-2" if that id is in use.
      std::string id = snippetID(name, snippets);
      snippets.push_back(model::Snippet{.ID = id, .Name = name, .Command = palette.newCmd});
      auto saved = store->Save();
      // Done whether or not the save worked, so the list matches the vault in memory in both
      // cases.
      reopenPalette();
      if (!saved.ok()) {
        setError("save: {}", saved.error().message());
      } else {
        setStatus("Saved snippet {}", id);
      }
    } else if (k == "esc") {
      // The command typed earlier is still in the filter input, so the user returns to it
      // unchanged.
      palette.adding = false;
      palette.addInput.Blur();
      palette.input.Focus();
    } else {
      return palette.addInput.Update(msg);
    }
    return {};
  }
  if (k == "up" || k == "ctrl+p") {
    if (palette.cursor > 0) --palette.cursor;
  } else if (k == "down" || k == "ctrl+n") {
    if (palette.cursor < static_cast<int>(palette.shown.size()) - 1) ++palette.cursor;
  } else if (k == "enter") {
    if (const row* sel = current()) return startRun({*sel});
  } else if (k == "ctrl+a") {
    std::vector<row> targets;
    // This `shown` is the model's own list of hosts, with indexes into `rows`, not the palette's
    // list of snippets.
    for (int i : shown) targets.push_back(rows[static_cast<size_t>(i)]);
    return startRun(targets);
  } else if (k == "ctrl+s") {
    std::string typed = trimSpace(palette.input.Value());
    // Text can be saved only when no snippet matches it; while any is shown, the key does nothing.
    if (typed.empty() || !palette.shown.empty()) return {};
    palette.newCmd = typed;
    palette.addInput.Reset();
    palette.addInput.Focus();
    palette.input.Blur();
    palette.adding = true;
  } else if (k == "ctrl+d") {
    const model::Snippet* s = palette.selected();
    if (s == nullptr) return {};
    // Copied because `s` points into the palette's list, which is replaced below before the id is
    // used in the status.
    const std::string id = s->ID;
    auto& snippets = store->Vault().Snippets;
    // Looked up by id, since the palette's indexes belong to its copy and not to the vault's list.
    auto it = std::find_if(snippets.begin(), snippets.end(),
                           [&](const model::Snippet& x) { return x.ID == id; });
    if (it != snippets.end()) snippets.erase(it);
    auto saved = store->Save();
    reopenPalette();
    if (!saved.ok()) {
      setError("save: {}", saved.error().message());
    } else {
      setStatus("Deleted snippet {}", id);
    }
  } else if (k == "esc") {
    palette.input.Blur();
    mode = Mode::list;
  } else if (k == "ctrl+c") {
    return kit::Quit();
  } else {
    kit::Cmd follow = palette.input.Update(msg);
    // The text may have changed, so the matches are worked out again. The cursor keeps its
    // position unless the list has become too short for it.
    palette.filter();
    return follow;
  }
  return {};
}

std::string Model::viewPalette() const {
  const Styles st = CurrentStyles();
  const row* sel = current();
  std::string out =
      st.title.Render("Run") + "  " +
      st.muted.Render(fmt::format("on {} · ctrl+a: all {} shown",
                                  sel ? sel->host.Title() : "no host", shown.size())) +
      "\n\n";
  out += palette.input.View() + "\n\n";
  if (palette.adding) {
    out += st.label.Render("  Save as: ") + palette.addInput.View() + "\n  " +
           st.muted.Render(truncate(palette.newCmd, width - 6)) + "\n\n" +
           st.help.Render("enter save · esc cancel");
    // The naming step replaces the list, the status and the usual help.
    return out;
  }
  const int room = std::max(visibleRows(height) - 2, 3);
  if (palette.all.empty() && palette.input.Value().empty()) {
    out += st.muted.Render(
               "  No snippets yet. Type a command and press enter to run it,\n  or ctrl+s to save "
               "it as a snippet.") +
           "\n";
  } else if (!palette.shown.empty()) {
    // Keeps the cursor in view: with room for 5 and the cursor at 7, drawing starts at 7 − 5 + 1 =
    // 3.
    int first = palette.cursor < room ? 0 : palette.cursor - room + 1;
    for (int i = first, drawn = 0; i < static_cast<int>(palette.shown.size()) && drawn < room;
         ++i, ++drawn) {
      const model::Snippet& s =
          palette.all[static_cast<size_t>(palette.shown[static_cast<size_t>(i)])];
      std::string line = padRight(truncate(s.Name, 18), 18) + " " +
                         truncate(replaceAll(s.Command, "\n", " ⏎ "), width - 26);
      out += i == palette.cursor ? st.selected.Render("▸ " + line) : st.row.Render("  " + line);
      out += "\n";
    }
  } else {
    out += st.warn.Render("enter runs this as a command · ctrl+s saves it as a snippet") + "\n";
  }
  out += "\n";
  if (!status.empty()) out += (statusErr ? st.err.Render(status) : st.ok.Render(status)) + "\n";
  out += st.help.Render(
      "enter run on host · ctrl+a run on all shown · ctrl+s save typed command · ctrl+d delete · "
      "esc back");
  return out;
}

}  // namespace cv::tui
