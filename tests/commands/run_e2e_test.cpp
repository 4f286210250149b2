// `cv run` as users run it: the built cv in a sandboxed HOME against one real sshd shared by the
// whole suite, checked through its blocks or JSON, its error line and exit code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/commands/e2e.h"
#include "tests/sshd/harness.h"

namespace cv::testsupport {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

const std::string kBar = "\u2500\u2500 ";

// Block headers carry the measured duration; tests compare them as "D".
std::string normalised(const std::string& out) {
  std::string result;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    const size_t comma = l.rfind(", ");
    if (l.rfind(kBar, 0) == 0 && !l.empty() && l.back() == ')' && comma != std::string::npos) {
      l = l.substr(0, comma) + ", D)";
    }
    result += l + "\n";
  }
  return result;
}

// snippet ls, add and rm; no sshd needed.
TEST(SnippetE2E, AddListRemove) {
  Sandbox box;
  box.Expect({"snippet", "ls"}, 0,
             "No snippets yet. Add one:\n\n  cv snippet add --name disk --cmd 'df -h /'\n");
  box.Expect({"snippet", "ls", "--json"}, 0, "[]\n");
  box.Expect({"snippet", "add", "--name", "Disk Usage (root)"}, 1, "",
             "cv snippet: --name and --cmd are required\n");
  box.Expect({"snippet", "add", "--name", "Disk Usage (root)", "--cmd", "df -h /", "--tags",
              " a, ,b "},
             0, "Added snippet disk-usage-root: df -h /\n");
  const std::string long_cmd = "for f in /var/log/*.log; do wc -l \"$f\"; done | sort -n | tail -n 5";
  box.Expect({"snippet", "add", "--name", "Disk Usage (root)", "--cmd", long_cmd}, 0,
             "Added snippet disk-usage-root-2: " + long_cmd + "\n");
  box.Expect({"snippet", "add", "--name", "two", "--cmd", "uptime\nw", "--id", "Odd ID"}, 0,
             "Added snippet Odd ID: uptime\nw\n");
  box.Expect({"snippet", "add", "--name", "x", "--cmd", "y", "--id", "disk-usage-root"}, 1, "",
             "cv snippet: snippet \"disk-usage-root\": already exists\n");
  box.Expect({"snippet", "ls"}, 0,
             "ID                 NAME               TAGS  COMMAND\n"
             "disk-usage-root    Disk Usage (root)  a,b   df -h /\n"
             "disk-usage-root-2  Disk Usage (root)        " + long_cmd.substr(0, 59) + "\u2026\n"
             "Odd ID             two                      uptime \u23ce w\n");
  box.Expect({"snippet", "ls", "--json"}, 0, R"J([
  {
    "id": "disk-usage-root",
    "name": "Disk Usage (root)",
    "command": "df -h /",
    "tags": [
      "a",
      "b"
    ]
  },
  {
    "id": "disk-usage-root-2",
    "name": "Disk Usage (root)",
    "command": "for f in /var/log/*.log; do wc -l \"$f\"; done | sort -n | tail -n 5"
  },
  {
    "id": "Odd ID",
    "name": "two",
    "command": "uptime\nw"
  }
]
)J");
  // By name (the first match in vault order) or by id; the id is printed.
  box.Expect({"snippet", "rm", "Disk Usage (root)"}, 0, "Removed snippet disk-usage-root\n");
  box.Expect({"snippet", "rm", "Odd ID"}, 0, "Removed snippet Odd ID\n");
  box.Expect({"snippet", "rm", "Odd ID"}, 1, "", "cv snippet: snippet \"Odd ID\": not found\n");
  box.Expect({"snippet", "rm"}, 1, "", "cv snippet: usage: cv snippet rm <id>\n");
  box.Expect({"snippet", "rm", "a", "b"}, 1, "", "cv snippet: usage: cv snippet rm <id>\n");
  box.Expect({"snippet", "ls"}, 0,
             "ID                 NAME               TAGS  COMMAND\n"
             "disk-usage-root-2  Disk Usage (root)        " + long_cmd.substr(0, 59) + "\u2026\n");
  box.Expect({"snippet"}, 1, "", "cv snippet: usage: cv snippet <ls|add|rm> [arguments]\n");
  box.Expect({"snippet", "list"}, 1, "",
             "cv snippet: unknown subcommand \"list\"; try ls, add or rm\n");
}

class RunE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    auto key = sshtest::GenerateKey(keys_->path(), "id");
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = new sshtest::KeyPair(*key);
    sshd_ = new sshtest::Sshd;
    sshd_->options().authorized_keys = {key_->public_line};
    auto st = sshd_->Start();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    box_.Env()["SSH_AUTH_SOCK"] = std::nullopt;
    ASSERT_TRUE(base::MkdirAll(box_.Home() + "/.ssh", 0700).ok());
    ASSERT_TRUE(sshtest::WriteFile(box_.Home() + "/.ssh/known_hosts",
                                   "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " +
                                       sshd_->HostPublicKey().value() + "\n")
                    .ok());
    // web (labelled) and db carry the tag prod; down listens nowhere (port 1 refuses).
    const std::string port = std::to_string(sshd_->port());
    box_.WriteVault("version: 1\nhosts:\n" +
                    host("web", port, "Web", "[prod]") + host("db", port, "", "[prod, db]") +
                    host("down", "1", "Down", "[]") + host("cache", port, "", "[]") +
                    "identities:\n  - id: me\n    username: " + sshtest::CurrentUserName() +
                    "\n    key_path: " + key_->private_path +
                    "\nsnippets:\n  - id: hello\n    name: Say hello\n    command: echo hello\n");
  }

  static std::string host(const std::string& id, const std::string& port,
                          const std::string& label, const std::string& tags) {
    std::string out = "  - id: " + id + "\n    address: 127.0.0.1\n";
    if (!label.empty()) out += "    label: " + label + "\n";
    return out + "    tags: " + tags + "\n    endpoints:\n      - type: ssh\n        port: " + port +
           "\n    identity: me\n";
  }

  static TempDir* keys_;
  static sshtest::KeyPair* key_;
  static sshtest::Sshd* sshd_;
  Sandbox box_;
};

TempDir* RunE2E::keys_ = nullptr;
sshtest::KeyPair* RunE2E::key_ = nullptr;
sshtest::Sshd* RunE2E::sshd_ = nullptr;

// A failing host does not stop the others; every block is printed, then the failure count.
TEST_F(RunE2E, FailingHostAmongGoodOnes) {
  ProcessResult r = box_.Run({"run", "--cmd", "echo hi from $USER", "down", "db"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cv run: 1 of 2 hosts failed\n");
  const std::string out = normalised(r.out);
  EXPECT_THAT(out, StartsWith(kBar + "Down  (failed: dial 127.0.0.1:1: ")) << out;
  const std::string db_block = kBar + "127.0.0.1  (ok, D)\nhi from " +
                               sshtest::CurrentUserName() + "\n\n";
  ASSERT_GE(out.size(), db_block.size());
  EXPECT_EQ(out.substr(out.size() - db_block.size()), db_block) << out;
  // The failed block has its header and the empty line, nothing else.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;

  // A snippet by name; all hosts succeed and nothing is written to standard error.
  ProcessResult ok = box_.Run({"run", "Say hello", "web", "cache"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(normalised(ok.out), kBar + "Web  (ok, D)\nhello\n\n" + kBar +
                                    "127.0.0.1  (ok, D)\nhello\n\n");
}

// --tag adds the tagged hosts not named yet; a host named twice runs and prints twice.
TEST_F(RunE2E, TagsAndRepeats) {
  ProcessResult tagged = box_.Run({"run", "hello", "--tag", "prod", "db"});
  EXPECT_EQ(tagged.exit_code, 0) << tagged.err;
  EXPECT_EQ(normalised(tagged.out), kBar + "127.0.0.1  (ok, D)\nhello\n\n" + kBar +
                                        "Web  (ok, D)\nhello\n\n");

  ProcessResult twice = box_.Run({"run", "--cmd", "echo again", "web", "web"});
  EXPECT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(normalised(twice.out), kBar + "Web  (ok, D)\nagain\n\n" + kBar +
                                       "Web  (ok, D)\nagain\n\n");

  // References go through the vault's lookup: unknown ones fail before anything runs.
  box_.Expect({"run", "--cmd", "true", "web", "nope"}, 1, "", "cv run: host \"nope\": not found\n");
  box_.Expect({"run", "nosuch", "web"}, 1, "", "cv run: snippet \"nosuch\": not found\n");
  box_.Expect({"run", "--cmd", "true", "--tag", "none"}, 1, "",
              "cv run: no hosts given; name some or use --tag\n");
  box_.Expect({"run"}, 1, "",
              "cv run: usage: cv run <snippet> [host...] [--tag t]  |  cv run --cmd 'uptime' "
              "[host...]\n");
}

// A command without output prints only the header and the empty line.
TEST_F(RunE2E, EmptyOutput) {
  ProcessResult r = box_.Run({"run", "--cmd", "true", "web"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(normalised(r.out), kBar + "Web  (ok, D)\n\n");
  EXPECT_EQ(r.err, "");
}

// --parallel 0 runs eight at once, and --timeout 0 is 60 seconds, not none. Each command marks
// itself running with a file, waits (bounded) until eight marks exist or another command saw
// them, then counts the marks while all of its wave still run. So no count exceeds the number
// running at once, and with eight at once some command counts eight.
TEST_F(RunE2E, ParallelZeroAndTimeoutZero) {
  const std::string port = std::to_string(sshd_->port());
  std::string vault = "version: 1\nhosts:\n";
  std::vector<std::string> args = {"run", "--parallel", "0", "--timeout", "0", "--cmd"};
  const std::string dir = box_.Home() + "/marks";
  ASSERT_TRUE(base::MkdirAll(dir, 0700).ok());
  const std::string go = box_.Home() + "/go";
  args.push_back("touch " + dir + "/$$; i=0; while [ $i -lt 100 ] && [ ! -e " + go +
                 " ]; do [ $(ls " + dir + " | wc -l) -ge 8 ] && touch " + go +
                 "; i=$((i+1)); sleep 0.05; done; sleep 0.3; ls " + dir +
                 " | wc -l; sleep 0.3; rm " + dir + "/$$");
  for (int i = 1; i <= 9; ++i) {
    vault += host("p" + std::to_string(i), port, "", "[]");
    args.push_back("p" + std::to_string(i));
  }
  box_.WriteVault(vault + "identities:\n  - id: me\n    username: " +
                  sshtest::CurrentUserName() + "\n    key_path: " + key_->private_path + "\n");
  ProcessResult r = box_.Run(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> counts;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.rfind(kBar, 0) != 0) counts.push_back(std::stoi(l));
  }
  ASSERT_EQ(counts.size(), 9u) << r.out;
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 8) << r.out;
}

// A command that outlives --timeout fails with the context's deadline error; the run goes on.
TEST_F(RunE2E, CommandOutlivesTimeout) {
  ProcessResult r = box_.Run({"run", "--cmd", "echo started; sleep 3", "--timeout", "500ms", "web"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cv run: 1 of 1 hosts failed\n");
  EXPECT_EQ(normalised(r.out), kBar + "Web  (failed: context deadline exceeded, D)\n\n");
}

// --json: one array in Collect order, keys in their documented order; exit_status only when the
// command ran to an exit; invalid UTF-8 in the output becomes U+FFFD.
TEST_F(RunE2E, Json) {
  ProcessResult r =
      box_.Run({"run", "--json", "--cmd", "printf 'a\\377b'", "web", "down"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cv run: 1 of 2 hosts failed\n");
  auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_array()) << r.out;
  ASSERT_EQ(doc.size(), 2u) << r.out;
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  const auto& web = doc[0];
  EXPECT_THAT(keys(web), testing::ElementsAre("id", "title", "ok", "exit_status", "duration_ms",
                                              "output"));
  EXPECT_EQ(web["id"], "web");
  EXPECT_EQ(web["title"], "Web");
  EXPECT_EQ(web["ok"], true);
  EXPECT_EQ(web["exit_status"], 0);
  EXPECT_TRUE(web["duration_ms"].is_number_integer());
  EXPECT_EQ(web["output"], "a\xef\xbf\xbd" "b");
  const auto& down = doc[1];
  EXPECT_THAT(keys(down), testing::ElementsAre("id", "title", "ok", "error", "duration_ms",
                                               "output"));
  EXPECT_EQ(down["ok"], false);
  EXPECT_THAT(down["error"].get<std::string>(), StartsWith("dial 127.0.0.1:1: "));
  EXPECT_EQ(down["output"], "");
  EXPECT_THAT(r.out, StartsWith("[\n  {\n    \"id\": \"web\",\n"));  // two-space indentation

  // A remote exit status is reported with its error.
  ProcessResult failed = box_.Run({"run", "--json", "--cmd", "echo out; exit 3", "cache"});
  EXPECT_EQ(failed.exit_code, 1);
  auto one = nlohmann::ordered_json::parse(failed.out, nullptr, false);
  ASSERT_TRUE(one.is_array() && one.size() == 1) << failed.out;
  EXPECT_THAT(keys(one[0]), testing::ElementsAre("id", "title", "ok", "exit_status", "error",
                                                 "duration_ms", "output"));
  EXPECT_EQ(one[0]["title"], "127.0.0.1");
  EXPECT_EQ(one[0]["exit_status"], 3);
  EXPECT_EQ(one[0]["error"], "Process exited with status 3");
  EXPECT_EQ(one[0]["output"], "out\n");
}

// On a terminal, a progress line is drawn on standard error while run waits and erased before
// the blocks. (Every other test has standard error on a pipe and sees none of it.)
TEST_F(RunE2E, ProgressLineOnATerminal) {
  std::string line = "'" + CvBinary() + "' run --cmd 'sleep 0.6; echo done' web db";
  ProcessOptions opts;
  opts.env = box_.Env();
  opts.env["HOME"] = box_.Home();
  opts.env["XDG_CONFIG_HOME"] = box_.Home() + "/.config";
  opts.cwd = box_.Home();
  auto r = RunProcess("/usr/bin/script", {"-qfec", line, "/dev/null"}, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_THAT(r->out, HasSubstr("\r0/2 done, 0 failed, 2 running\x1b[K")) << r->out;
  EXPECT_THAT(r->out, HasSubstr("\r\x1b[K" + kBar + "Web  (ok, ")) << r->out;
  EXPECT_EQ(r->out.find("done, ", r->out.find(kBar)), std::string::npos) << r->out;
}

}  // namespace
}  // namespace cv::testsupport
