// Running the palette's command on hosts: one asynchronous execution per host, results streamed
// back through the run's queue, and the results screen.
#include <algorithm>

#include "base/strings.h"
#include "tui/kit/width.h"
#include "tui/model.h"
#include "tui/style.h"
#include "tui/text.h"

namespace cv::tui {
namespace {

// Starts one command on a set of hosts and gathers what each returns. startRun launches a task per
// resolved host; the tasks work on captured copies and put their outcome in the run's queue. One
// waitResult command takes a single outcome, and onResult adds it and waits again while others are
// pending. The run serial ties an outcome to the run on screen. viewResults then draws just the
// visible slice of the lines that runResult::lines keeps.
constexpr auto kHostDeadline = std::chrono::seconds(60);

std::string replaceNewlines(std::string s) {
  // The replacement is five bytes long, so a step of three lands inside it; the bytes left there
  // hold no newline, so the search still goes on to the next real one.
  for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 3)
    s.replace(at, 1, " ⏎ ");
  return s;
}

}  // namespace

// Expects an outcome that startRun counted in `pending`. Hosts that fail at once are pushed into
// `rows` directly, since adding them here would lower the count for a task that was not started.
// Equal titles keep their order of arrival.
void results::add(runResult r) {
  rows.push_back(std::move(r));
  --pending;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const runResult& a, const runResult& b) { return a.title < b.title; });
}

const std::vector<std::string>& runResult::lines(int width) const {
  // Width is the only cache key, so the outcome's other fields must not change after the first
  // draw.
  if (drawnWidth_ == width) return drawn_;
  const Styles st = CurrentStyles();
  drawn_.clear();
  drawnWidth_ = width;
  auto ms = std::chrono::round<std::chrono::milliseconds>(duration);
  std::string head = fmt::format("── {}  {}", title, base::FormatDuration(ms));
  if (err) {
    drawn_.push_back(st.err.UnsetPadding().Render(head + "  failed: " + err->message()));
  } else {
    drawn_.push_back(st.ok.UnsetPadding().Render(head));
  }
  // With the output "a\nb\n\n" the body becomes "a\nb", which gives four lines: heading, a, b and
  // the closing blank.
  std::string body = output;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  if (body.empty() && !err) {
    drawn_.push_back(st.muted.Render("  (no output)"));
  } else if (!body.empty()) {
    for (auto line : kit::SplitLines(body)) drawn_.push_back("  " + truncate(line, width - 4));
  }
  drawn_.emplace_back();
  return drawn_;
}

int results::lineCount(int width) const {
  int n = 0;
  for (const runResult& r : rows) n += static_cast<int>(r.lines(width).size());
  return n;
}

kit::Cmd waitResult(std::shared_ptr<resultQueue> ch) {
  return kit::Cmd::Async([ch = std::move(ch)]() -> kit::Msg {
    auto r = ch->Recv();
    if (!r) return {};
    return *r;
  });
}

kit::Cmd Model::startRun(const std::vector<row>& targets) {
  auto command = palette.command();
  if (!command) return {};
  if (!exec) {
    setError("running commands is not available here");
    mode = Mode::list;
    return {};
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // There is a slot for each target and a task sends once, so TrySend below does not find the
  // queue full and an outcome can wait there until it is received.
  auto ch = std::make_shared<resultQueue>(targets.size());
  results = tui::results{
      .name = command->heading, .cmd = command->cmd, .ch = ch, .cancel = cancel, .run = ++runs};
  mode = Mode::results;
  palette.input.Blur();
  std::vector<kit::Cmd> cmds;
  for (const row& t : targets) {
    if (!t.resolved) {
      results.rows.push_back(runResult{.hostID = t.host.ID,
                                       .title = t.host.Title(),
                                       .err = base::Errorf("{}", t.problem),
                                       .run = results.run});
      continue;
    }
    ++results.pending;
    cmds.push_back(
        kit::Cmd::Async([exec = exec, ctx = ctx, ch, id = t.host.ID, title = t.host.Title(),
                         cmd = command->cmd, run = results.run]() -> kit::Msg {
          // The child context ends at the deadline or when the run's `cancel` is called, whichever
          // comes first.
          auto [child, release] = base::Context::WithTimeout(ctx, kHostDeadline);
          auto start = std::chrono::steady_clock::now();
          ExecResult got = exec(child, id, cmd);
          auto took = std::chrono::steady_clock::now() - start;
          (void)ch->TrySend(runResult{.hostID = id,
                                      .title = title,
                                      .output = std::move(got.output),
                                      .err = std::move(got.error),
                                      .duration = took,
                                      .run = run});
          release();
          // The outcome travels through the queue, so the task's own message is empty.
          return {};
        }));
  }
  if (results.pending > 0) cmds.push_back(waitResult(ch));
  return kit::Batch(std::move(cmds));
}

kit::Cmd Model::onResult(const runResult& r) {
  // Each run has its own queue; a result of an earlier run (after "r", or after leaving the
  // results and starting anew) belongs to nobody on screen, and counting it would corrupt the
  // current run's pending count. Its queue is not waited on again.
  if (r.run != results.run) return {};
  // Leaving with esc keeps `results`, so outcomes of the cancelled run are still counted here
  // while the list is shown.
  results.add(r);
  if (results.pending > 0) return waitResult(results.ch);
  return {};
}

kit::Cmd Model::updateResults(const kit::KeyMsg& key) {
  const std::string& k = key.name;
  if (k == "j" || k == "down") {
    ++results.scroll;
  } else if (k == "k" || k == "up") {
    if (results.scroll > 0) --results.scroll;
  } else if (k == "g") {
    results.scroll = 0;
  } else if (k == "r") {
    std::vector<row> targets;
    // Targets come from the hosts that already have an outcome, looked up in the browser's full
    // `rows` and not in `shown`; a host no longer there is skipped.
    for (const runResult& r : results.rows) {
      auto it = std::find_if(rows.begin(), rows.end(),
                             [&](const row& x) { return x.host.ID == r.hostID; });
      if (it != rows.end()) targets.push_back(*it);
    }
    palette.input.SetValue(results.cmd);
    // With no snippet shown, command() falls back to the filter line, so the same text runs again
    // and also becomes the heading.
    palette.shown.clear();
    return startRun(targets);
  } else if (k == "q" || k == "esc") {
    if (results.cancel) results.cancel();
    mode = Mode::list;
  } else if (k == "ctrl+c") {
    return kit::Quit();
  }
  return {};
}

std::string Model::viewResults() const {
  const Styles st = CurrentStyles();
  int failed = 0;
  for (const auto& r : results.rows) failed += r.err ? 1 : 0;
  std::string summary = fmt::format("{} ok", static_cast<int>(results.rows.size()) - failed);
  if (failed > 0) summary += st.err.UnsetPadding().Render(fmt::format(" · {} failed", failed));
  if (results.pending > 0) {
    summary += st.warn.UnsetPadding().Render(fmt::format(" · {} running", results.pending));
  }
  std::string out = st.title.Render(results.name) + "  " +
                    st.muted.Render(replaceNewlines(truncate(results.cmd, 50))) + "  " +
                    st.muted.Render(summary) + "\n\n";
  const int v = std::max(height - 5, 3);
  const int n = results.lineCount(width);
  // With height 15, v is 10; for 32 lines and scroll 40, first is min(40, 22) = 22, the last full
  // page. When everything fits, n - v is zero or negative and first is 0.
  const int first = std::max(std::min(results.scroll, n - v), 0);
  // Walk to the first visible line without building the whole area.
  std::vector<const std::string*> visible;
  int at = 0;
  for (const runResult& r : results.rows) {
    const auto& ls = r.lines(width);
    const int size = static_cast<int>(ls.size());
    if (at + size > first) {
      for (int i = std::max(first - at, 0); i < size && static_cast<int>(visible.size()) < v; ++i) {
        visible.push_back(&ls[static_cast<size_t>(i)]);
      }
    }
    at += size;
    if (static_cast<int>(visible.size()) >= v) break;
  }
  // Missing lines are filled with empty ones, which keeps the help line at the same place.
  for (int line = 0; line < v; ++line) {
    if (line > 0) out += "\n";
    if (line < static_cast<int>(visible.size())) out += *visible[static_cast<size_t>(line)];
  }
  out += "\n";
  return out + st.help.Render("j/k scroll · r run again · esc back");
}

}  // namespace cv::tui
