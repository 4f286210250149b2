/*
 * Exercises the flag parser mostly through tables, from the number and bool parsers up to whole
 * command lines. The parsing, error and help tests each build a fresh set with one flag of every
 * kind, call Parse, then compare the variables behind the flags, the leftover arguments and the
 * captured output. Errors and help requests are matched against the same full usage text, so a
 * change to that set of flags or to the layout has to be made there too. The later tests build
 * small sets of their own for layout, caller-owned variables, a replaced usage and moving.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cv::flags {
namespace {

using namespace std::chrono_literals;

// strconv.ParseInt(s, 0, 64) behaviour, including the cases where Go is stricter or looser than
// strtoll.
TEST(ParseIntTest, Table) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // nullptr: success
  };
  // A leading 0 alone selects octal, so "017" is 1*8+7 = 15 and "08" fails because 8 is no octal
  // digit. An underscore may follow the base prefix ("0x_1f", "0_17") but may not lead, trail or
  // be doubled. The two INT64 limits pass while their neighbours one further out fail, which pins
  // the asymmetric range.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"-0x10", -16, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1f", 31, nullptr},
      {"0_17", 15, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      // Syntax errors.
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b102", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"--1", 0, "parse error"},
      // Out of range, also when a bad digit follows the overflow (Go reports the overflow).
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},
      {"0xffffffffffffffff", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    // In error rows `want` is only a filler and is not compared.
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and needs a value
      // there. The streamed r.error() is evaluated only when the check fails.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in << " parsed as " << *r;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(ParseBoolTest, Table) {
  // Only these spellings count as true: one letter in either case, or the word in lower, upper or
  // title case.
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_FALSE(*r) << s;
  }
  // Near misses: "tRUE" has the letters but not an accepted case pattern, and the space in " true"
  // is not trimmed.
  for (const char* s : {"", "yes", "tRUE", "on", "2", " true"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().message(), "parse error") << s;
  }
}

// A set with one flag of every kind; the usage it prints is kUsage.
struct Fixture {
  // Members initialize in declaration order: `fs` takes the address of `out`, and the pointers
  // below come from calls on `fs`, so this order must stay. Destruction runs in reverse, which
  // keeps the stream alive longer than the set.
  std::ostringstream out;
  FlagSet fs{"edit", &out};
  // The one non-zero default in the set, so the only line of kUsage with a "(default ...)" part.
  // The backquotes make "port" the name shown in place of "int".
  int64_t* port = fs.Int("port", 22, "SSH `port` number");
  std::string* name = fs.String("name", "", "host label");
  bool* v = fs.Bool("v", false, "verbose");
  bool* json = fs.Bool("json", false, "print JSON");
  base::Duration* timeout = fs.Duration("timeout", 0s, "dial timeout");
};

// Flags appear in name order, not in the order the fixture defines them. Only -v has its help on
// the same line, being a one-letter flag with no type name after it; -json has no type name either
// but is too long for that.
constexpr const char* kUsage =
    "Usage of edit:\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -name string\n"
    "    \thost label\n"
    "  -port port\n"
    "    \tSSH port number (default 22)\n"
    "  -timeout duration\n"
    "    \tdial timeout\n"
    "  -v\tverbose\n";

// Accepted syntax forms and what they leave behind.
TEST(FlagSetTest, ParsesSyntaxForms) {
  struct Case {
    // The command line to parse; the other fields are the state expected afterwards, so flags that
    // were not given must show their fixture defaults.
    std::vector<std::string> args;
    int64_t port;
    std::string name;
    bool v;
    bool json;
    base::Duration timeout;
    std::vector<std::string> rest;
  };
  // "--name=a=b" splits at the first "=", leaving "a=b" as the value. In "-v -v=F" the later one
  // wins. For "-- --" the first is consumed as the terminator and the second stays as an ordinary
  // argument.
  const Case cases[] = {
      {{}, 22, "", false, false, 0s, {}},
      {{"-port", "2222"}, 2222, "", false, false, 0s, {}},
      {{"--port", "2222"}, 2222, "", false, false, 0s, {}},
      {{"-port=2222"}, 2222, "", false, false, 0s, {}},
      {{"--port=0x10"}, 16, "", false, false, 0s, {}},
      {{"--port", "-5"}, -5, "", false, false, 0s, {}},
      // A value that looks like a flag or a positional argument is still the value.
      {{"--name", "--json"}, 22, "--json", false, false, 0s, {}},
      {{"--name", "web"}, 22, "web", false, false, 0s, {}},
      {{"--name="}, 22, "", false, false, 0s, {}},
      {{"--name=a=b"}, 22, "a=b", false, false, 0s, {}},
      {{"-v"}, 22, "", true, false, 0s, {}},
      {{"-v=true", "--json=1"}, 22, "", true, true, 0s, {}},
      {{"-v", "-v=F"}, 22, "", false, false, 0s, {}},
      // A bare bool takes no value: "false" stays behind as an argument.
      {{"-json", "false"}, 22, "", false, true, 0s, {"false"}},
      {{"--timeout", "1m30s"}, 22, "", false, false, 90s, {}},
      {{"--timeout=500ms"}, 22, "", false, false, 500ms, {}},
      // Parsing stops at the first non-flag, at a lone "-", and after "--".
      {{"web", "--json"}, 22, "", false, false, 0s, {"web", "--json"}},
      {{"-v", "-", "--json"}, 22, "", true, false, 0s, {"-", "--json"}},
      {{"-v", "--", "--json"}, 22, "", true, false, 0s, {"--json"}},
      {{"--", "--"}, 22, "", false, false, 0s, {"--"}},
      {{"-port", "1", "x", "-port", "2"}, 1, "", false, false, 0s, {"x", "-port", "2"}},
  };
  for (const auto& c : cases) {
    // A new set for each row, so values set by one command line cannot show up in the next.
    Fixture f;
    auto st = f.fs.Parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_TRUE(st.ok()) << joined << ": " << st.error().message();
    EXPECT_EQ(*f.port, c.port) << joined;
    EXPECT_EQ(*f.name, c.name) << joined;
    EXPECT_EQ(*f.v, c.v) << joined;
    EXPECT_EQ(*f.json, c.json) << joined;
    EXPECT_EQ(*f.timeout, c.timeout) << joined;
    EXPECT_EQ(f.fs.Args(), c.rest) << joined;
    // A successful parse must print nothing.
    EXPECT_EQ(f.out.str(), "") << joined;
  }
}

// Every rejected form: the message, then the usage, on the output; the error has the message.
TEST(FlagSetTest, ReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name the flag with a single dash however it was typed, while bad syntax is quoted as
  // given. "--port" lacks a value, but "--port=" has an empty one, which reaches the number parser
  // and fails there. Quoted values are escaped: a real tab in the argument comes out as \t.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"--port", "1\t2"}, "invalid value \"1\\t2\" for flag -port: parse error"},
      {{"--timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"--timeout=soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"--json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v", "-bogus", "web"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    // Ordinary failures must stay distinguishable from a help request, which callers detect with
    // base::Is.
    EXPECT_FALSE(base::Is(st.error(), ErrHelp)) << c.message;
    // Comparing the whole output also proves that the message is printed once.
    EXPECT_EQ(f.out.str(), c.message + "\n" + kUsage);
  }
}

TEST(FlagSetTest, HelpPrintsUsageAndReturnsErrHelp) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    Fixture f;
    // The help request sits between two valid flags: "--port 1" comes after it and must not be
    // applied, so the port keeps its default of 22.
    auto st = f.fs.Parse({"-v", arg, "--port", "1"});
    ASSERT_FALSE(st.ok()) << arg;
    EXPECT_TRUE(base::Is(st.error(), ErrHelp)) << arg;
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // Unlike other errors, help prints the usage with no message line before it.
    EXPECT_EQ(f.out.str(), kUsage) << arg;
    EXPECT_EQ(*f.port, 22) << "parsing stops at the help request";
  }
  // A command that defines -h gets it as an ordinary flag.
  std::ostringstream out;
  FlagSet fs("key", &out);
  // Defining "h" takes precedence over the built-in help request.
  bool* h = fs.Bool("h", false, "human");
  ASSERT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

// Go's PrintDefaults layout rules, one flag per case.
TEST(FlagSetTest, PrintDefaultsLayout) {
  struct Case {
    // Adds the single flag under test to an empty set, so `want` is the complete listing.
    std::function<void(FlagSet&)> define;
    std::string want;
  };
  // The help stays on the flag's line only for a one-letter name with nothing after it: "-q"
  // qualifies, "-all" is too long, and "-x mode" gains a name from its backquotes. Defaults show
  // only when they differ from the type's zero value, so 0 is hidden and -3 is shown.
  const Case cases[] = {
      {[](FlagSet& fs) { fs.String("host", "", "host name"); },
       "  -host string\n    \thost name\n"},
      {[](FlagSet& fs) { fs.String("host", "a \"b\"", "host name"); },
       "  -host string\n    \thost name (default \"a \\\"b\\\"\")\n"},
      {[](FlagSet& fs) { fs.Int("n", 0, "count"); }, "  -n int\n    \tcount\n"},
      {[](FlagSet& fs) { fs.Int("n", -3, "count"); }, "  -n int\n    \tcount (default -3)\n"},
      {[](FlagSet& fs) { fs.Bool("q", false, "quiet"); }, "  -q\tquiet\n"},
      {[](FlagSet& fs) { fs.Bool("q", true, "quiet"); }, "  -q\tquiet (default true)\n"},
      {[](FlagSet& fs) { fs.Bool("all", false, "everything"); }, "  -all\n    \teverything\n"},
      {[](FlagSet& fs) { fs.Duration("t", 0s, "wait"); }, "  -t duration\n    \twait\n"},
      {[](FlagSet& fs) { fs.Duration("t", 90s, "wait"); },
       "  -t duration\n    \twait (default 1m30s)\n"},
      // Backquoted names replace the type name, also for bools; a lone backquote does not.
      {[](FlagSet& fs) { fs.String("i", "", "key `file` to use"); },
       "  -i file\n    \tkey file to use\n"},
      {[](FlagSet& fs) { fs.Bool("x", false, "use `mode`"); }, "  -x mode\n    \tuse mode\n"},
      {[](FlagSet& fs) { fs.String("i", "", "it`s"); }, "  -i string\n    \tit`s\n"},
      // Multi-line help is indented on every line.
      {[](FlagSet& fs) { fs.Int("n", 0, "one\ntwo"); }, "  -n int\n    \tone\n    \ttwo\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    FlagSet fs("cmd", &out);
    c.define(fs);
    fs.PrintDefaults();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(FlagSetTest, VarFormsBindCallerVariablesAndTrackWhatWasSet) {
  std::ostringstream out;
  FlagSet fs("add", &out);
  // Every variable starts with something other than its flag's default, so the checks before Parse
  // show that defining a flag overwrites the variable.
  std::string user = "stale";
  int64_t port = 7;
  bool json = true;
  base::Duration wait = 1s;
  fs.StringVar(&user, "user", "root", "login user");
  fs.IntVar(&port, "port", 22, "port");
  fs.BoolVar(&json, "json", false, "json");
  fs.DurationVar(&wait, "wait", 2s, "wait");
  EXPECT_EQ(user, "root");
  EXPECT_EQ(port, 22);
  EXPECT_FALSE(json);
  EXPECT_EQ(wait, 2s);
  // "port" is left out on purpose: it holds 22 from its definition, yet IsSet must report false
  // for it.
  ASSERT_TRUE(fs.Parse({"--user", "alice", "--wait=3s"}).ok());
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(wait, 3s);
  EXPECT_TRUE(fs.IsSet("user"));
  EXPECT_TRUE(fs.IsSet("wait"));
  EXPECT_FALSE(fs.IsSet("port"));
  ASSERT_NE(fs.Lookup("port"), nullptr);
  // DefValue is the default as text, taken at definition time.
  EXPECT_EQ(fs.Lookup("port")->DefValue, "22");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
}

TEST(FlagSetTest, CustomUsageReplacesTheFlagList) {
  std::ostringstream out;
  FlagSet fs("rm", &out);
  fs.SetUsage([&out] { out << "usage: cv rm <host>\n"; });
  auto st = fs.Parse({"--force"});
  ASSERT_FALSE(st.ok());
  // A custom usage replaces the "Usage of" heading along with the list, but the error message
  // still comes first.
  EXPECT_EQ(out.str(), "flag provided but not defined: -force\nusage: cv rm <host>\n");
}

TEST(FlagSetTest, PointersSurviveMovingTheSet) {
  std::ostringstream out;
  FlagSet a("x", &out);
  int64_t* n = a.Int("n", 1, "");
  // After the move, parsing through `b` must still write to the variable `n` was given by `a`.
  FlagSet b = std::move(a);
  ASSERT_TRUE(b.Parse({"-n", "5"}).ok());
  EXPECT_EQ(*n, 5);
}

}  // namespace
}  // namespace cv::flags
