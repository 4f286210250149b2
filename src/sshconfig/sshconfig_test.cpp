/*
 * Checks the configuration reader from single lines up to whole files. Most tests are tables of
 * input and expected result, and entries are compared as whole vectors, so a missing, extra or
 * reordered entry fails just as a wrong field does. H builds expected entries with the reader's
 * defaults, and parseOK turns an unexpected error into a test failure. The file tests work in a
 * fresh temporary directory for each test, and the home directory test changes HOME for the
 * process and puts back a value that was set.
 */
#include "sshconfig/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace cv::sshconfig {
namespace {

// The initialiser below is positional, so the arguments must follow the order of Host's members.
// Most of them are strings, and a swapped pair would still compile.
Host H(std::string alias, std::string host_name, std::string user = "", int64_t port = 22,
       std::string key = "", std::string jump = "") {
  return Host{std::move(alias), std::move(host_name), std::move(user), port,
              std::move(key),   std::move(jump)};
}

// Records a failure without ending the test, so a table goes on to its next case with an empty
// result.
std::vector<Host> parseOK(std::string_view text) {
  auto r = ParseString(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::vector<Host>{};
}

// A configuration as people keep them: global defaults, includes, multi-alias blocks, patterns,
// Match sections, tokens, jump lists, quoting, tabs, "=" forms and CRLF line ends.
constexpr const char* kRealistic = R"(# ~/.ssh/config
Include ~/.ssh/config.d/*
ServerAliveInterval 30
User nobody-global

Host *
    AddKeysToAgent yes
    IdentityFile ~/.ssh/id_default

Host web db
    HostName srv-%h.example.com
    User deploy
    IdentityFile ~/.ssh/id_ed25519
    IdentityFile ~/.ssh/id_rsa

Host bastion
	HostName=203.0.113.7
	Port = 2222
	User	admin

Host internal-* !internal-bad
    ProxyJump bastion

Host app1 app-*.prod
  HOSTNAME 10.1.0.11
  ProxyJump bastion,relay:2200
  port=abc

Match host app1 exec "true"
    User matched-user
    Port 9999

  hostname   leaked.example
Host "quoted"
    HostName = "10.9.9.9"
    IdentityFile "~/.ssh/with space"
Host last
    Port 0x10
    ProxyJump jump@hop:22
)";

TEST(ParseTest, RealisticFile) {
  std::string crlf;
  // Puts a carriage return before each newline, which readLine has to take off again.
  for (char c : std::string(kRealistic)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Tokens such as %h stay as written. internal-* gives no entry, being a pattern with a negation.
  // app1 keeps port 22 because "abc" is not a number, and neither Port 9999 nor leaked.example
  // reaches it: a blank line does not end the Match section, only the next Host does. last has no
  // HostName, so its alias stands in, and 0x10 is not plain decimal.
  const std::vector<Host> want = {
      H("web", "srv-%h.example.com", "deploy", 22, "~/.ssh/id_ed25519"),
      H("db", "srv-%h.example.com", "deploy", 22, "~/.ssh/id_ed25519"),
      H("bastion", "203.0.113.7", "admin", 2222),
      H("app1", "10.1.0.11", "", 22, "", "bastion"),
      H("quoted", "10.9.9.9", "", 22, "~/.ssh/with space"),
      H("last", "last", "", 22, "", "jump@hop:22"),
  };
  EXPECT_EQ(parseOK(kRealistic), want);
  // Windows line ends read the same.
  EXPECT_EQ(parseOK(crlf), want);
}

TEST(ParseTest, BlocksAndAliases) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<Host> want;
  };
  // A "#" starts a comment only at the front of a line. After "Host x" it is an ordinary word, so
  // that case yields five aliases.
  const Case cases[] = {
      {"only patterns add nothing", "Host *\n User x\nHost !bad web-*\n HostName y\n", {}},
      {"pattern dropped, concrete alias kept", "Host a* b\n", {H("b", "b")}},
      {"settings of a pattern-only block do not reach the next block",
       "Host *\n Port 1\nHost x\n",
       {H("x", "x")}},
      {"settings before the first Host are ignored", "User root\nPort 2\nHost x\n", {H("x", "x")}},
      {"Match ends the block; its settings do not leak",
       "Host a\n User u\nMatch all\n User m\n HostName z\nHost b\n",
       {H("a", "a", "u"), H("b", "b")}},
      {"keywords ignore case", "hOsT x\nHOSTNAME h\nuSeR u\nPORT 7\n", {H("x", "h", "u", 7)}},
      {"first IdentityFile wins",
       "Host x\nIdentityFile a\nIdentityFile b\n",
       {H("x", "x", "", 22, "a")}},
      {"first jump hop kept", "Host x\nProxyJump a,b,c\n", {H("x", "x", "", 22, "", "a")}},
      {"a later Host line ends the block",
       "Host a\nUser u\nHost b\n",
       {H("a", "a", "u"), H("b", "b")}},
      {"comments and blank lines",
       "# c\n\n   # indented\nHost x # not a comment\n",
       {H("x", "x"), H("#", "#"), H("not", "not"), H("a", "a"), H("comment", "comment")}},
      {"empty input", "", {}},
      {"last line without newline", "Host x\nUser u", {H("x", "x", "u")}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOK(c.text), c.want) << c.name;
}

TEST(ParseTest, PortForms) {
  struct Case {
    const char* line;
    int64_t want;
  };
  // "-1" fails on its sign, the bare keyword has an empty value, and the twenty-digit number
  // exceeds the length limit of decimal. The quoted port works because splitKV strips the quotes
  // first.
  const Case cases[] = {
      {"Port=2222", 2222},
      {"Port 2222", 2222},
      {"Port = 2222", 2222},
      {"Port\t2222", 2222},
      {"Port abc", 22},
      {"Port -1", 22},
      {"Port", 22},
      {"Port 99999999999999999999", 22},
      {"Port \"2200\"", 2200},
  };
  for (const Case& c : cases) {
    auto hosts = parseOK(std::string("Host x\n") + c.line + "\n");
    // Has to be fatal, since the next line indexes the first entry.
    ASSERT_EQ(hosts.size(), 1u) << c.line;
    EXPECT_EQ(hosts[0].Port, c.want) << c.line;
  }
}

TEST(SplitKVTest, Separators) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  };
  // The first separator found decides the cut: in "Key a=b" it is the space, so the later "="
  // stays in the value. Inner double spaces are kept, while repeated quotes at the ends all go.
  const Case cases[] = {
      {"Key value", "Key", "value"},
      {"Key\t\tvalue with  spaces ", "Key", "value with  spaces"},
      {"Key=value", "Key", "value"},
      {"Key = value", "Key", "value"},
      {"Key =value", "Key", "value"},
      {"Key= value", "Key", "value"},
      {"Key==value", "Key", "=value"},
      {"Key", "Key", ""},
      {"Key \"quoted value\"", "Key", "quoted value"},
      {"Key \"\"x\"\"", "Key", "x"},
      {"Key a=b", "Key", "a=b"},
  };
  for (const Case& c : cases) {
    auto [k, v] = splitKV(c.line);
    EXPECT_EQ(k, c.key) << c.line;
    EXPECT_EQ(v, c.value) << c.line;
  }
}

TEST(ParseTest, LongLineStopsWithEntriesSoFar) {
  // 2 + 65533 + 1 = 65536 bytes, the longest line accepted; one more "x" would be refused.
  std::string ok_line = "# " + std::string(kMaxLine - 3, 'x') + "\n";  // exactly 64 KiB
  EXPECT_EQ(parseOK("Host a\n" + ok_line + "Host b\n"),
            (std::vector<Host>{H("a", "a"), H("b", "b")}));

  std::string text = "Host a\nHost b\n# " + std::string(kMaxLine, 'x') + "\nHost c\n";
  // Calls Parse directly, because ParseString returns only the error and drops the entries read so
  // far.
  std::istringstream in(text);
  std::vector<Host> out;
  base::Status st = Parse(in, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "line 3 is longer than 64 KiB");
  EXPECT_EQ(out, (std::vector<Host>{H("a", "a")}));
}

class ParseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cv-sshconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(ParseFileTest, MissingFileIsEmpty) {
  auto r = ParseFile(dir_ + "/nope");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST_F(ParseFileTest, ReadsFileAndReportsErrorsWithPath) {
  std::string path = dir_ + "/config";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ParseFile opens it.
  std::ofstream(path) << "Host a\n  User u\n";
  auto r = ParseFile(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<Host>{H("a", "a", "u")}));

  // Opening the file again truncates it. The text has no newline, since the limit applies while
  // the line is still being read.
  std::ofstream(path) << std::string(kMaxLine + 10, 'x');
  r = ParseFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), path + ": line 1 is longer than 64 KiB");

  // A directory is not "missing": the read error is reported.
  r = ParseFile(dir_);
  ASSERT_FALSE(r.ok());
  // Only the path is looked for, as the rest of the message comes from the system.
  EXPECT_NE(r.error().message().find(dir_), std::string::npos) << r.error().message();
}

TEST(DefaultPathTest, UnderHome) {
  const char* old = std::getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv; `old`
  // then serves only to tell whether HOME was set.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  auto p = DefaultPath();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/home/someone/.ssh/config");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unknown, just like an unset one.
  EXPECT_FALSE(DefaultPath().ok());
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace cv::sshconfig
