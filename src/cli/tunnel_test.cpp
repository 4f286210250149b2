/*
 * Checks how tunnel endpoints are parsed from text and how a stored tunnel record becomes the spec
 * that is run. Both tests call pure conversions, so no connection or vault is needed.
 */
#include "cli/tunnel.h"

#include <gtest/gtest.h>

namespace cv::cli {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in, host;
    int port;
    std::string err;
  } cases[] = {
      {"localhost:5432", "localhost", 5432, ""},
      {"::1:5432", "::1", 5432, ""},  // IPv6 without brackets: split at the last colon
      {"[::1]:5432", "[::1]", 5432, ""},  // brackets stay part of the host
      {"db:5432abc", "db", 5432, ""},     // trailing characters after the number are ignored
      {"db:65535", "db", 65535, ""},
      {"localhost", "", 0, "expected host:port"},
      {"localhost:", "", 0, "expected host:port"},
      {":5432", "", 0, "expected host:port"},
      {"db:abc", "", 0, "bad port"},
      {"db:0", "", 0, "bad port"},
      {"db:65536", "", 0, "bad port"},
      {"db:99999999999999999999", "", 0, "bad port"},
      {"db:-1", "", 0, "bad port"},
  };
  // An empty `err` marks a row that must parse; in the other rows `host` and `port` are
  // placeholders and go unchecked. The `continue` keeps a failed result from being dereferenced
  // below, and a failed ASSERT ends the whole table, not just its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = splitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(SpecForTest, CopiesTheRecordAndBindsLoopback) {
  model::Tunnel t{.ID = "pg", .Name = "PG", .Host = "db1", .Kind = "local", .LocalPort = 5433,
                  .RemoteHost = "localhost", .RemotePort = 5432};
  tunnel::Spec s = specFor(t);
  EXPECT_EQ(s.Kind, "local");
  EXPECT_EQ(s.LocalPort, 5433);
  EXPECT_EQ(s.RemoteHost, "localhost");
  EXPECT_EQ(s.RemotePort, 5432);
  EXPECT_EQ(s.BindAddr, "");
  // The differing ports, 5433 and 5432, would expose a swap of the local and remote ends.
  EXPECT_EQ(s.Describe(), "127.0.0.1:5433 → localhost:5432");
}

}  // namespace
}  // namespace cv::cli
