// import and key as users run them: a realistic ssh_config brought into the vault, and key
// pairs that OpenSSH itself reads back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "tests/commands/e2e.h"

namespace cv::testsupport {
namespace {

// Runs the import and key commands in a fresh sandbox per test and compares exit codes and exact
// text, so a changed word or column width in the output fails here. The import tests write an
// ssh_config, preview it, apply it and apply it again, with each step relying on the vault left by
// the one before. The key tests generate pairs, then check file modes and directory contents and
// have ssh-keygen parse the result.
constexpr const char* kConfig = R"(# personal config
Include config.d/*
ServerAliveInterval 60

Host *
  IdentityFile ~/.ssh/id_default
  User root

Host web db
    HostName srv-%h.example.com
    User deploy
    IdentityFile ~/.ssh/id_ed25519
    IdentityFile ~/.ssh/id_rsa

Host bastion
	HostName=203.0.113.7
	Port = 2222
	User	admin

Host My_Server.Prod
  HOSTNAME 10.1.0.11
  ProxyJump bastion,relay
  port=abc

Match host db exec "true"
    User leaked
    Port 9999

Host !bad internal-*
  User nobody

Host 10.2.0.9 a--b
  Port 2200
)";

TEST(ImportE2E, RealisticConfig) {
  Sandbox box;
  const std::string path = box.Home() + "/ssh_config";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before cv
  // opens the file.
  std::ofstream(path) << kConfig;
  // Each row pins a parsing rule. %h becomes the alias, so web gives srv-web.example.com. Keywords
  // match in any case and accept "=", tabs or spaces. Ids are lowercased, "_" becomes "-" and
  // repeated dashes collapse, so a--b becomes a-b. Of "bastion,relay" the first hop is kept. The
  // invalid port abc falls back to the default. The Match block, the negated pattern and the
  // wildcard patterns yield no rows, and "Host *" lends its User root to nobody.
  const std::string lines =
      "  add   web              deploy@srv-web.example.com\n"
      "  add   db               deploy@srv-db.example.com\n"
      "  add   bastion          admin@203.0.113.7:2222\n"
      "  add   my-server.prod   10.1.0.11  via bastion\n"
      "  add   10.2.0.9         10.2.0.9:2200\n"
      "  add   a-b              a--b:2200\n";

  box.Expect({"import", "--file", path, "--dry-run", "--tag", "imported"}, 0,
             lines + "\nDry run: 6 would be added, 0 skipped. Run without --dry-run to apply.\n");
  // A dry run must not even create an empty vault file.
  EXPECT_FALSE(box.Exists(box.VaultPath()));

  // The source word ssh-config is optional; the calls without it take the same path.
  box.Expect({"import", "ssh-config", "--file", path, "--tag", "imported"}, 0,
             lines + "\nImported 6 host(s) from " + path + ", 0 already present.\n");
  // The NAME column keeps the alias as written, while the id is the normalized form:
  // My_Server.Prod against my-server.prod.
  box.Expect({"ls"}, 0,
             "ID              NAME            ADDRESS              PORT  USER    GROUP  TAGS\n"
             "web             web             srv-web.example.com  22    deploy         imported\n"
             "db              db              srv-db.example.com   22    deploy         imported\n"
             "bastion         bastion         203.0.113.7          2222  admin          imported\n"
             "my-server.prod  My_Server.Prod  10.1.0.11            22                   imported\n"
             "10.2.0.9        10.2.0.9        10.2.0.9             2200                 imported\n"
             "a-b             a--b            a--b                 2200                 imported\n");
  // Each host with a User gets its own identity, even where web and db share user and key. Of the
  // two IdentityFile lines the first wins. Hosts without a User get no identity, and bastion shows
  // no key because the one under "Host *" is not inherited.
  box.Expect({"key", "ls"}, 0,
             "ID          USER    KEY                           PASSWORD\n"
             "id_web      deploy  ~/.ssh/id_ed25519  (missing)  -\n"
             "id_db       deploy  ~/.ssh/id_ed25519  (missing)  -\n"
             "id_bastion  admin   -                             -\n");
  const std::string vault = box.Vault();
  // The ls table has no jump column, so the stored jump is checked in the vault text itself.
  EXPECT_NE(vault.find("jump: bastion"), std::string::npos) << vault;

  // Again: everything is already there.
  box.Expect({"import", "--file", path}, 0,
             "  skip  web              already in the vault\n"
             "  skip  db               already in the vault\n"
             "  skip  bastion          already in the vault\n"
             "  skip  my-server.prod   already in the vault\n"
             "  skip  10.2.0.9         already in the vault\n"
             "  skip  a-b              already in the vault\n"
             "\nImported 0 host(s) from " +
                 path + ", 6 already present.\n");
}

// Both aliases normalize to the id a-b, which makes the second a duplicate within a single file.
TEST(ImportE2E, SameIdTwiceAndEdges) {
  Sandbox box;
  const std::string path = box.Home() + "/cfg";
  std::ofstream(path) << "Host a_b a-b\n";
  // The preview compares against the stored vault alone, so it counts both; the real import below
  // adds the first and then finds its id taken, giving 1 and 1.
  box.Expect({"import", "--file", path, "--dry-run"}, 0,
             "  add   a-b              a_b\n  add   a-b              a-b\n"
             "\nDry run: 2 would be added, 0 skipped. Run without --dry-run to apply.\n");
  box.Expect({"import", "--file", path}, 0,
             "  add   a-b              a_b\n  skip  a-b              already in the vault\n"
             "\nImported 1 host(s) from " +
                 path + ", 1 already present.\n");

  // A config file that does not exist counts as an empty one: exit code 0, not an error.
  box.Expect({"import", "--file", box.Home() + "/none"}, 0,
             "Nothing to import from " + box.Home() + "/none.\n");
  // Without --file the user's ~/.ssh/config is read.
  box.Expect({"import"}, 0, "Nothing to import from " + box.Home() + "/.ssh/config.\n");
  box.Expect({"import", "other"}, 1, "",
             "cv import: usage: cv import [ssh-config] [--file path] [--tag t] [--dry-run]\n");
  std::ofstream(path) << "Host x\n# " << std::string(70000, 'x') << "\n";
  box.Expect({"import", "--file", path}, 1, "",
             "cv import: " + path + ": line 2 is longer than 64 KiB\n");
}

// Returns what ssh-keygen printed. The checks are EXPECT because ASSERT needs a void function, so
// a failed launch returns early with an empty string rather than reading a result that is not
// there.
std::string keygen(const std::vector<std::string>& args) {
  auto r = RunProcess("/usr/bin/ssh-keygen", args);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return "";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

// The mask keeps the setuid, setgid and sticky bits as well, so a stray one fails the comparison.
// If stat fails, the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KeyE2E, GenWritesKeysOpenSSHReads) {
  Sandbox box;
  const std::string dir = box.Home() + "/.ssh";
  const std::string path = dir + "/work";
  box.Expect({"key", "gen", "--name", "work", "--comment", "me@laptop"}, 0,
             "Created " + path + " and " + path + ".pub\n\n" +
                 "Install it on a host with:\n  ssh-copy-id -i " + path + ".pub user@host\n\n" +
                 "Then point a host at it:\n  cv add --id myhost --address 10.0.0.1 --user root "
                 "--key " +
                 path + "\n");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path + ".pub"), 0644u);
  const std::string pub = Sandbox::Read(path + ".pub");
  EXPECT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u) << pub;
  // ssh-keygen derives the public line from the private file. Equality with the .pub, comment
  // included, shows that the two files belong together and that the private one carries the
  // comment too.
  EXPECT_EQ(keygen({"-y", "-f", path}), pub);
  const std::string fp = keygen({"-l", "-f", path});
  EXPECT_NE(fp.find(" me@laptop (ED25519)"), std::string::npos) << fp;

  // Never overwritten.
  const std::string priv = Sandbox::Read(path);
  // Existence is checked for both halves of the pair: here the private file blocks the run, below
  // a lone .pub does.
  box.Expect({"key", "gen", "--name", "work"}, 1, "", "cv key: " + path + " already exists\n");
  EXPECT_EQ(Sandbox::Read(path), priv);
  EXPECT_EQ(Sandbox::Read(path + ".pub"), pub);

  // An existing .pub of the name stops it before anything is written; no temporary is left.
  { std::ofstream(dir + "/lone.pub") << "x"; }
  box.Expect({"key", "gen", "--name", "lone"}, 1, "", "cv key: " + dir + "/lone.pub already exists\n");
  EXPECT_EQ(ListDir(dir), (std::set<std::string>{"lone.pub", "work", "work.pub"}));

  // Without --comment and USER: corvane@<host name>.
  box.Env()["USER"] = std::nullopt;
  ProcessResult r = box.Run({"key", "gen", "--name", "other"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string other = Sandbox::Read(dir + "/other.pub");
  // gethostname may leave a truncated name unterminated; passing one byte less than the zeroed
  // buffer keeps a final NUL.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The comment is the last field, so the text from the last space to the end of the file is "
  // corvane@", the host name and the newline.
  EXPECT_EQ(other.substr(other.rfind(' ')), std::string(" corvane@") + host + "\n") << other;
}

TEST(KeyE2E, Errors) {
  Sandbox box;
  box.Expect({"key"}, 1, "", "cv key: usage: cv key <gen|ls> [arguments]\n");
  box.Expect({"key", "rm"}, 1, "", "cv key: unknown subcommand \"rm\"; try gen or ls\n");
  box.Expect({"key", "gen"}, 1, "", "cv key: --name is required\n");
  box.Expect({"key", "gen", "--name", "a/b"}, 1, "",
             "cv key: --name must be a file name, not a path\n");
  box.Expect({"key", "gen", "--name", "a\\b"}, 1, "",
             "cv key: --name must be a file name, not a path\n");
  // Has no separator in it, so this name needs a rule of its own beyond the two slash checks.
  box.Expect({"key", "gen", "--name", ".."}, 1, "",
             "cv key: --name must be a file name, not a path\n");
  // OpenSSH's own files: a key there would be read as configuration, host keys or logins.
  for (const char* own : {"config", "known_hosts", "known_hosts2", "authorized_keys",
                          "authorized_keys2", "environment", "rc"}) {
    box.Expect({"key", "gen", "--name", own}, 1, "",
               std::string("cv key: --name \"") + own +
                   "\" is one of OpenSSH's own files in ~/.ssh; choose another name\n");
  }
  // A line break in the comment would add a second line (a second key) to the .pub file.
  for (const char* comment : {"me\nssh-ed25519 AAAA evil", "tab\there", "esc\x1b[2J", "cr\r"}) {
    box.Expect({"key", "gen", "--name", "work", "--comment", comment}, 1, "",
               "cv key: --comment must not contain line breaks or other control characters\n");
  }
  box.Env()["USER"] = "me\nevil";
  // The default comment built from USER passes the same control character check as --comment, and
  // the message shows the newline escaped. Only the prefix is compared because the rest depends on
  // the machine's host name.
  box.Expect({"key", "gen", "--name", "work"}, 1, "", "cv key: the default comment \"me\\nevil@",
             {}, /*err_prefix_only=*/true);
  // Covers all the failures above at once: each must stop before a key file is written.
  EXPECT_TRUE(ListDir(box.Home() + "/.ssh").empty());
  box.Expect({"key", "ls"}, 0,
             "No identities yet. One is created when you add a host with --user.\n");
  // With --json an empty list stays valid JSON instead of the hint for people.
  box.Expect({"key", "ls", "--json"}, 0, "[]\n");
}

}  // namespace
}  // namespace cv::testsupport
