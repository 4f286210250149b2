// The pure helpers of snippet and run: snippet ids, one-line commands, the result block and its
// duration, and the exit status read back from an execution's error.

#include "cli/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/snippet.h"
#include "sshx/client.h"

namespace cv::cli {
namespace {

using namespace std::chrono_literals;

// Only the ids vary, because SnippetID compares nothing else of the existing snippets.
std::vector<model::Snippet> withIDs(const std::vector<std::string>& ids) {
  std::vector<model::Snippet> out;
  for (const std::string& id : ids) out.push_back(model::Snippet{id, "n", "c"});
  return out;
}

TEST(SnippetID, Slugs) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string id;
  };
  // The taken ids drive the suffix: with disk and disk-2 in use the count moves on to disk-3, but
  // with only disk-2 in use the plain slug is free and gets no suffix.
  for (const Case& c : std::vector<Case>{
           {"Disk Usage (root)", {}, "disk-usage-root"},
           {"___", {}, "snippet"},
           {"", {}, "snippet"},
           {"  a..b__c--d  ", {}, "a-b-c-d"},
           {"Caf\xc3\xa9 Z\xc3\xbcrich 24/7", {}, "caf-zrich-247"},  // non-ASCII letters dropped
           {"disk", {"disk", "disk-2"}, "disk-3"},
           {"disk", {"disk-2"}, "disk"},
           {"!!!", {"snippet"}, "snippet-2"},
       }) {
    EXPECT_EQ(SnippetID(c.name, withIDs(c.taken)), c.id) << c.name;
  }
}

// A run shrinks to one dash but does not vanish, so "--" leaves "-"; trimming the ends is left to
// SnippetID.
TEST(SnippetID, CollapseDashes) {
  EXPECT_EQ(collapseDashes("a--b---c----d"), "a-b-c-d");
  EXPECT_EQ(collapseDashes("--"), "-");
  EXPECT_EQ(collapseDashes("a-b"), "a-b");
  EXPECT_EQ(collapseDashes(""), "");
}

TEST(TruncateLine, Table) {
  const std::string seventy(70, 'x');
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The limit counts bytes: seventy letters at 60 keep 59 before the ellipsis. In the last case
  // the line is 17 bytes and the cut starts at 10, inside the three-byte mark at 9 to 11; it backs
  // up to 9, which keeps the eight letters and the space.
  for (const Case& c : std::vector<Case>{
           {"df -h /", 60, "df -h /"},
           {seventy, 60, std::string(59, 'x') + "\u2026"},
           {std::string(60, 'x'), 60, std::string(60, 'x')},
           {"a\nb", 60, "a \u23ce b"},
           {"uptime\n", 60, "uptime \u23ce "},
           // The cut never splits a character: the " ⏎ " that would be cut goes whole.
           {std::string(8, 'x') + "\nyyyy", 11, std::string(8, 'x') + " \u2026"},
       }) {
    EXPECT_EQ(truncateLine(c.text, c.limit), c.want) << c.text;
  }
}

// Four blocks go to one stream, so the comparison also covers the empty line between them. Output
// made only of line feeds counts as empty, and 62035400us loses its 0.4 ms in rounding.
TEST(PrintResult, Blocks) {
  std::ostringstream out;
  Context ctx;
  ctx.Stdout = &out;
  printResult(ctx, "web", "w1", "up 3 days\n\n\n", base::Ok(), 1500ms);
  printResult(ctx, "db", "d1", "", base::Errorf("context deadline exceeded"), 250ms);
  printResult(ctx, "", "x", "\n\n", base::Ok(), 0ns);
  printResult(ctx, "cache", "c", "a\nb", base::Ok(), 62035400us);
  EXPECT_EQ(out.str(),
            "\u2500\u2500 web  (ok, 1.5s)\nup 3 days\n\n"
            "\u2500\u2500 db  (failed: context deadline exceeded, 250ms)\n\n"
            "\u2500\u2500   (ok, 0s)\n\n"
            "\u2500\u2500 cache  (ok, 1m2.035s)\na\nb\n\n");
}

TEST(PrintResult, CompactDuration) {
  struct Case {
    base::Duration d;
    std::string text;
  };
  // 999500us rounds to 1000 ms and so carries into seconds as 1s, not 1000ms. Once hours appear,
  // zero minutes are still written, as in 1h0m0.1s.
  for (const Case& c : std::vector<Case>{{0ns, "0s"},
                                         {400us, "0s"},
                                         {500us, "1ms"},  // halves away from zero
                                         {250ms, "250ms"},
                                         {999400us, "999ms"},
                                         {999500us, "1s"},
                                         {1500ms, "1.5s"},
                                         {2s, "2s"},
                                         {62035ms, "1m2.035s"},
                                         {3600s + 100ms, "1h0m0.1s"}}) {
    EXPECT_EQ(compactDuration(c.d), c.text) << c.text;
  }
}

TEST(ExitStatus, FromOutcome) {
  EXPECT_EQ(exitStatus(base::Ok()), 0);
  EXPECT_EQ(exitStatus(base::Wrap(sshx::ErrExitStatus, "Process exited with status 3")), 3);
  // Words after the number do not disturb the parse.
  EXPECT_EQ(exitStatus(base::Wrap(sshx::ErrExitStatus,
                                  "Process exited with status 143 from signal TERM")),
            143);
  // Not a remote exit: a dial failure or the deadline, even when the text looks like one.
  EXPECT_EQ(exitStatus(base::Errorf("context deadline exceeded")), std::nullopt);
  // Same wording as an accepted case, so what decides is the wrapped sshx::ErrExitStatus, not the
  // message.
  EXPECT_EQ(exitStatus(base::Errorf("Process exited with status 1")), std::nullopt);
}

}  // namespace
}  // namespace cv::cli
