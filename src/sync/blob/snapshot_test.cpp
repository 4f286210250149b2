/*
 * Checks the snapshot's JSON form through MarshalSnapshot and ParseSnapshot. Full() supplies one
 * filled snapshot, which the tests compare after a round trip and against literal pieces of text.
 * The others feed hand-written JSON to the parser for nulls, number limits and wrong types.
 */
#include "sync/blob/snapshot.h"

#include <gtest/gtest.h>

#include <limits>

namespace cv::sync::blob {
namespace {

// The half second shows that fractions survive, and that they print as .5 without trailing zeros.
const base::Time kWhen = *base::Time::Parse("2026-01-02T03:04:05.5Z");

Snapshot Full() {
  Snapshot s;
  s.Format = 1;
  s.CreatedAt = kWhen;
  s.Vault.Version = 1;
  s.Vault.UI.Theme = "dark";
  model::Host h;
  h.ID = "web";
  h.Address = "10.0.0.1";
  h.Tags = {"prod"};
  h.Endpoint = {{"ssh", 2222, ""}};
  h.Env = {{"LANG", "C"}};
  h.UpdatedAt = kWhen;
  s.Vault.Hosts.push_back(h);
  s.Vault.Groups.push_back({"g", "Group", "", "", "", {}, kWhen});
  s.Secrets = {{"pw_a", "one"}, {"pw_b", "two"}};
  s.Tombstones = {{"host", "gone", kWhen}, {"secret", "pw_c", kWhen}};
  return s;
}

TEST(Snapshot, RoundTrip) {
  const Snapshot s = Full();
  auto back = ParseSnapshot(MarshalSnapshot(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(Snapshot, KeysAndOmissions) {
  const std::string json = MarshalSnapshot(Full());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(json.rfind(R"({"format":1,"created_at":"2026-01-02T03:04:05.5Z","vault":{"Version":1,)", 0),
            0u)
      << json;
  EXPECT_NE(json.find(R"("secrets":{"pw_a":"one","pw_b":"two"},"tombstones":[{"kind":"host","id":"gone","deleted_at":"2026-01-02T03:04:05.5Z"})"),
            std::string::npos)
      << json;
  Snapshot empty;
  const std::string bare = MarshalSnapshot(empty);
  EXPECT_EQ(bare.find("secrets"), std::string::npos);
  // Quoted and in lower case, so that a vault key spelled "Tombstones" cannot match.
  EXPECT_EQ(bare.find("\"tombstones\""), std::string::npos);
}

TEST(Snapshot, NullReadsAsEmpty) {
  // The unknown "future_key" must be ignored, not refused.
  auto s = ParseSnapshot(
      R"({"format":1,"created_at":"2026-01-02T03:04:05Z","vault":{"Hosts":null,"Groups":[]},)"
      R"("secrets":null,"tombstones":null,"future_key":7})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->Vault.Hosts.empty());
  EXPECT_TRUE(s->Secrets.empty());
  EXPECT_TRUE(s->Tombstones.empty());
}

TEST(Snapshot, FormatRange) {
  EXPECT_EQ(ParseSnapshot(R"({"format":9223372036854775807})")->Format,
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseSnapshot(R"({"format":-1})")->Format, -1);
}

TEST(Snapshot, ParseErrors) {
  // The last two numbers, 2^63 and 2^64-1, still fit an unsigned 64-bit integer, so they get past
  // the integer check and must be stopped by the range check.
  for (const char* bad : {"", "[]", "{", R"({"format":"1"})", R"({"secrets":[]})",
                          R"({"secrets":{"a":1}})", R"({"created_at":"yesterday"})",
                          R"({"tombstones":{}})", R"({"format":9223372036854775808})",
                          R"({"format":18446744073709551615})"}) {
    EXPECT_FALSE(ParseSnapshot(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace cv::sync::blob
