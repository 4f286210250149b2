// The dispatcher as users meet it: the built cv run as a process.

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace cv::testsupport {
namespace {

// Runs cv with one argument list at a time and compares its exit code, stdout and stderr with
// exact expected values. Each case is an Expect passed to check, which builds its own CvSandbox,
// so cases share no sandbox object. The usage text below is expected on stdout for help and on
// stderr after an unknown command, so a change to the program's help must be matched here byte for
// byte.
constexpr const char* kUsage =
    "cv \u2014 SSH connection manager\n"
    "\n"
    "Usage:\n"
    "  cv <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  add        add a host\n"
    "  connect    open a shell on a host\n"
    "  decrypt    remove encryption from the vault\n"
    "  edit       change fields on a host\n"
    "  encrypt    encrypt the vault on this machine\n"
    "  exec       run a command on a host\n"
    "  get        copy a file or directory from a host\n"
    "  import     import hosts from ~/.ssh/config\n"
    "  key        manage SSH keys (gen, ls)\n"
    "  ls         list hosts\n"
    "  passphrase remember or forget the master passphrase in the OS keyring\n"
    "  passwd     set or change a host password\n"
    "  put        copy a file or directory to a host\n"
    "  rm         remove a host\n"
    "  run        run a snippet or command on one or many hosts\n"
    "  secrets    list stored secret references\n"
    "  sftp       browse and copy files on a host\n"
    "  snippet    saved commands (ls, add, rm)\n"
    "  sync       encrypted sync (enable, login, now, status, devices, disable)\n"
    "  theme      show or set the colour theme\n"
    "  tunnel     port forwarding (ls, add, rm, up)\n"
    "  ui         browse hosts interactively\n"
    "\n"
    "Run cv with no arguments to browse hosts interactively.\n"
    "The vault lives at ~/.config/corvane/vault.yaml (override with CORVANE_VAULT).\n";

struct Expect {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

// ASSERT_TRUE returns from this function only, so when cv cannot be run the calling test still
// goes on to its next case. The joined arguments serve just to name the failing command.
void check(const Expect& e) {
  CvSandbox box;
  auto r = box.Run(e.args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string joined;
  for (const auto& a : e.args) joined += " " + a;
  EXPECT_EQ(r->exit_code, e.exit_code) << "cv" << joined;
  EXPECT_EQ(r->out, e.out) << "cv" << joined;
  EXPECT_EQ(r->err, e.err) << "cv" << joined;
}

TEST(CliEndToEnd, Version) {
  for (const char* v : {"version", "--version"}) {
    check({{v}, 0, "cv v0.6.10\n", ""});
  }
  // Only the first word asks for the version.
  check({{"--version", "extra"}, 0, "cv v0.6.10\n", ""});
  // One dash is not accepted as a version flag: the word is treated as an unknown command and
  // exits 2.
  check({{"-version"}, 2, "", std::string("unknown command \"-version\"\n\n") + kUsage});
}

TEST(CliEndToEnd, HelpFormsPrintUsageAndSucceed) {
  const std::vector<std::vector<std::string>> cases = {
      {"help"}, {"-h"}, {"--help"}, {"help", "ls"}, {"help", "nosuch", "-x"}, {"-h", "version"}};
  // The first word decides: "help nosuch -x" still exits 0, and "-h version" prints the usage, not
  // the version.
  for (const auto& args : cases) check({args, 0, kUsage, ""});
}

TEST(CliEndToEnd, UnknownCommandExitsTwo) {
  check({{"frobnicate"}, 2, "", std::string("unknown command \"frobnicate\"\n\n") + kUsage});
  // The message quotes its argument with escapes, so the three characters a"b appear as "a\"b".
  check({{"a\"b"}, 2, "", std::string("unknown command \"a\\\"b\"\n\n") + kUsage});
}

TEST(CliEndToEnd, VersionAfterACommandIsAnArgument) {
  // Here ls runs and lists an empty vault, so its hint is expected instead of the version line.
  check({{"ls", "version"}, 0,
         "No hosts yet. Add one:\n\n  cv add --id myhost --address 192.0.2.10 --user root\n", ""});
}

TEST(CliEndToEnd, NoArgumentsWithRedirectedOutputPrintsUsage) {
  // The harness captures stdout through a pipe, so cv does not see a terminal.
  check({{}, 0, kUsage, ""});
}

}  // namespace
}  // namespace cv::testsupport
