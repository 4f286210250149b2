// ls, add, rm and edit as users run them: the built cv in a sandboxed HOME, checked through its
// output, exit code and the vault file it leaves.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/commands/e2e.h"

namespace cv::testsupport {
namespace {

constexpr const char* kHint =
    "No hosts yet. Add one:\n\n  cv add --id myhost --address 192.0.2.10 --user root\n";

TEST(HostsE2E, EmptyVault) {
  Sandbox box;
  box.Expect({"ls"}, 0, kHint);
  box.Expect({"ls", "--json"}, 0, "[]\n");
  box.Expect({"ls", "--tag", "web"}, 0, kHint);
}

TEST(HostsE2E, AddListAndRemove) {
  Sandbox box;
  box.Expect(
      {"add", "--id", "web", "--address", "10.0.0.5", "--user", "deploy", "--tags", " a, ,b ,"}, 0,
      "Added 10.0.0.5 (10.0.0.5)\n");
  box.Expect({"add", "--label", "Database", "--address", "db.internal", "--id", "db", "--port",
              "2200", "--identity", "id_web"},
             0, "Added Database (db.internal)\n");
  box.Expect({"add", "--id", "web", "--address", "x"}, 1, "",
             "cv add: host \"web\": already exists\n");
  box.Expect({"add", "--address", "x"}, 1, "", "cv add: --id and --address are required\n");

  box.Expect({"ls"}, 0,
             "ID   NAME      ADDRESS      PORT  USER    GROUP  TAGS\n"
             "web  10.0.0.5  10.0.0.5     22    deploy         a,b\n"
             "db   Database  db.internal  2200  deploy         \n");
  box.Expect({"ls", "--tag", "b"}, 0,
             "ID   NAME      ADDRESS   PORT  USER    GROUP  TAGS\n"
             "web  10.0.0.5  10.0.0.5  22    deploy         a,b\n");
  box.Expect({"ls", "--tag", "nothing"}, 0, "ID  NAME  ADDRESS  PORT  USER  GROUP  TAGS\n");
  box.Expect({"ls", "--json", "--tag", "a"}, 0,
             R"([
  {
    "id": "web",
    "address": "10.0.0.5",
    "port": 22,
    "user": "deploy",
    "identity": "id_web",
    "password": false,
    "tags": [
      "a",
      "b"
    ]
  }
]
)");
  // The identity made for web, and one ssh endpoint on port 22.
  const std::string vault = box.Vault();
  EXPECT_NE(vault.find("- id: id_web\n      username: deploy\n"), std::string::npos) << vault;
  EXPECT_NE(vault.find("endpoints:\n          - type: ssh\n            port: 22\n"),
            std::string::npos)
      << vault;

  box.Expect({"rm"}, 1, "", "cv rm: usage: cv rm <host-id>\n");
  box.Expect({"rm", "web", "extra"}, 1, "", "cv rm: usage: cv rm <host-id>\n");
  box.Expect({"rm", "nope"}, 1, "", "cv rm: host \"nope\": not found\n");
  box.Expect({"rm", "web"}, 0, "Removed web\n");
  // The identity and any password stay behind for other hosts.
  box.Expect({"key", "ls"}, 0, "ID      USER    KEY  PASSWORD\nid_web  deploy  -    -\n");
  // A second host with --user reuses the existing id_<id> identity unchanged.
  box.Expect({"add", "--id", "web", "--address", "10.9.9.9", "--user", "other"}, 0,
             "Added 10.9.9.9 (10.9.9.9)\n");
  box.Expect({"key", "ls"}, 0, "ID      USER    KEY  PASSWORD\nid_web  deploy  -    -\n");
}

// Text from the vault cannot split or forge rows of a table, nor send escape sequences to the
// terminal: such cells are shown quoted. JSON output carries the text as it is.
TEST(HostsE2E, TablesShowControlCharactersEscaped) {
  Sandbox box;
  box.WriteVault(
      "hosts:\n"
      "  - id: web\n    address: \"10.0.0.5\\nroot  10.6.6.6  22\"\n    label: \"W\\teb\\e[2J\"\n"
      "    tags: [\"a\\nb\"]\n    identity: i\n"
      "identities:\n  - id: i\n    username: \"u\\e]0;x\\a\"\n    key_path: \"/k\\n\"\n");
  box.Expect({"ls"}, 0,
             "ID   NAME            ADDRESS                         PORT  USER           GROUP  TAGS\n"
             "web  \"W\\teb\\x1b[2J\"  \"10.0.0.5\\nroot  10.6.6.6  22\"  22    "
             "\"u\\x1b]0;x\\a\"         \"a\\nb\"\n");
  box.Expect({"key", "ls"}, 0,
             "ID  USER           KEY                PASSWORD\n"
             "i   \"u\\x1b]0;x\\a\"  \"/k\\n\"  (missing)  -\n");
  ProcessResult json = box.Run({"ls", "--json"});
  EXPECT_NE(json.out.find("\"address\": \"10.0.0.5\\nroot  10.6.6.6  22\""), std::string::npos)
      << json.out;
}

TEST(HostsE2E, AskPasswordNeedsUserAndSavesNothing) {
  Sandbox box;
  box.Expect({"add", "--id", "x", "--address", "y", "--ask-password"}, 1, "",
             "cv add: --ask-password needs a --user\n");
  EXPECT_FALSE(box.Exists(box.VaultPath()));
  // With a user the password is asked (here: piped in) and stored encrypted.
  box.Expect({"add", "--id", "x", "--address", "y", "--user", "u", "--ask-password"}, 0,
             "Added y (y)\n", "", "hunter22\n");
  box.Expect({"secrets"}, 0, "pw_id_x\n");
  box.Expect({"ls", "--json"}, 0,
             "[\n  {\n    \"id\": \"x\",\n    \"address\": \"y\",\n    \"port\": 22,\n"
             "    \"user\": \"u\",\n    \"identity\": \"id_x\",\n    \"password\": true\n  }\n]\n");
}

// A vault whose second host names a group that does not exist.
constexpr const char* kBrokenGroupVault = R"(version: 1
hosts:
  - id: ok
    address: 10.0.0.1
  - id: lost
    address: 10.0.0.2
    group: nowhere
    identity: someone
    jump: ok
)";

TEST(HostsE2E, ResolutionErrors) {
  Sandbox box;
  box.WriteVault(kBrokenGroupVault);
  box.Expect({"ls", "--json"}, 0, R"([
  {
    "id": "ok",
    "address": "10.0.0.1",
    "port": 22,
    "password": false
  },
  {
    "id": "lost",
    "address": "10.0.0.2",
    "port": 0,
    "identity": "someone",
    "password": false,
    "group": "nowhere",
    "jump": "ok",
    "error": "group \"nowhere\": not found"
  }
]
)");
  box.Expect({"ls"}, 1, "", "cv ls: group \"nowhere\": not found\n");
}

// Hosts that share one identity, one without endpoints and one that owns its identity.
constexpr const char* kEditVault = R"(version: 1
hosts:
  - id: web
    address: 10.0.0.5
    identity: shared
  - id: bare
    address: 10.0.0.6
    label: Bare
  - id: own
    address: 10.0.0.7
    identity: id_own
identities:
  - id: shared
    name: Team login
    username: team
    key_path: ~/.ssh/team
    password_ref: pw_shared
  - id: id_own
    username: me
    key_path: ~/.ssh/mine
)";

TEST(HostsE2E, Edit) {
  Sandbox box;
  box.WriteVault(kEditVault);
  const std::string usage =
      "cv edit: usage: cv edit <host> [--address a] [--label l] [--user u] [--port p] and so on\n";
  box.Expect({"edit"}, 1, "", usage);
  box.Expect({"edit", "a", "b", "--port", "1"}, 1, "", usage);
  box.Expect({"edit", "web"}, 1, "", "cv edit: nothing to change; pass at least one flag\n");
  box.Expect({"edit", "nope", "--port", "1"}, 1, "", "cv edit: host \"nope\": not found\n");

  // A port on a host without endpoints adds an ssh endpoint; hosts are found by label too.
  box.Expect({"edit", "Bare", "--port", "2200"}, 0, "Updated Bare\n");
  box.Expect({"edit", "--label", "-", "bare", "--tags", "x, y"}, 0, "Updated 10.0.0.6\n");
  // A user change on a host that uses a shared identity forks its own, copying key and password.
  box.Expect({"edit", "web", "--user", "alice", "--label", "Web"}, 0, "Updated Web\n");
  // On a host that owns its identity, --user with --key - keeps the key; --key - alone clears it.
  box.Expect({"edit", "own", "--user", "you", "--key", "-"}, 0, "Updated 10.0.0.7\n");
  box.Expect({"key", "ls", "--json"}, 0, R"([
  {
    "id": "shared",
    "name": "Team login",
    "username": "team",
    "key_path": "~/.ssh/team",
    "password": true
  },
  {
    "id": "id_own",
    "username": "you",
    "key_path": "~/.ssh/mine",
    "password": false
  },
  {
    "id": "id_web",
    "username": "alice",
    "key_path": "~/.ssh/team",
    "password": true
  }
]
)");
  box.Expect({"edit", "own", "--key", "-"}, 0, "Updated 10.0.0.7\n");
  box.Expect({"ls"}, 0,
             "ID    NAME      ADDRESS   PORT  USER   GROUP  TAGS\n"
             "web   Web       10.0.0.5  22    alice         \n"
             "bare  10.0.0.6  10.0.0.6  2200                x,y\n"
             "own   10.0.0.7  10.0.0.7  22    you           \n");
  box.Expect({"key", "ls"}, 0,
             "ID      USER   KEY                     PASSWORD\n"
             "shared  team   ~/.ssh/team  (missing)  stored\n"
             "id_own  you    -                       -\n"
             "id_web  alice  ~/.ssh/team  (missing)  stored\n");
  // A host without any identity cannot get a key alone: there would be no user.
  box.Expect({"edit", "bare", "--key", "~/.ssh/k"}, 1, "", "cv edit: a username is required\n");
  // A failed edit leaves the vault file as it was.
  const std::string before = box.Vault();
  box.Expect({"edit", "web", "--port", "abc"}, 1, "",
             "invalid value \"abc\" for flag -port: parse error\n", "", /*prefix_only=*/true);
  EXPECT_EQ(box.Vault(), before);
}

}  // namespace
}  // namespace cv::testsupport
