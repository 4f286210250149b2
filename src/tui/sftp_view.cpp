// Drawing of the file browser: tabs, the two panes and the footer.
#include <time.h>

#include <algorithm>

#include "tui/kit/width.h"
#include "tui/sftp.h"
#include "tui/style.h"
#include "tui/text.h"

namespace cv::tui {
namespace {

// Measures in screen cells, not bytes. Text already wider than `n` comes back whole, never cut.
std::string padLeft(std::string_view s, int n) {
  int len = static_cast<int>(kit::StringWidth(s));
  return std::string(static_cast<size_t>(std::max(n - len, 0)), ' ') + std::string(s);
}

// The row's columns, without the padding of the last one: padded, a row is one cell wider than
// the pane's inner width and would wrap into a blank line after every entry.
std::string columns(const std::string& name, int n, const std::string& size,
                    const std::string& mod) {
  std::string line = padRight(name, n) + " " + padLeft(size, 9) + "  " + padRight(mod, 12);
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

}  // namespace

// The form depends on calendar fields in local time, not on the time elapsed: a file changed at
// 23:59 and looked at two minutes later already shows month and day.
std::string relTime(std::chrono::system_clock::time_point t,
                    std::chrono::system_clock::time_point now) {
  // A default time point counts as "no time known" and leaves the column blank instead of showing
  // the epoch.
  if (t == std::chrono::system_clock::time_point{}) return "";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t tt = std::chrono::system_clock::to_time_t(t);
  time_t nt = std::chrono::system_clock::to_time_t(now);
  tm a{}, b{};
  localtime_r(&tt, &a);
  localtime_r(&nt, &b);
  // The year has to be compared before the day: tm_yday starts again each year, so 7 March 2025
  // and 7 March 2026 both have day 65 and would pass for the same day.
  if (a.tm_year != b.tm_year) {
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    return fmt::format("{:04}-{:02}-{:02}", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday);
  }
  if (a.tm_yday == b.tm_yday) return fmt::format("{:02}:{:02}", a.tm_hour, a.tm_min);
  return fmt::format("{} {} {:02}:{:02}", kMonths[a.tm_mon], a.tm_mday, a.tm_hour, a.tm_min);
}

std::string progressBar(int pct, int w) {
  pct = std::clamp(pct, 0, 100);
  // Rounds down, so the last cell fills only at 100 percent: with 20 cells, 42 gives 8 and 99
  // gives 19.
  int f = w * pct / 100;
  std::string out = "[";
  for (int i = 0; i < f; ++i) out += "█";
  for (int i = f; i < w; ++i) out += "░";
  return out + "]";
}

std::string SFTP::View() const {
  const Styles st = CurrentStyles();
  auto tab = [&](int i, const char* icon) {
    std::string text = icon + panes[static_cast<size_t>(i)]->fs->Name();
    return i == active ? st.tabActive.Render(text) : st.tabInactive.Render(text);
  };
  std::string out = st.title.Render("SFTP") + " " + tab(0, "⌂ ") + " " + tab(1, "⇄ ") + "\n";
  // One cell is set aside for the gap between the panes. The left pane never goes below 30, so on
  // a narrow screen the right one gives way: a width of 50 leaves 50 − 30 − 1 = 19.
  const int left = std::max((width - 1) / 2, 30);
  const int right = width - left - 1;
  out += kit::JoinHorizontalTop({viewPane(0, left), " ", viewPane(1, right)});
  return out + "\n" + viewFooter();
}

std::string SFTP::viewPane(int index, int w) const {
  const Styles st = CurrentStyles();
  const pane& p = *panes[static_cast<size_t>(index)];
  const bool is_active = index == active;
  const int inner = std::max(w - 4, 20);
  std::string crumb = truncateLeft(abbreviateHome(p.path), inner);
  std::string text =
      (is_active ? st.breadcrumb.Bold().Render(crumb) : st.muted.Render(crumb)) + "\n";
  // An error takes the place of the column header and the rows, while the path above it stays
  // visible.
  if (!p.err.empty()) {
    text += st.err.Render(truncate(p.err, inner)) + "\n";
  } else {
    text += viewRows(p, is_active, w);
  }
  // The two extra lines are the path and the column header; the rest is for the rows.
  Style box = st.pane.Width(w).Height(page() + 2);
  // Only the right pane keeps its left border, which then serves as the single divider between the
  // two.
  if (index == 0) box = box.BorderLeft("", {}).Padding(0, 1);
  return box.Render(text);
}

std::string SFTP::viewRows(const pane& p, bool is_active, int w) const {
  const Styles st = CurrentStyles();
  const int inner = std::max(w - 4, 20);
  const int n = std::max(inner - 25, 10);
  std::string out =
      st.header.UnsetPadding().Render("  " + columns("NAME", n, "SIZE", "MODIFIED")) + "\n";
  if (p.shown.empty()) return out + st.muted.Render("  (empty)") + "\n";
  const int rows = page();
  // No scroll position is stored; it follows from the cursor on each draw. Until the cursor passes
  // the first page the list starts at 0, after that the cursor sits on the bottom row: cursor 7
  // with 5 rows starts at 3.
  const int first = p.cursor < rows ? 0 : p.cursor - rows + 1;
  for (int i = first; i < static_cast<int>(p.shown.size()) && i < first + rows; ++i) {
    const fsx::Entry& e = p.entries[static_cast<size_t>(p.shown[static_cast<size_t>(i)])];
    // The markers are added before the cut, so a name that is too long can lose them along with
    // its end.
    std::string name = e.Name + (e.IsDir ? "/" : "") + (e.Link ? " →" : "");
    name = truncate(name, n);
    const std::string size = e.IsDir ? "–" : human(e.Size);
    const std::string mod = relTime(e.ModTime);
    if (i == p.cursor && is_active) {
      out += st.selected.UnsetPadding().Render("▸ " + columns(name, n, size, mod));
    } else if (i == p.cursor) {
      // The inactive pane still marks its cursor, with a dot, so the place is not lost while
      // working on the other side.
      out += st.muted.Render("· " + columns(name, n, size, mod));
    } else if (e.IsDir) {
      // Only the name takes the directory colour, so the row is put together from two styled
      // parts. The gap is worked out from the unstyled name to keep size and time in line with the
      // file rows.
      out += "  " + st.dir.Render(name) +
             st.row.UnsetPadding().Render(
                 std::string(static_cast<size_t>(std::max(n - kit::StringWidth(name), 0)), ' ') +
                 " " + padLeft(size, 9) + "  " + mod);
    } else {
      out += "  " + st.row.UnsetPadding().Render(columns(name, n, size, mod));
    }
    out += "\n";
  }
  return out;
}

std::string SFTP::viewFooter() const {
  const Styles st = CurrentStyles();
  std::string first;
  const pane& p = *panes[static_cast<size_t>(active)];
  // The order decides what wins: a running copy hides the question and the prompt, and the status
  // shows only in browse mode.
  if (busy) {
    first = st.warn.Render(fmt::format("Copying {}  {} {:3}%", truncate(transfer, 30),
                                       progressBar(transferPct, 20), transferPct));
  } else if (mode == sftpMode::confirm) {
    // There may be no selected entry, hence the null checks below.
    const fsx::Entry* e = p.selected();
    first = st.warn.Render(fmt::format("Delete {} {}? y / n",
                                       e && e->IsDir ? "directory and everything in it" : "file",
                                       e ? e->Name : ""));
  } else if (mode == sftpMode::prompt) {
    first = st.breadcrumb.Render(
                std::string(promptKind == "rename" ? "Rename to" : "New directory") + ": ") +
            prompt.View();
  } else if (!status.empty()) {
    first = statusErr ? st.err.Render(status) : st.ok.Render(status);
  }
  // A blank first line keeps the footer two lines high, so the help does not jump when a status
  // appears or goes.
  if (first.empty()) first = " ";
  const char* help = mode == sftpMode::prompt
                         ? "enter confirm · esc cancel"
                         : "tab switch · enter open · ⌫ up · c copy across · d delete · m mkdir · "
                           "R rename · . hidden · q back";
  return first + "\n" + st.help.Render(truncate(help, width - 2));
}

}  // namespace cv::tui
