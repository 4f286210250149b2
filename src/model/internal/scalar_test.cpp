/*
 * Pins down the spelling chosen for a text and the exact output of each form. The first test asks
 * IsSafePlain directly, the second checks the bytes AppendScalar writes, and the third runs base64
 * both ways and then feeds the decoder malformed text.
 */
#include "model/internal/scalar.h"

#include <gtest/gtest.h>

namespace cv::model::internal {
namespace {

// Which texts may go unquoted: anything another YAML reader could resolve to a non-text value,
// or parse as structure, must be quoted.
TEST(Scalar, PlainOnlyWhenUnambiguous) {
  struct Case {
    std::string_view text;
    bool plain;
  };
  const Case cases[] = {
      {"web", true},          {"web-01.example.com", true}, {"~/.ssh/id_rsa", true},
      {"C.UTF-8", true},      {"two words", true},          {"http://x:80/a", true},
      {"a#b", true},          {"1password", true},          {"pw_ops", true},
      {"", false},            {"yes", false},               {"ON", false},
      {"Null", false},        {"~", false},                 {"42", false},
      {"-1", false},          {"+1", false},                {"0x1f", false},
      {"1_000", false},       {"1e10", false},              {".5", false},
      {".Inf", false},        {"-.inf", false},             {"12:30:00", false},
      {"10.0.0.1", false},    {"2026-01-02T03:04:05Z", false}, {" x", false},
      {"x ", false},          {"a: b", false},              {"a:", false},
      {"a #b", false},        {"-x", false},                {"@x", false},
      {"x\ny", false},        {"\xc3\xa9", false},          {"'q'", false},
      {"{a}", false},         {"x|y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafePlain(c.text), c.plain) << c.text;
}

TEST(Scalar, QuotedAndBinaryForms) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  // The control-character case passes its length, 10, because the text begins with a NUL that
  // would otherwise end it at once. The last three are malformed UTF-8 and take the base64 route.
  const Case cases[] = {
      {"yes", "\"yes\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0\a\b\t\n\v\f\r\x1b\x7f", 10), R"("\0\a\b\t\n\v\f\r\e\x7F")"},
      {"\xc2\x85|\xe2\x80\xa8|\xef\xbb\xbf", R"("\x85|\u2028|\uFEFF")"},
      {"h\xc3\xa9 \xf0\x9f\x9a\x80", "\"h\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"\xff", "!!binary /w=="},
      {"\xed\xa0\x80", "!!binary 7aCA"},   // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "!!binary wK8="},       // nor is an overlong form
  };
  for (const Case& c : cases) {
    // Fresh for each case, because AppendScalar adds to what is already there.
    std::string out;
    AppendScalar(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Scalar, Base64) {
  struct Case {
    std::string_view raw, encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), std::string(c.raw));
  }
  // A line break with indentation, as in a folded YAML scalar, must not change the result.
  EXPECT_EQ(Base64Decode("Zm9v\n YmFy"), "foobar");
  // In order: too few symbols, a symbol after padding, a character outside the alphabet, a second
  // text after padding, and three padding signs.
  for (std::string_view bad : {"Zm9", "Zm=v", "Z!==", "Zg==Zg==", "Z==="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace cv::model::internal
