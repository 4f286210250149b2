/*
 * Exercises the command dispatcher, the flag parser and the default context without touching a
 * vault or a network. The fixture passes a small command table and a context with string streams
 * to Run; the test commands write what they received into one shared record, and the tests compare
 * that record, the exit code and the exact text of both streams. The record outlives a single
 * test, so it is reset before each one.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cv::cli {
namespace {

// What the test commands saw on their last call.
struct Seen {
  std::vector<std::string> args;
  std::vector<std::string> positional;
  int64_t port = 0;
  std::string name;
  bool json = false;
  // Counts calls since the last reset, so 0 proves that no recording command got as far as its
  // work.
  int calls = 0;
};
Seen& seen() {
  // One static instance, because the plain functions in the command table have no other way to
  // hand their findings to a test.
  static Seen s;
  return s;
}

// "edit": flags --port, --name, --json and any positional arguments, like a real command.
base::Status runEdit(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "edit");
  int64_t* port = fs.Int("port", 22, "SSH port");
  std::string* name = fs.String("name", "", "host `label`");
  bool* json = fs.Bool("json", false, "print JSON");
  // The flag pointers hold their defaults until this parse fills them, so they are read only
  // afterwards. On a flag error or a help request CV_TRY returns here, which leaves the record
  // untouched and calls unchanged.
  auto positional = CV_TRY(parse(fs, args));
  seen().positional = positional;
  seen().port = *port;
  seen().name = *name;
  seen().json = *json;
  seen().calls++;
  return base::Ok();
}

base::Status runRecord(Context&, const std::vector<std::string>& args) {
  seen().args = args;
  seen().calls++;
  return base::Ok();
}

// The registration order differs from byte order (ui comes before passphrase), so the expected
// usage text matches only if the listing is sorted.
Commands testCommands() {
  Commands t;
  registerCommand(t, "edit", "change fields on a host", runEdit);
  registerCommand(t, "ls", "list hosts", runRecord);
  registerCommand(t, "ui", "browse hosts interactively", runRecord);
  registerCommand(t, "passphrase", "remember or forget the master passphrase in the OS keyring",
                  runRecord);
  // Always fails and records nothing; it supplies the error whose printing and exit code are
  // checked.
  registerCommand(t, "rm", "remove a host", [](Context&, const std::vector<std::string>&) {
    return base::Status(base::Errorf("host {}: not found", base::Quote("x")));
  });
  registerCommand(t, "longcommand", "a name longer than the column", runRecord);
  return t;
}

// Names are padded to ten columns and followed by one space: "passphrase" fills the column
// exactly, while "longcommand", with eleven letters, is not cut and pushes its summary one column
// right.
constexpr const char* kUsage =
    "cv \u2014 SSH connection manager\n"
    "\n"
    "Usage:\n"
    "  cv <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  edit       change fields on a host\n"
    "  longcommand a name longer than the column\n"
    "  ls         list hosts\n"
    "  passphrase remember or forget the master passphrase in the OS keyring\n"
    "  rm         remove a host\n"
    "  ui         browse hosts interactively\n"
    "\n"
    "Run cv with no arguments to browse hosts interactively.\n"
    "The vault lives at ~/.config/corvane/vault.yaml (override with CORVANE_VAULT).\n";

// The back-quoted word in the usage string of --name becomes its value placeholder, hence "-name
// label". Only -port shows a default; the empty string and false are left out.
constexpr const char* kEditUsage =
    "Usage of edit:\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -name label\n"
    "    \thost label\n"
    "  -port int\n"
    "    \tSSH port (default 22)\n";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen() = Seen{};
    ctx.Stdout = &out;
    ctx.Stderr = &err;
  }
  int run(const std::vector<std::string>& args) { return cli::Run(ctx, table, args); }

  const Commands table = testCommands();
  // Declared before ctx, which keeps pointers to both streams, so they are destroyed after it.
  std::ostringstream out, err;
  Context ctx;
};

TEST_F(RunTest, UsageListsCommandsInByteOrderPaddedToTenColumns) {
  std::ostringstream o;
  usage(o, table);
  EXPECT_EQ(o.str(), kUsage);
}

TEST_F(RunTest, HelpFormsPrintUsageToStdout) {
  // Words after the help form are ignored, even an unknown command or flag.
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"-h"}, {"--help"}, {"help", "edit"}, {"--help", "nosuch", "--x"}};
  for (const auto& args : cases) {
    // The streams accumulate over runs, so both are emptied before each case.
    out.str("");
    err.str("");
    EXPECT_EQ(run(args), 0) << args[0];
    EXPECT_EQ(out.str(), kUsage) << args[0];
    EXPECT_EQ(err.str(), "") << args[0];
  }
  EXPECT_EQ(seen().calls, 0);
}

TEST_F(RunTest, NoArgumentsPrintsUsageUnlessOnATerminal) {
  ctx.StdoutIsTerminal = false;
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out.str(), kUsage);
  EXPECT_EQ(seen().calls, 0);

  out.str("");
  // The same empty argument list now starts the ui command, which gets no arguments, and no usage
  // is printed.
  ctx.StdoutIsTerminal = true;
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(seen().calls, 1) << "a console runs ui";
  EXPECT_TRUE(seen().args.empty());
}

TEST_F(RunTest, UnknownCommandExitsTwoWithUsageOnStderr) {
  EXPECT_EQ(run({"frobnicate", "x"}), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), std::string("unknown command \"frobnicate\"\n\n") + kUsage);

  err.str("");
  // A real tab in the command word comes out as the two characters \t, because the message quotes
  // the word with escapes.
  EXPECT_EQ(run({"a\tb"}), 2);
  EXPECT_EQ(err.str(), std::string("unknown command \"a\\tb\"\n\n") + kUsage);
}

TEST_F(RunTest, CommandErrorIsPrintedOnceWithTheCommandWord) {
  EXPECT_EQ(run({"rm", "x"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "cv rm: host \"x\": not found\n");
}

// The message appears twice: parsing prints it above the flag list, then the dispatcher repeats it
// behind "cv edit: ". The exit code is 1, against 2 for an unknown command.
TEST_F(RunTest, FlagErrorPrintsMessageFlagListAndDispatcherLine) {
  EXPECT_EQ(run({"edit", "web", "--bogus"}), 1);
  EXPECT_EQ(err.str(), std::string("flag provided but not defined: -bogus\n") + kEditUsage +
                           "cv edit: flag provided but not defined: -bogus\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(seen().calls, 0);

  err.str("");
  EXPECT_EQ(run({"edit", "--port", "http"}), 1);
  EXPECT_EQ(err.str(), std::string("invalid value \"http\" for flag -port: parse error\n") +
                           kEditUsage +
                           "cv edit: invalid value \"http\" for flag -port: parse error\n");
}

// Help is honoured even after a positional argument; the flag list goes to standard error and the
// exit code is 0.
TEST_F(RunTest, CommandHelpFlagPrintsFlagListAndSucceeds) {
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    err.str("");
    EXPECT_EQ(run({"edit", "web", h}), 0) << h;
    EXPECT_EQ(err.str(), kEditUsage) << h;
    EXPECT_EQ(out.str(), "") << h;
  }
  EXPECT_EQ(seen().calls, 0) << "help ends the command before it does anything";
}

TEST_F(RunTest, VersionAfterACommandIsAnOrdinaryArgument) {
  EXPECT_EQ(run({"ls", "version"}), 0);
  EXPECT_EQ(seen().args, std::vector<std::string>{"version"});
  EXPECT_EQ(out.str(), "");
}

TEST_F(RunTest, FlagsAndPositionalArgumentsInterleave) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    int64_t port;
    std::string name;
    bool json;
  };
  const Case cases[] = {
      {{"web", "--port", "2222"}, {"web"}, 2222, "", false},
      {{"--port", "2222", "web"}, {"web"}, 2222, "", false},
      {{"a", "--json", "b", "-port=1", "c"}, {"a", "b", "c"}, 1, "", true},
      // A flag's value that looks like a positional argument belongs to the flag.
      {{"--name", "web", "db"}, {"db"}, 22, "web", false},
      // "--" makes the one argument after it positional; flags resume after that.
      {{"--", "-x"}, {"-x"}, 22, "", false},
      {{"--", "-x", "--json", "b"}, {"-x", "b"}, 22, "", true},
      {{"a", "--", "--", "b"}, {"a", "--", "b"}, 22, "", false},
      {{"web", "--"}, {"web"}, 22, "", false},
      // A lone "-" is positional.
      {{"-", "--json"}, {"-"}, 22, "", true},
      {{}, {}, 22, "", false},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole loop, so without this reset a case could pass on values left
    // by the one before.
    seen() = Seen{};
    std::vector<std::string> args = {"edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(run(args), 0) << err.str();
    EXPECT_EQ(seen().positional, c.positional);
    EXPECT_EQ(seen().port, c.port);
    EXPECT_EQ(seen().name, c.name);
    EXPECT_EQ(seen().json, c.json);
  }
}

// Calls parse directly, so the dispatcher's line is absent from the output. "web" is accepted
// first, then "--port" finds no value: the result is the error alone, and port keeps its default
// 22.
TEST(ParseTest, ErrorAfterPositionalStopsParsing) {
  std::ostringstream err;
  Context ctx;
  ctx.Stderr = &err;
  auto fs = flagSet(ctx, "edit");
  int64_t* port = fs.Int("port", 22, "SSH port");
  auto r = parse(fs, {"web", "--port"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "flag needs an argument: -port");
  EXPECT_EQ(*port, 22);
  EXPECT_EQ(err.str(),
            "flag needs an argument: -port\nUsage of edit:\n  -port int\n    \tSSH port (default "
            "22)\n");
}

TEST(DefaultTest, UsesTheProcessStreamsAndLeavesTheRestEmpty) {
  Context ctx = Default();
  // Compares addresses: the context must point at the process streams themselves.
  EXPECT_EQ(ctx.Stdout, &std::cout);
  EXPECT_EQ(ctx.Stderr, &std::cerr);
  EXPECT_TRUE(ctx.VaultPath.empty());
  EXPECT_TRUE(ctx.SecretsPath.empty());
  EXPECT_TRUE(ctx.SyncPaths.state.empty());
  EXPECT_FALSE(ctx.NoSync);
  EXPECT_EQ(ctx.SecretWorkFactor, 0);
  EXPECT_EQ(ctx.vaultKey, nullptr);
  EXPECT_EQ(ctx.Keyring, nullptr);
}

}  // namespace
}  // namespace cv::cli
