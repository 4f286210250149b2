#include "secret/secret.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "age/age.h"
#include "base/file.h"
#include "tests/support/process.h"

namespace cv::secret {
namespace {

using testsupport::TempDir;

// Low scrypt cost keeps each test fast; the file format is the same.
constexpr int kTestWorkFactor = 10;

// A passphrase function that answers `pass` and records each call's confirm flag.
struct Asker {
  std::string pass;
  std::vector<bool> calls;
  std::optional<base::Error> fail;
  PassphraseFunc fn() {
    return [this](bool confirm) -> base::Result<std::string> {
      calls.push_back(confirm);
      if (fail) return *fail;
      return pass;
    };
  }
};

class SecretTest : public ::testing::Test {
 protected:
  Store open(Asker& asker) {
    Store s = New(path_, asker.fn());
    s.WorkFactor = kTestWorkFactor;
    return s;
  }
  // A store file holding `values`, written through the store itself.
  void seed(const std::map<std::string, std::string>& values, const std::string& pass = "pw") {
    Asker a{pass};
    Store s = open(a);
    for (const auto& [k, v] : values) ASSERT_TRUE(s.Set(k, v).ok());
    ASSERT_TRUE(s.Save().ok());
  }
  TempDir dir_;
  std::string path_ = dir_.Join("conf/corvane/secrets.age");
};

TEST_F(SecretTest, MissingFileGetAsksForANewPassphraseAndCreatesNothing) {
  Asker a{"pw"};
  Store s = open(a);
  EXPECT_FALSE(s.Exists());
  auto v = s.Get("pw_id_x");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(base::Is(v.error(), ErrSecretNotFound));
  EXPECT_EQ(v.error().message(), "\"pw_id_x\": secret not found");
  EXPECT_EQ(a.calls, std::vector<bool>{true});
  // Loaded once: later calls do not ask again.
  EXPECT_FALSE(s.Delete("pw_id_x").ok());
  EXPECT_EQ(a.calls.size(), 1u);
  ASSERT_TRUE(s.Save().ok());  // nothing changed: nothing written
  EXPECT_FALSE(base::Exists(dir_.Join("conf")));
}

TEST_F(SecretTest, SetSaveAndReadBack) {
  Asker a{"pw"};
  Store s = open(a);
  ASSERT_TRUE(s.Set("pw_b", "two").ok());
  ASSERT_TRUE(s.Set("sync_identity", "three").ok());
  ASSERT_TRUE(s.Set("pw_a", "one").ok());
  ASSERT_TRUE(s.Save().ok());
  EXPECT_EQ(a.calls, std::vector<bool>{true});

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir_.Join("conf/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(testsupport::ListDir(dir_.Join("conf/corvane")),
            (std::set<std::string>{"secrets.age", "secrets.lock"}));
  // An age file with one scrypt stanza at the chosen work factor; no value in the clear.
  std::string file = testsupport::ReadOrMissing(path_);
  EXPECT_EQ(file.rfind("age-encryption.org/v1\n-> scrypt ", 0), 0u);
  EXPECT_NE(file.find(" 10\n"), std::string::npos);
  EXPECT_EQ(file.find("three"), std::string::npos);

  // The plaintext is sorted YAML.
  auto plain = age::DecryptWithPassphrase(crypto::AsBytes(file), "pw");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->str(), "pw_a: one\npw_b: two\nsync_identity: three\n");

  Asker again{"pw"};
  Store r = open(again);
  EXPECT_TRUE(r.Exists());
  auto refs = r.Refs();
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(*refs, (std::vector<std::string>{"pw_a", "pw_b", "sync_identity"}));
  EXPECT_EQ(again.calls, std::vector<bool>{false});
  EXPECT_EQ(*r.Get("pw_b"), "two");
  ASSERT_TRUE(r.Delete("pw_b").ok());
  ASSERT_TRUE(r.Save().ok());

  Store third = open(again);
  EXPECT_EQ(*third.Refs(), (std::vector<std::string>{"pw_a", "sync_identity"}));
}

TEST_F(SecretTest, AwkwardValuesSurvive) {
  const std::map<std::string, std::string> values = {
      {"colon", "a: b"},
      {"newline", "line1\nline2"},
      {"trailing newline", "x\n"},
      {"crlf", "a\r\nb"},
      {"both", "user:pa ss\n# not a comment"},
      {"empty", ""},
      {"tilde", "~"},
      {"null", "null"},
      {"bool", "true"},
      {"number", "0123"},
      {"quotes", "'\"\\"},
      {"spaces", "  padded  "},
      {"dash", "- item"},
      {"brace", "{x}"},
      {"unicode", "pässwörd ✓"},
      {"tab", "a\tb"},
      {"hash", "#x"},
      {"percent and at", "%x @y"},
  };
  seed(values);
  Asker a{"pw"};
  Store s = open(a);
  auto refs = s.Refs();
  ASSERT_TRUE(refs.ok());
  EXPECT_EQ(refs->size(), values.size());
  for (const auto& [k, v] : values) {
    auto got = s.Get(k);
    ASSERT_TRUE(got.ok()) << k;
    EXPECT_EQ(*got, v) << k;
  }
}

TEST_F(SecretTest, OnlyReadingWritesNothing) {
  seed({{"pw_a", "one"}});
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  const std::string content = testsupport::ReadOrMissing(path_);
  Asker a{"pw"};
  Store s = open(a);
  ASSERT_TRUE(s.Get("pw_a").ok());
  ASSERT_TRUE(s.Refs().ok());
  ASSERT_TRUE(s.Save().ok());
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_EQ(testsupport::ReadOrMissing(path_), content);
  EXPECT_EQ(a.calls.size(), 1u);
}

TEST_F(SecretTest, FailedLoadsChangeNothingAndAskAgain) {
  seed({{"pw_a", "one"}});
  const std::string content = testsupport::ReadOrMissing(path_);
  const std::string kCannot = "cannot decrypt secrets: wrong passphrase, or the file is damaged";

  // Wrong passphrase: the store stays unloaded, so the next call asks again.
  Asker wrong{"nope"};
  Store s = open(wrong);
  for (int i = 0; i < 2; ++i) {
    auto v = s.Get("pw_a");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), kCannot);
    EXPECT_FALSE(s.Set("pw_a", "changed").ok());
  }
  EXPECT_EQ(wrong.calls, (std::vector<bool>{false, false, false, false}));
  ASSERT_TRUE(s.Save().ok());
  wrong.pass = "pw";
  EXPECT_EQ(*s.Get("pw_a"), "one");

  // An empty passphrase, and an asker that fails.
  Asker empty{""};
  Store e = open(empty);
  EXPECT_EQ(e.Get("pw_a").error().message(), "passphrase can't be empty");
  Asker failing{"pw", {}, base::Errorf("no terminal")};
  Store f = open(failing);
  EXPECT_EQ(f.Refs().error().message(), "no terminal");

  EXPECT_EQ(testsupport::ReadOrMissing(path_), content);
  EXPECT_EQ(testsupport::ListDir(dir_.Join("conf/corvane")),
            (std::set<std::string>{"secrets.age", "secrets.lock"}));
}

TEST_F(SecretTest, DamagedOrForeignFiles) {
  seed({{"pw_a", "one"}});
  std::string good = testsupport::ReadOrMissing(path_);
  const std::string kCannot = "cannot decrypt secrets: wrong passphrase, or the file is damaged";
  std::string flipped = good;
  flipped[flipped.size() - 5] ^= 1;

  auto with = [](std::string_view plaintext, int wf) {
    auto f = age::EncryptWithPassphrase(crypto::AsBytes(plaintext), "pw", wf);
    EXPECT_TRUE(f.ok());
    return std::string(crypto::AsString(*f));
  };
  // A file that claims work factor 23: made at 10 and relabelled, because deriving at 23 takes
  // gigabytes. It must be refused on its header, before any derivation.
  std::string too_costly = with("pw_a: one\n", 10);
  size_t wf_at = too_costly.find(" 10\n", too_costly.find("-> scrypt "));
  ASSERT_NE(wf_at, std::string::npos);
  too_costly.replace(wf_at, 4, " 23\n");
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"damaged payload", flipped, kCannot},
      {"not age", "hello\n", kCannot},
      {"empty file", "", kCannot},
      {"work factor 23 is refused", too_costly, kCannot},
      {"not a mapping", with("- a\n- b\n", 10), "parse secrets: the content is not a mapping"},
      {"nested value", with("a:\n  b: c\n", 10), "parse secrets: the value of a is not a string"},
      {"bad yaml", with("a: [\n", 10), "parse secrets: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content; }
    Asker a{"pw"};
    Store s = open(a);
    auto v = s.Get("pw_a");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(testsupport::ReadOrMissing(path_), c.content);
    if (c.content == too_costly) {
      EXPECT_TRUE(base::Is(v.error(), age::ErrHeader));
    }
  }

  // An empty document is an empty store.
  { std::ofstream(path_, std::ios::binary | std::ios::trunc) << with("", 10); }
  Asker a{"pw"};
  Store s = open(a);
  auto refs = s.Refs();
  ASSERT_TRUE(refs.ok()) << refs.error().message();
  EXPECT_TRUE(refs->empty());
}

TEST_F(SecretTest, SaveFailuresKeepTheOldFileAndThePendingChanges) {
  seed({{"pw_a", "one"}});
  const std::string content = testsupport::ReadOrMissing(path_);

  Asker a{"pw"};
  Store s = open(a);
  ASSERT_TRUE(s.Set("pw_a", "two").ok());
  s.WorkFactor = 31;
  EXPECT_EQ(s.Save().error().message(), "scrypt work factor 31 is out of range (1 to 30)");
  EXPECT_EQ(testsupport::ReadOrMissing(path_), content);
  s.WorkFactor = kTestWorkFactor;

  // A directory that cannot be written: the save fails, nothing is left behind, and a later
  // Save still has the change to write.
  ASSERT_EQ(chmod(dir_.Join("conf/corvane").c_str(), 0500), 0);
  base::Status st = s.Save();
  ASSERT_EQ(chmod(dir_.Join("conf/corvane").c_str(), 0700), 0);
  if (geteuid() != 0) {  // root writes anyway
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(testsupport::ReadOrMissing(path_), content);
    EXPECT_EQ(testsupport::ListDir(dir_.Join("conf/corvane")),
              (std::set<std::string>{"secrets.age", "secrets.lock"}));
  }
  ASSERT_TRUE(s.Save().ok());
  Asker b{"pw"};
  Store r = open(b);
  EXPECT_EQ(*r.Get("pw_a"), "two");

  // A new store whose passphrase came back empty cannot be saved.
  TempDir other;
  Asker empty{""};
  Store n = New(other.Join("secrets.age"), empty.fn());
  ASSERT_TRUE(n.Set("pw_a", "x").ok());
  EXPECT_EQ(n.Save().error().message(), "passphrase can't be empty");
  EXPECT_TRUE(testsupport::ListDir(other.path()).empty());
}

// Two runs that read the store before either saved: each save keeps what the other wrote, so
// every reference set or deleted by either is as its run left it. A temporary that a killed save
// left is gone after the next save.
TEST_F(SecretTest, ConcurrentChangesBothLand) {
  seed({{"pw_a", "one"}, {"pw_gone", "x"}, {"pw_both", "first"}});
  Asker a{"pw"}, b{"pw"};
  Store first = open(a);
  Store second = open(b);
  ASSERT_TRUE(first.Refs().ok());
  ASSERT_TRUE(second.Refs().ok());
  ASSERT_TRUE(first.Set("pw_first", "1").ok());
  ASSERT_TRUE(first.Set("pw_both", "from first").ok());
  ASSERT_TRUE(second.Set("pw_second", "2").ok());
  ASSERT_TRUE(second.Delete("pw_gone").ok());
  ASSERT_TRUE(second.Set("pw_both", "from second").ok());
  ASSERT_TRUE(first.Save().ok());
  std::ofstream(dir_.Join("conf/corvane/.secrets-Dead00.age")) << "pw_a: one";
  ASSERT_TRUE(second.Save().ok());
  // The first store saves again after more changes: the second's work is read in once more.
  ASSERT_TRUE(first.Set("pw_third", "3").ok());
  ASSERT_TRUE(first.Save().ok());

  Asker c{"pw"};
  Store back = open(c);
  EXPECT_EQ(*back.Refs(),
            (std::vector<std::string>{"pw_a", "pw_both", "pw_first", "pw_second", "pw_third"}));
  EXPECT_EQ(*back.Get("pw_both"), "from second");
  EXPECT_EQ(testsupport::ListDir(dir_.Join("conf/corvane")),
            (std::set<std::string>{"secrets.age", "secrets.lock"}));
  EXPECT_EQ(a.calls.size(), 1u);  // reading the other run's file again asks nothing

  // A file the other run sealed with another passphrase cannot be merged: nothing is written.
  Asker d{"pw"};
  Store late = open(d);
  ASSERT_TRUE(late.Set("pw_late", "x").ok());
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  seed({{"pw_other", "y"}}, "other pass");
  const std::string other = testsupport::ReadOrMissing(path_);
  EXPECT_EQ(late.Save().error().message(),
            "cannot decrypt secrets: wrong passphrase, or the file is damaged");
  EXPECT_EQ(testsupport::ReadOrMissing(path_), other);
}

TEST_F(SecretTest, DefaultWorkFactorIs18) {
  Asker a{"pw"};
  Store s = New(path_, a.fn());
  ASSERT_TRUE(s.Set("k", "v").ok());
  ASSERT_TRUE(s.Save().ok());
  std::string file = testsupport::ReadOrMissing(path_);
  size_t line_end = file.find('\n', file.find("-> scrypt "));
  EXPECT_EQ(file.substr(line_end - 3, 3), " 18");
}

TEST(DefaultPathTest, Environment) {
  struct Case {
    const char* secrets;
    const char* xdg;
    const char* home;
    std::string want;  // "error" for a failure
  };
  const Case cases[] = {
      {"/x/s.age", "/xdg", "/home/u", "/x/s.age"},
      {"", "/xdg", "/home/u", "/xdg/corvane/secrets.age"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/corvane/secrets.age"},
      {nullptr, "", "", "error"},
  };
  const char* names[] = {"CORVANE_SECRETS", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const auto& c : cases) {
    const char* values[] = {c.secrets, c.xdg, c.home};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        unsetenv(names[i]);
      } else {
        setenv(names[i], values[i], 1);
      }
    }
    auto got = DefaultPath();
    EXPECT_EQ(got.ok() ? *got : "error", c.want);
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace cv::secret
