/*
 * Builds a complete set of styles from a theme's colours and keeps one shared set behind a mutex.
 * CurrentStyles copies that set under the lock, so a screen can go on drawing with its copy while
 * SetTheme swaps in another. SetTheme does the building before it takes the lock.
 */
#include "tui/style.h"

#include <mutex>

namespace cv::tui {
namespace {

// The shared set. Screens read it while drawing; SetTheme replaces it before a screen starts.
std::mutex g_styles_mu;
Styles& sharedStyles() {
  // Built on the first call and never deleted. The reference is to the shared object itself, so
  // callers hold g_styles_mu for as long as they use it.
  static Styles* s = new Styles(newStyles(ResolveTheme(kDefaultTheme).first));
  return *s;
}

}  // namespace

Styles newStyles(const Theme& t) {
  Styles s;
  s.title = Style().Foreground(t.Accent).Bold().Padding(0, 1);
  s.header = Style().Foreground(t.Muted).Padding(0, 1);
  s.row = Style().Foreground(t.Text).Padding(0, 1);
  s.selected = Style().Foreground(t.Accent).Bold().Padding(0, 1);
  s.muted = Style().Foreground(t.Muted);
  s.help = Style().Foreground(t.Muted).Padding(0, 1);
  s.pane = Style().BorderLeft("│", t.Muted).Padding(0, 2);
  s.label = Style().Foreground(t.Muted);
  s.value = Style().Foreground(t.Text);
  s.err = Style().Foreground(t.Danger).Padding(0, 1);
  s.ok = Style().Foreground(t.OK).Padding(0, 1);
  s.warn = Style().Foreground(t.Warn).Padding(0, 1);
  s.dir = Style().Foreground(t.Dir).Bold();
  s.tabActive = Style().Foreground(t.Accent).Background(t.Surface).Bold().Padding(0, 2);
  s.tabInactive = Style().Foreground(t.Muted).Padding(0, 2);
  s.breadcrumb = Style().Foreground(t.Text).Padding(0, 1);
  return s;
}

Styles CurrentStyles() {
  std::lock_guard lock(g_styles_mu);
  return sharedStyles();
}

void SetTheme(const Theme& theme) {
  Styles next = newStyles(theme);
  std::lock_guard lock(g_styles_mu);
  sharedStyles() = std::move(next);
}

}  // namespace cv::tui
