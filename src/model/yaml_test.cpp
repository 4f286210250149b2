#include "model/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/testing.h"

namespace cv::model {
namespace {

using testing::At;
using ::testing::HasSubstr;

// A vault with every field, in the writer's own layout, so that it must come back byte for byte.
constexpr std::string_view kFullYAML = R"(version: 1
updated_at: 2026-01-02T03:04:05.5Z
ui:
    theme: dracula
groups:
    - id: g1
      name: Production
      parent: g0
      identity: ops
      jump: bastion
      env:
          A: "1"
          B: two words
      updated_at: 2026-01-02T03:04:05Z
    - id: g0
      name: all
hosts:
    - id: web
      address: "10.0.0.1"
      label: Web server
      group: Production
      tags:
          - prod
          - "yes"
      endpoints:
          - type: ssh
            port: 2222
            identity: ops
          - type: ssh
      identity: ops
      jump: bastion
      env:
          LANG: C.UTF-8
          TERM: xterm
      startup_snippet: uptime
      agent_forwarding: true
      updated_at: 2026-01-02T03:04:05.000000001Z
    - id: db
      address: db.internal
identities:
    - id: ops
      name: Operations
      username: root
      key_path: ~/.ssh/id_ed25519
      password_ref: pw_ops
      key_ref: k1
      key_info: ed25519
      updated_at: 2026-01-02T03:04:05Z
snippets:
    - id: uptime
      name: Uptime
      command: "uptime; echo \"done\""
      tags:
          - info
      hosts:
          - web
          - db
      updated_at: 2026-01-02T03:04:05Z
tunnels:
    - id: pg
      name: Postgres
      host: web
      kind: local
      local_port: 5432
      remote_host: localhost
      remote_port: 5433
      updated_at: 2026-01-02T03:04:05Z
tombstones:
    - kind: host
      id: old
      deleted_at: 2025-12-01T00:00:00Z
)";

Vault FullYAMLVault() {
  const int64_t t = 1767323045;  // 2026-01-02T03:04:05Z
  Vault v;
  v.Version = 1;
  v.UpdatedAt = At(t, 500000000);
  v.UI.Theme = "dracula";
  v.Groups = {{.ID = "g1", .Name = "Production", .Parent = "g0", .Identity = "ops",
               .Jump = "bastion", .Env = {{"A", "1"}, {"B", "two words"}}, .UpdatedAt = At(t)},
              {.ID = "g0", .Name = "all"}};
  v.Hosts = {{.ID = "web", .Address = "10.0.0.1", .Label = "Web server", .Group = "Production",
              .Tags = {"prod", "yes"},
              .Endpoint = {{.Type = "ssh", .Port = 2222, .Identity = "ops"}, {.Type = "ssh"}},
              .Identity = "ops", .Jump = "bastion",
              .Env = {{"LANG", "C.UTF-8"}, {"TERM", "xterm"}}, .StartupSnippet = "uptime",
              .AgentForwarding = true, .UpdatedAt = At(t, 1)},
             {.ID = "db", .Address = "db.internal"}};
  v.Identities = {{.ID = "ops", .Name = "Operations", .Username = "root",
                   .KeyPath = "~/.ssh/id_ed25519", .PasswordRef = "pw_ops", .KeyRef = "k1",
                   .KeyInfo = "ed25519", .UpdatedAt = At(t)}};
  v.Snippets = {{.ID = "uptime", .Name = "Uptime", .Command = "uptime; echo \"done\"",
                 .Tags = {"info"}, .Hosts = {"web", "db"}, .UpdatedAt = At(t)}};
  v.Tunnels = {{.ID = "pg", .Name = "Postgres", .Host = "web", .Kind = "local", .LocalPort = 5432,
                .RemoteHost = "localhost", .RemotePort = 5433, .UpdatedAt = At(t)}};
  v.Tombstones = {{.Kind = "host", .ID = "old", .DeletedAt = At(1764547200)}};
  return v;
}

TEST(VaultYAML, ReadsEveryFieldAndWritesTheSameText) {
  base::Result<Vault> parsed = ParseVault(kFullYAML);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(*parsed, FullYAMLVault());
  base::Result<std::string> text = EmitVault(*parsed);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kFullYAML);
}

// Any YAML spelling of the same content reads the same: flow style, other key order, other
// indentation, comments, single quotes, YAML booleans.
TEST(VaultYAML, AcceptsAnyYAMLSpelling) {
  constexpr std::string_view kOther = R"(# my vault
hosts: [{address: 10.0.0.1, id: web, agent_forwarding: yes, tags: [a, 'b c']},
        {id: db, address: db.internal, endpoints: [{port: 0x16, type: ssh}]}]
version: 1
ui: {theme: 'light'}
groups:
  - name: all
    id: g0
    env: {Z: "", A: 'x'}
)";
  base::Result<Vault> v = ParseVault(kOther);
  ASSERT_TRUE(v.ok()) << v.error().message();
  Vault want;
  want.Version = 1;
  want.UI.Theme = "light";
  want.Groups = {{.ID = "g0", .Name = "all", .Env = {{"A", "x"}, {"Z", ""}}}};
  want.Hosts = {{.ID = "web", .Address = "10.0.0.1", .Tags = {"a", "b c"},
                 .AgentForwarding = true},
                {.ID = "db", .Address = "db.internal", .Endpoint = {{.Type = "ssh", .Port = 22}}}};
  EXPECT_EQ(*v, want);
}

// Unknown keys at every level are skipped; null and missing fields read as empty; a missing
// version reads as 0 (the store accepts it and writes 1 back).
TEST(VaultYAML, IgnoresUnknownKeysAndReadsNullsAsEmpty) {
  constexpr std::string_view kText = R"(future: {a: 1}
hosts:
    - id: web
      address: w
      label: ~
      tags: null
      env:
      colour: red
      endpoints: [{type: ssh, weight: 3}]
    -
ui:
tombstones: []
)";
  base::Result<Vault> v = ParseVault(kText);
  ASSERT_TRUE(v.ok()) << v.error().message();
  Vault want;
  want.Hosts = {{.ID = "web", .Address = "w", .Endpoint = {{.Type = "ssh"}}}, {}};
  EXPECT_EQ(*v, want);
  EXPECT_EQ(v->Version, 0);

  base::Result<Vault> empty = ParseVault("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Vault{});
}

// Empty optional fields are left out entirely: a host with only id and address is two keys.
TEST(VaultYAML, OmitsEmptyFields) {
  struct Case {
    const char* name;
    Vault vault;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {"empty vault", Vault{}, "version: 0\n"},
      {"minimal host", Vault{.Version = 1, .Hosts = {{.ID = "web", .Address = "w.example"}}},
       "version: 1\nhosts:\n    - id: web\n      address: w.example\n"},
      {"always-written fields stay when empty",
       Vault{.Groups = {{}}, .Identities = {{}}, .Snippets = {{}}, .Tunnels = {{}},
             .Tombstones = {{}}},
       "version: 0\ngroups:\n    - id: \"\"\n      name: \"\"\nidentities:\n    - id: \"\"\n"
       "      username: \"\"\nsnippets:\n    - id: \"\"\n      name: \"\"\n      command: \"\"\n"
       "tunnels:\n    - id: \"\"\n      host: \"\"\n      kind: \"\"\ntombstones:\n"
       "    - kind: \"\"\n      id: \"\"\n      deleted_at: 0001-01-01T00:00:00Z\n"},
      {"empty endpoint keeps its type", Vault{.Hosts = {{.ID = "a", .Endpoint = {{}}}}},
       "version: 0\nhosts:\n    - id: a\n      address: \"\"\n      endpoints:\n"
       "          - type: \"\"\n"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> text = EmitVault(c.vault);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
    base::Result<Vault> back = ParseVault(*text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.vault) << c.name;
  }
}

// Every tricky text, placed in every text field (env keys and list items included), comes back
// exactly.
TEST(VaultYAML, RoundTripsTrickyTextsInEveryField) {
  for (const std::string& s : testing::TrickyStrings()) {
    Vault v = testing::FullVault(s);
    base::Result<std::string> text = EmitVault(v);
    ASSERT_TRUE(text.ok());
    base::Result<Vault> back = ParseVault(*text);
    ASSERT_TRUE(back.ok()) << base::Quote(s) << ": " << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, v) << base::Quote(s) << "\n" << *text;
  }
}

TEST(VaultYAML, ExtremeNumbersAndTimesRoundTrip) {
  Vault v;
  v.Version = INT64_MIN;
  v.Hosts = {{.ID = "a", .Endpoint = {{.Type = "ssh", .Port = INT64_MAX}}}};
  v.Tunnels = {{.ID = "t", .LocalPort = -1, .RemotePort = INT64_MIN,
                .UpdatedAt = base::Time::FromUnix(253402300799, 999999999)}};  // 9999-12-31
  base::Result<std::string> text = EmitVault(v);
  ASSERT_TRUE(text.ok());
  base::Result<Vault> back = ParseVault(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, v);
}

// Malformed documents fail with a message that names the line.
TEST(VaultYAML, ErrorsNameTheLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {"version: 1\nhosts: [\n", "line 3"},
      {"version: 1\nhosts: web\n", "yaml: line 2: cannot read a text as a list"},
      {"version: 1\nhosts:\n    - id: a\n      tags: {a: b}\n",
       "yaml: line 4: cannot read a mapping as a list"},
      {"version: one\n", "yaml: line 1: cannot read \"one\" as an integer"},
      {"version: 99999999999999999999\n", "yaml: line 1: cannot read"},
      {"hosts:\n  - id: a\n    agent_forwarding: maybe\n",
       "yaml: line 3: cannot read \"maybe\" as a boolean"},
      {"hosts:\n  - id: a\n    updated_at: yesterday\n", "yaml: line 3: "},
      {"- a\n- b\n", "yaml: line 1: cannot read a list as a record"},
      {"just text\n", "yaml: line 1: cannot read a text as a record"},
      {"hosts:\n  - id: [a]\n", "yaml: line 2: cannot read a list as a text"},
      {"hosts:\n  - id: !!binary '***'\n", "yaml: line 2: malformed !!binary text"},
      {"a: \"\\ud800\"\n", "yaml: line 1: invalid unicode"},
      // A key given twice would drop what the first gave (and the next save would erase it).
      {"version: 1\nhosts:\n    - id: a\n      address: x\nhosts: []\n",
       "yaml: line 5: mapping key \"hosts\" already defined at line 2"},
      {"hosts:\n  - id: a\n    address: x\n    id: b\n",
       "yaml: line 4: mapping key \"id\" already defined at line 2"},
      {"groups:\n  - id: g\n    env: {A: 1, B: 2, A: 3}\n",
       "yaml: line 3: mapping key \"A\" already defined at line 3"},
      {"ui: {theme: a}\nui: {theme: b}\n", "yaml: line 2: mapping key \"ui\" already defined at line 1"},
  };
  for (const Case& c : cases) {
    base::Result<Vault> v = ParseVault(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_THAT(v.error().message(), HasSubstr(c.want)) << c.text;
  }
}

// Nesting is capped where it starts, whether in a known field or under an unknown key, so deep
// hostile text fails at once instead of keeping the parser busy for minutes; what a vault really
// holds, and unknown keys a few levels deep, still read.
TEST(VaultYAML, NestingDepthIsCapped) {
  // "extra: [[[...]]]" or, in block style, "extra:\n  - - - ... x".
  auto nested = [](size_t depth, bool flow) {
    std::string text = flow ? "version: 1\nextra: " : "version: 1\nextra:\n  ";
    for (size_t i = 0; i < depth; ++i) text += flow ? "[" : "- ";
    text += flow ? std::string(depth, ']') : "x";
    return text + "\n";
  };
  for (bool flow : {true, false}) {
    SCOPED_TRACE(flow ? "flow" : "block");
    base::Result<Vault> ok = ParseVault(nested(60, flow));
    EXPECT_TRUE(ok.ok()) << ok.error().message();
    base::Result<Vault> deep = ParseVault(nested(200000, flow));
    ASSERT_FALSE(deep.ok());
    EXPECT_THAT(deep.error().message(), HasSubstr("nesting deeper than 64 levels"));
  }
}

// Unknown keys may repeat: they are skipped anyway, so nothing is lost.
TEST(VaultYAML, RepeatedUnknownKeysAreSkipped) {
  base::Result<Vault> v = ParseVault("x: 1\nx: 2\nhosts: [{id: a, address: b, y: 1, y: 2}]\n");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Hosts.size(), 1u);
}

// An alias reads as a copy of its anchor's node wherever it stands: a value, a list item, a key,
// a whole record list. An unknown key may hold an alias to the node that contains it.
TEST(VaultYAML, ReadsAliasesAsTheirAnchors) {
  constexpr std::string_view kText = R"(shared: &env {LANG: C, TERM: &term xterm}
loop: &loop [1, *loop, {a: *loop}]
version: &one 1
groups: &groups
    - {id: &gid g1, name: *gid, env: *env}
hosts:
    - id: web
      address: &addr 10.0.0.1
      env: *env
      tags: [*term, *addr]
      endpoints: &eps [{type: ssh, port: *one}]
    - {id: db, address: *addr, endpoints: *eps, *term : ignored, &lbl label: *lbl}
identities: [&rec {id: i, username: *gid}, *rec]
)";
  base::Result<Vault> v = ParseVault(kText);
  ASSERT_TRUE(v.ok()) << v.error().message();
  Env env = {{"LANG", "C"}, {"TERM", "xterm"}};
  Vault want;
  want.Version = 1;
  want.Groups = {{.ID = "g1", .Name = "g1", .Env = env}};
  want.Hosts = {{.ID = "web", .Address = "10.0.0.1", .Tags = {"xterm", "10.0.0.1"},
                 .Endpoint = {{.Type = "ssh", .Port = 1}}, .Env = env},
                {.ID = "db", .Address = "10.0.0.1", .Label = "label",
                 .Endpoint = {{.Type = "ssh", .Port = 1}}}};
  want.Identities = {{.ID = "i", .Username = "g1"}, {.ID = "i", .Username = "g1"}};
  EXPECT_EQ(*v, want);
}

// Only a plain, untagged ~/null/Null/NULL or nothing reads as null; a tag or quotes keep the
// text. Only the first document of a stream is read.
TEST(VaultYAML, NullNeedsAPlainUntaggedScalar) {
  constexpr std::string_view kText = R"(hosts:
    - id: !!str null
      address: 'null'
      label: !!str ~
      group: NULL
      jump: !!str
      identity: nULL
      startup_snippet: &a
---
version: 2
)";
  base::Result<Vault> v = ParseVault(kText);
  ASSERT_TRUE(v.ok()) << v.error().message();
  Vault want;
  want.Hosts = {{.ID = "null", .Address = "null", .Label = "~", .Identity = "nULL"}};
  EXPECT_EQ(*v, want);
}

// Alias faults and texts libyaml refuses before any record is read still name the line.
TEST(VaultYAML, AliasAndEncodingErrorsNameTheLine) {
  // A record list of 1,000 aliases to a record whose tags alias 1,100 texts: a few kilobytes that
  // would read as 1.1 million texts.
  std::string laughs = "t: &t [";
  for (int i = 0; i < 1100; ++i) laughs += "x, ";
  laughs += "x]\nh: &h {id: a, tags: *t}\nl: &l [";
  for (int i = 0; i < 1000; ++i) laughs += "*h, ";
  laughs += "*h]\nhosts: *l\n";
  struct Case {
    std::string text;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {"version: 1\nhosts: *nope\n", "yaml: line 2: alias *nope names no anchor"},
      {"hosts: &a [*a]\n", "yaml: line 1: an alias refers to the node that contains it"},
      {"hosts:\n  - &h {id: a, tags: [*h]}\n",
       "yaml: line 2: an alias refers to the node that contains it"},
      {laughs, "yaml: line 2: aliases expand to too many nodes"},
      {"version: 1\nhosts: [{id: \xff}]\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {"version: 1\n\nlabel: \x01\n", "yaml: line 3: control characters are not allowed"},
      {"version: 1\nhosts: [\n", "while parsing a flow node that starts on line 3"},
  };
  for (const Case& c : cases) {
    base::Result<Vault> v = ParseVault(c.text);
    ASSERT_FALSE(v.ok()) << c.text.substr(0, 80);
    EXPECT_THAT(v.error().message(), HasSubstr(c.want)) << c.text.substr(0, 80);
  }
}

// Texts that YAML cannot carry raw (not UTF-8) travel as !!binary and come back byte for byte.
TEST(VaultYAML, InvalidUTF8TravelsAsBinary) {
  Vault v{.Hosts = {{.ID = std::string("\xff\x00\x01", 3), .Address = "a"}}};
  base::Result<std::string> text = EmitVault(v);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("- id: !!binary /wAB\n"));
  base::Result<Vault> back = ParseVault(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace cv::model
