/*
 * Tests the text helpers of the sync command and the state-file paths of syncStatusLine and
 * afterSave. The helpers are called directly with fixed values; the status test writes real state
 * files into a temporary directory and reads them back through the code under test. No server or
 * secret store is needed.
 */
#include "cli/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "base/file.h"

namespace cv::cli {
namespace {

TEST(SyncText, DescribeReport) {
  sync::engine::Report r;
  EXPECT_EQ(describeReport(r), "Up to date.");
  // All flags at once fix both the order of the parts and the separators.
  r.Pulled = r.Merged = r.Pushed = true;
  r.Version = 5;
  r.Conflicts.resize(1);
  EXPECT_EQ(describeReport(r), "pulled, merged, pushed v5, 1 conflict(s).");
  sync::engine::Report p;
  p.Pulled = true;
  p.Version = 3;  // a pulled version number is not shown
  EXPECT_EQ(describeReport(p), "pulled.");
}

TEST(SyncText, Ago) {
  // Ages of a day or more print a local date, so the zone is pinned to UTC; tzset makes the C
  // library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  base::Time now = base::Time::FromUnix(1'765'843'200, 0);  // 2025-12-16T00:00:00Z
  struct Case {
    int64_t seconds_ago;
    std::string want;
  } cases[] = {
      {0, "just now"},       {59, "just now"},   {60, "1m ago"},       {90, "1m ago"},
      {3599, "59m ago"},     {3600, "1h ago"},   {86399, "23h ago"},   {86400, "Dec 15"},
      {25 * 3600, "Dec 14"}, {-30, "just now"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ago(base::Time::FromUnix(1'765'843'200 - tc.seconds_ago, 0), now), tc.want)
        << tc.seconds_ago;
  }
}

// The refused cases cover a longer host name that starts with a local one, an empty port, another
// scheme and an upper-case scheme.
TEST(SyncText, AllowedServer) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://sync.example.com", true},
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:9/v", true},
      {"http://localhost.evil.com", false},
      {"http://localhostx:80", false},
      {"http://localhost:", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://example.com", false},
      {"ftp://localhost", false},
      {"HTTPS://x", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(allowedServer(tc.url), tc.ok) << tc.url;
}

// The kit as drawn: 65 columns, values padded to 45, a longer value pushes its border out.
TEST(SyncText, EmergencyKit) {
  // The recovery code is 65 characters, 20 over the padded width, to show that it is not cut.
  std::string kit = emergencyKit("me@example.com", "K1-AAAAA-BBBBB-CCCCC-DDDDD-EEEEE-F",
                                 "R1-" + std::string(62, 'X'));
  std::vector<std::string> lines;
  std::istringstream in(kit);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Ten lines of frame plus the empty line before and after.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[1], "┌─ EMERGENCY KIT ───────────────────────────────────────────────┐");
  EXPECT_EQ(lines[4], "│  Account        me@example.com                                │");
  EXPECT_EQ(lines[5], "│  Secret Key     K1-AAAAA-BBBBB-CCCCC-DDDDD-EEEEE-F            │");
  EXPECT_EQ(lines[6], "│  Recovery code  R1-" + std::string(62, 'X') + " │");
  EXPECT_EQ(lines[8], "│  Signing in on another device needs the Secret Key.           │");
  EXPECT_EQ(lines[10], "└───────────────────────────────────────────────────────────────┘");
  // Counts code points by skipping UTF-8 continuation bytes, since one border character takes
  // three bytes but one column.
  auto width = [](const std::string& l) {
    size_t n = 0;
    for (unsigned char c : l) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (size_t i = 1; i <= 10; ++i) {
    if (i != 6) {
      EXPECT_EQ(width(lines[i]), 65u) << lines[i];
    }
  }
}

// The status line reads only the state file, in the order error, conflicts, last sync.
TEST(SyncText, StatusLine) {
  char tmpl[] = "/tmp/cv-syncline-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  Context ctx;
  // A set state path keeps the test away from the user's default files.
  ctx.SyncPaths.state = dir + "/sync.json";
  auto st = store::Load(dir + "/vault.yaml");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "");  // no state file
  sync::engine::State s;
  // An address where no sync server is expected; nothing here connects to it.
  s.Server = "http://127.0.0.1:1";
  ASSERT_TRUE(sync::engine::SaveState(ctx.SyncPaths.state, s).ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "");  // no e-mail: off
  s.Email = "me@example.com";
  ASSERT_TRUE(sync::engine::SaveState(ctx.SyncPaths.state, s).ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "sync: pending");
  s.LastSyncAt = base::Time::Now();
  ASSERT_TRUE(sync::engine::SaveState(ctx.SyncPaths.state, s).ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "synced just now");
  // LastSyncAt stays set from the step before, so this shows that conflicts outrank it; the next
  // step does the same for the error.
  s.Conflicts = 2;
  ASSERT_TRUE(sync::engine::SaveState(ctx.SyncPaths.state, s).ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "sync: 2 conflict");
  s.LastError = "boom";
  ASSERT_TRUE(sync::engine::SaveState(ctx.SyncPaths.state, s).ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "sync: error");
  // Text that is not valid JSON must read as "off" and not as an error.
  ASSERT_TRUE(base::WriteFileAtomic(ctx.SyncPaths.state, "{not json", ".t-*", 0600).ok());
  EXPECT_EQ(syncStatusLine(ctx, *st), "");
  // The after-save hook with an unreadable state prints nothing.
  std::ostringstream err;
  ctx.Stderr = &err;
  // LoadState fails here, so the hook returns before it opens a secret store.
  afterSave(ctx, *st);
  EXPECT_EQ(err.str(), "");
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace cv::cli
