/*
 * Fixes the snapshot format from both sides. One test compares exact output text and key order,
 * one sends full vaults through text and back, and two probe the reader with hand-written JSON,
 * first with equivalent spellings of empty and then with wrong types.
 */
#include "model/snapshot_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/testing.h"

namespace cv::model {
namespace {

using Json = nlohmann::ordered_json;

// Field names in declaration order, every field present, empty lists and maps as null, the zero
// time spelled out, env keys sorted.
TEST(SnapshotJSON, WritesEveryFieldInOrder) {
  Vault v;
  v.Version = 1;
  // Env is given as Z, A and expected as A, Z. The stamp 1767323045 is 2026-01-02T03:04:05 UTC,
  // and its 500 nanoseconds print as .0000005 without trailing zeros.
  v.Hosts = {{.ID = "web", .Address = "w", .Env = {{"Z", "1"}, {"A", "2"}},
              .UpdatedAt = testing::At(1767323045, 500)}};
  v.Tombstones = {{.Kind = "group", .ID = "g", .DeletedAt = testing::At(1767323045)}};
  EXPECT_EQ(ToSnapshotJSON(v).dump(),
            R"({"Version":1,"UpdatedAt":"0001-01-01T00:00:00Z","UI":{"Theme":""},)"
            R"("Groups":null,"Hosts":[{"ID":"web","Address":"w","Label":"","Group":"",)"
            R"("Tags":null,"Endpoint":null,"Identity":"","Jump":"","Env":{"A":"2","Z":"1"},)"
            R"("StartupSnippet":"","AgentForwarding":false,)"
            R"("UpdatedAt":"2026-01-02T03:04:05.0000005Z"}],"Identities":null,)"
            R"("Snippets":null,"Tunnels":null,)"
            R"("Tombstones":[{"kind":"group","id":"g","deleted_at":"2026-01-02T03:04:05Z"}]})");

  // The text above shows only a host and a tombstone in full. FullVault fills the other lists too,
  // so index 0 exists in each one checked here.
  Vault full = testing::FullVault();
  Json j = ToSnapshotJSON(full);
  auto keys = [](const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, _] : o.items()) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(keys(j["Groups"][0]),
            (V{"ID", "Name", "Parent", "Identity", "Jump", "Env", "UpdatedAt"}));
  EXPECT_EQ(keys(j["Identities"][0]), (V{"ID", "Name", "Username", "KeyPath", "PasswordRef",
                                         "KeyRef", "KeyInfo", "UpdatedAt"}));
  EXPECT_EQ(keys(j["Snippets"][0]), (V{"ID", "Name", "Command", "Tags", "Hosts", "UpdatedAt"}));
  EXPECT_EQ(keys(j["Tunnels"][0]), (V{"ID", "Name", "Host", "Kind", "LocalPort", "RemoteHost",
                                      "RemotePort", "UpdatedAt"}));
  EXPECT_EQ(keys(j["Hosts"][0]["Endpoint"][0]), (V{"Type", "Port", "Identity"}));
}

TEST(SnapshotJSON, RoundTripsEveryField) {
  for (const std::string& s : {std::string("x"), std::string(""), std::string("h\xc3\xa9")}) {
    Vault v = testing::FullVault(s);
    // Going through text covers escaping and number parsing as well. The seeds are valid UTF-8,
    // since dump throws on other bytes.
    base::Result<Vault> back = FromSnapshotJSON(Json::parse(ToSnapshotJSON(v).dump()));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, v);
  }
}

// null, an empty array or object, and a missing key all read as empty.
TEST(SnapshotJSON, ReadsNullEmptyAndMissingAlike) {
  for (const char* text :
       {R"({"Hosts":[{"ID":"a","Tags":null,"Endpoint":null,"Env":null}],"UI":null})",
        R"({"Hosts":[{"ID":"a","Tags":[],"Endpoint":[],"Env":{}}],"UI":{}})",
        R"({"Hosts":[{"ID":"a"}],"Groups":null,"Tombstones":[]})"}) {
    base::Result<Vault> v = FromSnapshotJSON(Json::parse(text));
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().message();
    // Compares whole vaults, so members absent from the text must hold their defaults, such as
    // Version 0.
    EXPECT_EQ(*v, Vault{.Hosts = {{.ID = "a"}}}) << text;
  }
}

TEST(SnapshotJSON, RejectsWrongTypes) {
  // Each text is valid JSON, so the refusal comes from FromSnapshotJSON and not from parse. The
  // cases stop at different depths: [] at the top, {"Hosts":[1]} at the item check, and a number
  // in Tags in the string form of ReadRecord.
  for (const char* text :
       {R"([])", R"({"Version":"1"})", R"({"Hosts":{}})", R"({"Hosts":[1]})",
        R"({"Hosts":[{"Tags":"a"}]})", R"({"Hosts":[{"Tags":[1]}]})",
        R"({"Hosts":[{"Env":{"a":1}}]})", R"({"Hosts":[{"AgentForwarding":1}]})",
        R"({"UpdatedAt":"yesterday"})", R"({"UI":"dark"})", R"({"Version":1.5})"}) {
    base::Result<Vault> v = FromSnapshotJSON(Json::parse(text));
    EXPECT_FALSE(v.ok()) << text;
  }
}

}  // namespace
}  // namespace cv::model
