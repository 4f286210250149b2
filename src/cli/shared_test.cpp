// The small pieces every command's output goes through: tag splitting, the column aligner and
// the JSON writer with the host record.

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.h"
#include "cli/json.h"
#include "cli/table.h"
#include "cli/tags.h"

namespace cv::cli {
namespace {

TEST(SplitTagsTest, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" a, ,b ,", {"a", "b"}},
      {"web", {"web"}},
      {",,", {}},
      {"prod,web,prod", {"prod", "web", "prod"}},
      {"two words, x", {"two words", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitTags(c.text), c.want) << '"' << c.text << '"';
}

TEST(HasTagTest, ExactMatchOnly) {
  model::Host h;
  h.Tags = {"web", "prod"};
  EXPECT_TRUE(hasTag(h, "web"));
  EXPECT_FALSE(hasTag(h, "We"));
  EXPECT_FALSE(hasTag(h, "WEB"));
  EXPECT_FALSE(hasTag(h, ""));
}

std::string aligned(const std::vector<std::string>& writes) {
  Table t;
  for (const auto& w : writes) t.Write(w);
  std::ostringstream out;
  t.Flush(out);
  return out.str();
}

TEST(TableTest, Alignment) {
  // Columns as wide as their widest cell plus two spaces; the last cell is not padded.
  EXPECT_EQ(aligned({"ID\tNAME\tPORT\n", "web\tWeb server\t22\n", "db-primary\tdb\t5432\n"}),
            "ID          NAME        PORT\n"
            "web         Web server  22\n"
            "db-primary  db          5432\n");
  // Lines may arrive in pieces and in one write; empty cells still take their column.
  EXPECT_EQ(aligned({"a\t", "b\tc\nlonger\t\tx\n"}),
            "a       b  c\n"
            "longer     x\n");
  // An empty final cell leaves the padding of the cell before it.
  EXPECT_EQ(aligned({"h1\th2\n", "x\t\n"}), "h1  h2\nx   \n");
  // Widths count characters, not bytes: "\u00e9t\u00e9" is 3 wide (5 bytes).
  EXPECT_EQ(aligned({"\xC3\xA9t\xC3\xA9\tb\n", "abcd\tb\n"}), "\xC3\xA9t\xC3\xA9   b\nabcd  b\n");
  // An unfinished last line is written without a newline; nothing at all writes nothing.
  EXPECT_EQ(aligned({"a\tb\nccc\td"}), "a    b\nccc  d");
  EXPECT_EQ(aligned({}), "");
}

// A cell shows vault text as it is unless a character would not print as itself: a tab or line
// feed would split the row, an escape sequence could rewrite the screen, an invisible character
// could pass for another text. Those cells are quoted, whole.
TEST(TableTest, CellsCannotSplitOrForgeRows) {
  const std::pair<std::string, std::string> cases[] = {
      {"web-01", "web-01"},
      {"", ""},
      {"My \"web\" box \\ 1", "My \"web\" box \\ 1"},  // quote and backslash print as they are
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"web\nfake\t10.0.0.1", "\"web\\nfake\\t10.0.0.1\""},
      {"\x1b[2J\x1b[31mroot", "\"\\x1b[2J\\x1b[31mroot\""},
      {"a\rb", "\"a\\rb\""},
      {"del\x7f", "\"del\\x7f\""},
      {"c1\xC2\x9B", "\"c1\\u009b\""},
      {"bad\xff", "\"bad\\xff\""},
      {"rtl\xE2\x80\xAEoverride", "\"rtl\\u202eoverride\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TableCell(text), want) << base::Quote(text);
  // A forged row stays inside its own cell.
  EXPECT_EQ(aligned({"ID\tNAME\n", TableCell("web") + "\t" + TableCell("x\nroot\tadmin") + "\n"}),
            "ID   NAME\nweb  \"x\\nroot\\tadmin\"\n");
}

TEST(WriteJSONTest, TwoSpacesAndNewline) {
  std::ostringstream out;
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({"x"});
  ASSERT_TRUE(writeJSON(out, v).ok());
  EXPECT_EQ(out.str(), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}\n");

  std::ostringstream empty;
  ASSERT_TRUE(writeJSON(empty, Json::array()).ok());
  EXPECT_EQ(empty.str(), "[]\n");

  // Bytes that are not UTF-8 must not abort the output.
  std::ostringstream bad;
  ASSERT_TRUE(writeJSON(bad, Json(std::string("a\xff"))).ok());
  EXPECT_EQ(bad.str(), "\"a\xEF\xBF\xBD\"\n");

  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  EXPECT_FALSE(writeJSON(failed, v).ok());
}

TEST(HostJSONTest, ResolvedAndFailed) {
  model::Host h;
  h.ID = "web";
  h.Address = "10.0.0.5";
  h.Group = "g";
  h.Identity = "own";
  h.Jump = "hop";
  h.Tags = {"a", "b"};
  h.StartupSnippet = "motd";

  store::Resolved r;
  r.Host = h;
  r.Port = 2222;
  r.Identity.ID = "shared";
  r.Identity.Username = "deploy";
  r.Identity.KeyPath = "~/.ssh/k";
  r.Identity.PasswordRef = "pw_shared";
  r.Jump = "group-hop";
  EXPECT_EQ(hostJSON(h, r).dump(),
            R"({"id":"web","address":"10.0.0.5","port":2222,"user":"deploy","identity":"shared",)"
            R"("key_path":"~/.ssh/k","password":true,"group":"g","tags":["a","b"],)"
            R"("jump":"group-hop","startup_snippet":"motd"})");

  base::Result<store::Resolved> failed = base::Errorf("group \"g\": not found");
  h.Label = "Web";
  EXPECT_EQ(hostJSON(h, failed).dump(),
            R"({"id":"web","label":"Web","address":"10.0.0.5","port":0,"identity":"own",)"
            R"("password":false,"group":"g","tags":["a","b"],"jump":"hop",)"
            R"("startup_snippet":"motd","error":"group \"g\": not found"})");

  model::Host bare;
  bare.ID = "x";
  bare.Address = "y";
  EXPECT_EQ(hostJSON(bare, store::Resolved{bare, 22, {}, "", {}}).dump(),
            R"({"id":"x","address":"y","port":22,"password":false})");
}

// ls --json writes its list record by record; the text must be what writeJSON makes of the same
// records, whatever the strings hold.
TEST(HostListWriterTest, WritesWhatWriteJSONWrites) {
  auto both = [](const std::vector<std::pair<model::Host, base::Result<store::Resolved>>>& rows) {
    std::ostringstream streamed, whole;
    HostListWriter w(streamed);
    Json list = Json::array();
    for (const auto& [h, r] : rows) {
      w.Add(h, r);
      list.push_back(hostJSON(h, r));
    }
    EXPECT_TRUE(w.Finish().ok());
    EXPECT_TRUE(writeJSON(whole, list).ok());
    return std::make_pair(streamed.str(), whole.str());
  };
  auto [none, none_doc] = both({});
  EXPECT_EQ(none, "[]\n");
  EXPECT_EQ(none, none_doc);

  const std::vector<std::string> odd = {
      "plain",       "",        "quote \" and \\", "tab\tnl\ncr\r",
      "ctl\x01\x1f", "del\x7f", "caf\xC3\xA9",     "bad\xff\xfe",
      "cut\xE2\x82"};
  std::vector<std::pair<model::Host, base::Result<store::Resolved>>> rows;
  for (size_t i = 0; i < odd.size(); ++i) {
    model::Host h;
    h.ID = odd[i];
    h.Address = odd[(i + 1) % odd.size()];
    h.Label = odd[(i + 2) % odd.size()];
    h.Group = odd[(i + 3) % odd.size()];
    h.Identity = odd[(i + 4) % odd.size()];
    h.Jump = odd[(i + 5) % odd.size()];
    h.StartupSnippet = odd[(i + 6) % odd.size()];
    if (i % 3 != 0) h.Tags = {odd[i], odd[(i + 7) % odd.size()]};
    if (i % 4 == 1) {
      rows.emplace_back(h, base::Errorf("group {}: not found", odd[i]));
      continue;
    }
    store::Resolved r;
    r.Host = h;
    r.Port = i % 2 == 0 ? 22 : 65535;
    r.Identity.ID = odd[(i + 7) % odd.size()];
    r.Identity.Username = odd[(i + 8) % odd.size()];
    r.Identity.KeyPath = odd[i];
    r.Identity.PasswordRef = i % 2 == 0 ? "pw" : "";
    r.Jump = odd[(i + 2) % odd.size()];
    rows.emplace_back(h, r);
  }
  // Enough records to pass the writer's flush point several times.
  for (int n = 0; n < 2000; ++n) rows.push_back(rows[static_cast<size_t>(n) % odd.size()]);
  auto [streamed, doc] = both(rows);
  EXPECT_EQ(streamed, doc);
  EXPECT_GT(streamed.size(), 200'000u);

  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  HostListWriter w(failed);
  w.Add(rows[0].first, rows[0].second);
  EXPECT_FALSE(w.Finish().ok());
}

}  // namespace
}  // namespace cv::cli
