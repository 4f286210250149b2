// Drawing of the browser's list view: header, host rows, detail pane and footer.
#include <algorithm>

#include "tui/kit/style.h"
#include "tui/kit/width.h"
#include "tui/model.h"
#include "tui/style.h"
#include "tui/text.h"

namespace cv::tui {
namespace {

// The order of the checks is the order of precedence: a host with both a key and a password shows
// "key", and "agent" is what remains for a host that has a user but neither of them.
const char* authLabel(const row& r) {
  if (!r.resolved) return "!";
  if (!r.keyPath.empty()) return "key";
  if (r.hasPass) return "password";
  if (!r.user.empty()) return "agent";
  return "no user";
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Search and confirm have no view of their own; the list view draws them through its header and
// footer.
std::string Model::View() const {
  if (mode == Mode::form) return viewForm(*this);
  if (mode == Mode::palette) return viewPalette();
  if (mode == Mode::results) return viewResults();
  return viewList();
}

std::string Model::viewList() const {
  std::string list = viewRows();
  std::string detail = viewDetail();
  // An empty detail text means the window has no room for the pane, and the list then stands
  // alone.
  std::string area = detail.empty() ? list : kit::JoinHorizontalTop({list, detail});
  return viewHeader() + "\n" + area + "\n" + viewFooter();
}

std::string Model::viewHeader() const {
  const Styles st = CurrentStyles();
  std::string left = st.title.Render("corvane") + "  ";
  // The filter stays visible after enter has ended the search, so a shortened list is not taken
  // for the full one.
  if (mode == Mode::search || !search.Value().empty()) left += search.View() + "  ";
  left += st.muted.Render(fmt::format("{} of {} hosts", shown.size(), rows.size()));
  if (tunnelsRunning > 0) {
    // The padding is taken off because the next piece continues the word: "● 2 tunnel" and "s
    // running" must meet without a gap.
    left += "  " + st.ok.UnsetPadding().Render(fmt::format("● {} tunnel", tunnelsRunning));
    left += st.muted.Render(tunnelsRunning != 1 ? "s running" : " running");
  }
  if (syncSt.empty()) return left;
  bool alarming = syncSt.find("conflict") != std::string::npos ||
                  syncSt.find("error") != std::string::npos;
  std::string right = alarming ? st.warn.UnsetPadding().Render(syncSt) : st.muted.Render(syncSt);
  // The 1 leaves a column free at the right edge: width 80 with 40 columns left and 20 right gives
  // a gap of 19. Below 2, negative values included, the sync status is dropped, which also keeps
  // the cast below from wrapping.
  int gap = width - kit::StringWidth(left) - kit::StringWidth(right) - 1;
  if (gap < 2) return left;
  return left + std::string(static_cast<size_t>(gap), ' ') + right;
}

std::string Model::viewRows() const {
  const Styles st = CurrentStyles();
  int lw = listWidth(width);
  if (rows.empty() || shown.empty()) {
    const char* text = rows.empty() ? "No hosts yet.\n\nPress a to add one, or run:\n  cv add --id web1 "
                                      "--address 10.0.0.5 --user root"
                                    : "Nothing matches that filter.";
    return st.pane.Width(lw).Render(st.muted.Render(text));
  }
  auto [name_w, addr_w] = columnWidths(lw);
  std::string out = st.header.Render("  " + padRight("NAME", name_w) + " " +
                                     padRight("ADDRESS", addr_w) + " " + padRight("PORT", 6) +
                                     " AUTH") +
                    "\n";
  int visible = visibleRows(height);
  // The window follows from the cursor alone, with no stored scroll position. With 10 visible
  // rows, cursor 4 starts at row 0, and cursor 12 starts at row 3 and sits on the bottom line.
  int first = cursor < visible ? 0 : cursor - visible + 1;
  int drawn = 0;
  for (int i = first; i < static_cast<int>(shown.size()) && drawn < visible; ++i, ++drawn) {
    // shown holds indexes into rows, so the filter can narrow and order the list without copying
    // hosts.
    const row& r = rows[static_cast<size_t>(shown[static_cast<size_t>(i)])];
    // Text is cut before it is padded, so that a long title cannot push the later columns out of
    // line.
    std::string line = padRight(truncate(r.host.Title(), name_w), name_w) + " " +
                       padRight(truncate(r.host.Address, addr_w), addr_w) + " " +
                       padRight(std::to_string(r.port), 6) + " " + authLabel(r);
    out += i == cursor ? st.selected.Render("▸ " + line) : st.row.Render("  " + line);
    out += "\n";
  }
  // Blank lines make up for missing rows, so the footer does not move as the filter changes the
  // number of hosts.
  for (; drawn < visible; ++drawn) out += "\n";
  return out;
}

std::string Model::viewDetail() const {
  const Styles st = CurrentStyles();
  int pw = paneWidth(width);
  if (pw == 0) return "";
  const row* sel = current();
  // With no host selected the pane is still drawn empty at its full width, which keeps the layout
  // steady.
  if (sel == nullptr) return st.pane.Width(pw).Render("");
  const model::Host& h = sel->host;
  // Room for a value beside its 9-column label. A pane of 40 gives 25, and 25 + 9 = 34 is the same
  // width the title gets from pw - 6.
  const int v = std::max(pw - 15, 8);
  std::string text = st.value.Bold().Render(truncate(h.Title(), pw - 6)) + "\n\n";
  auto field = [&](const char* name, const std::string& value) {
    text += st.label.Render(padRight(name, 9)) + st.value.Render(value) + "\n";
  };
  // Leaves out fields without a value, whereas field() writes its line in any case.
  auto plain = [&](const char* name, const std::string& value) {
    if (!value.empty()) field(name, truncate(value, v));
  };
  plain("Address", h.Address);
  plain("Port", std::to_string(sel->port));
  plain("User", sel->user);
  plain("Group", h.Group);
  plain("Tags", joinWith(h.Tags, ", "));
  plain("Jump", sel->jump);
  // The home directory is shortened before the cut, so the width is spent on the rest of the path.
  if (!sel->keyPath.empty()) field("Key", truncateLeft(abbreviateHome(sel->keyPath), v));
  // Tells only that a password exists; its text is never drawn.
  if (sel->hasPass) field("Password", truncate("stored, encrypted", v));
  if (!h.StartupSnippet.empty()) field("Startup", truncate(h.StartupSnippet, v));
  // The problem has no label, so it may also use the 9 columns a label would take.
  if (!sel->resolved) text += "\n" + st.err.Render(truncate(sel->problem, v + 9)) + "\n";
  return st.pane.Width(pw).Height(std::max(height - 5, 2)).Render(text);
}

std::string Model::viewFooter() const {
  const Styles st = CurrentStyles();
  std::string first;
  // The question goes before any status, since the next key decides about the deletion.
  if (mode == Mode::confirm) {
    const row* sel = current();
    first = st.warn.Render(fmt::format("Delete {}? y / n", sel ? sel->host.Title() : ""));
  } else if (!status.empty()) {
    first = statusErr ? st.err.Render(status) : st.ok.Render(status);
  }
  const char* help = mode == Mode::search
                         ? "type to filter · enter keep · esc clear"
                         : "enter connect · s snippets · f files · t tunnels · / search · a add · "
                           "e edit · d delete · q quit";
  // The first line is written even when empty, so the footer keeps its height of two lines.
  return first + "\n" + st.help.Render(help);
}

}  // namespace cv::tui
