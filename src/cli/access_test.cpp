/*
 * Runs the access helpers against real vault and secret files in a temporary directory, with
 * lambdas in place of the terminal prompts. The AccessTest fixture points ctx_ at that directory;
 * its passphrase callback answers with pass_ and logs each question in asked_, so tests steer the
 * answer through one and count prompts through the other. seal and writeSecrets prepare the files
 * that the helpers then open. The two suites at the end need no files and test keyringPassphrase
 * and readPassword alone.
 */
#include "cli/access.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "atrest/key.h"
#include "base/file.h"
#include "keyring/keyring.h"
#include "tests/support/process.h"
#include "vaultseal/seal.h"

namespace cv::cli {
namespace {

using testsupport::TempDir;

// A keyring holding at most one passphrase, or failing every call.
class FakeKeyring : public keyring::Backend {
 public:
  // No value means nothing is stored, which differs from a stored empty string; the fallback table
  // below tries both.
  std::optional<std::string> stored;
  bool broken = false;
  int gets = 0;
  base::Result<std::string> Get() override {
    // Counted before any failure, so failed lookups show up too.
    ++gets;
    if (broken) return base::Errorf("keyring locked");
    if (!stored) return keyring::ErrNotInKeyring;
    return *stored;
  }
  base::Status Set(std::string_view p) override {
    stored = std::string(p);
    return base::Ok();
  }
  base::Status Delete() override {
    if (!stored) return keyring::ErrNotInKeyring;
    stored.reset();
    return base::Ok();
  }
  std::string Name() const override { return "fake keyring"; }
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.Stdout = &out_;
    ctx_.Stderr = &err_;
    ctx_.VaultPath = dir_.Join("vault.yaml");
    ctx_.SecretsPath = dir_.Join("secrets.age");
    // A small scrypt cost keeps the tests quick.
    ctx_.SecretWorkFactor = 10;
    ctx_.Passphrase = [this](bool confirm) -> base::Result<std::string> {
      // The callback reads pass_ when it is called, so a test can change the answer after SetUp.
      asked_.push_back(confirm);
      return pass_;
    };
  }
  // Seals the vault under "vault-pass", as the encrypt command does.
  void seal() {
    // The key file has to exist first, since the vault is then encrypted with the very key created
    // here. A failed ASSERT in this helper ends only the helper, not the test that called it.
    auto key = atrest::Create(store::KeyPath(ctx_.VaultPath), "vault-pass",
                              {8192, 1, 1, crypto::Bytes(16, 3)});
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_TRUE(
        vaultseal::Encrypt(ctx_.VaultPath, std::make_shared<atrest::Key>(std::move(key).value()))
            .ok());
  }
  // A secret store file holding `values` under `pass`.
  void writeSecrets(const std::map<std::string, std::string>& values, const std::string& pass) {
    // Uses a callback of its own, so preparing the file leaves no entry in asked_.
    secret::Store s = secret::New(ctx_.SecretsPath, [pass](bool) { return base::Result(pass); });
    s.WorkFactor = 10;
    for (const auto& [k, v] : values) ASSERT_TRUE(s.Set(k, v).ok());
    ASSERT_TRUE(s.Save().ok());
  }

  TempDir dir_;
  std::ostringstream out_, err_;
  Context ctx_;
  // Matches the passphrase used by seal, so unlocking succeeds unless a test changes it.
  std::string pass_ = "vault-pass";
  // One entry per question, holding the confirm flag: false asks for an existing passphrase, true
  // for a new one.
  std::vector<bool> asked_;
};

TEST_F(AccessTest, SealedVaultIsUnlockedOncePerRun) {
  seal();
  auto first = openStore(ctx_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  model::Host h;
  h.ID = "web";
  h.Address = "10.0.0.1";
  ASSERT_TRUE(first->AddHost(h).ok());
  // Saving through the first store and reading back through the second shows that the cached key
  // serves both.
  ASSERT_TRUE(first->Save().ok());

  auto second = openStore(ctx_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->Vault().Hosts.size(), 1u);
  // Exactly one question over two opens, and it was for the existing passphrase.
  EXPECT_EQ(asked_, std::vector<bool>{false});
  EXPECT_NE(ctx_.vaultKey, nullptr);
  // The exact listing also proves that no plain vault.yaml is left beside the sealed one.
  EXPECT_EQ(testsupport::ListDir(dir_.path()),
            (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
}

TEST_F(AccessTest, PlainVaultAsksNothing) {
  // No vault file has been written at this point, so a missing vault opens without error.
  auto st = openStore(ctx_);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(ctx_.vaultKey, nullptr);
}

TEST_F(AccessTest, UnlockFailures) {
  seal();
  // Taken before the failures, to show at the end that none of them added, removed or rewrote the
  // key file or its neighbours.
  const std::set<std::string> files = testsupport::ListDir(dir_.path());
  const std::string key_file = *base::ReadFile(store::KeyPath(ctx_.VaultPath));

  pass_ = "not-the-pass";
  auto wrong = openStore(ctx_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "wrong passphrase");
  EXPECT_TRUE(base::Is(wrong.error(), atrest::ErrWrongPassphrase));
  EXPECT_EQ(asked_.size(), 1u);  // one attempt, no retry
  // With nothing cached, the next openStore has to call the replaced Passphrase, which the
  // following steps rely on.
  EXPECT_EQ(ctx_.vaultKey, nullptr);

  ctx_.Passphrase = [](bool) -> base::Result<std::string> { return base::Errorf("no tty"); };
  EXPECT_EQ(openStore(ctx_).error().message(), "no tty");

  ctx_.Passphrase = nullptr;
  EXPECT_EQ(openStore(ctx_).error().message(),
            "the vault is encrypted and there is no way to ask for the passphrase here");

  EXPECT_EQ(testsupport::ListDir(dir_.path()), files);
  EXPECT_EQ(*base::ReadFile(store::KeyPath(ctx_.VaultPath)), key_file);
}

TEST_F(AccessTest, VaultPathFallsBackToTheDefault) {
  // With all three unset no default path can be worked out, whatever the machine running the test
  // has configured.
  const char* names[] = {"CORVANE_VAULT", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = getenv(n);
    // Copied into a string because the pointer from getenv may not outlive unsetenv. An absent
    // value records that the variable was not set, as opposed to set but empty.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  ctx_.VaultPath = "";
  EXPECT_EQ(vaultPath(ctx_), "");
  auto st = openStore(ctx_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot work out where the vault lives");
  setenv("CORVANE_VAULT", dir_.Join("env.yaml").c_str(), 1);
  EXPECT_EQ(vaultPath(ctx_), dir_.Join("env.yaml"));
  // CORVANE_VAULT is still set here, so this shows that the context's path wins over it.
  ctx_.VaultPath = dir_.Join("ctx.yaml");
  EXPECT_EQ(vaultPath(ctx_), dir_.Join("ctx.yaml"));
  // The environment belongs to the whole process, so later tests would otherwise see these
  // changes.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

// A store opened for a change keeps the vault locked until it is gone; a sealed vault is
// unlocked (one passphrase question) before the lock is taken.
TEST_F(AccessTest, OpenStoreForChangeHoldsTheLock) {
  // Returns true when a child process is refused the lock. LOCK_NB makes the child fail at once
  // instead of waiting for the parent, and _exit keeps it from running the parent's exit handlers.
  // A child that cannot open the lock file exits with 1 and so counts as not locked.
  auto locked_elsewhere = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // A fresh open file, as another program has (the forked registry would share the lock).
      int fd = ::open(store::LockPath(ctx_.VaultPath).c_str(), O_RDWR);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The order matters: the plain round saves host "p", then seal converts that same vault and the
  // second round adds "s", which gives the two hosts counted at the end.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) seal();
    {
      auto st = openStoreForChange(ctx_);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_TRUE(locked_elsewhere());
      ASSERT_TRUE(st->AddHost({.ID = sealed ? "s" : "p", .Address = "a"}).ok());
      ASSERT_TRUE(st->Save().ok());
      // Saving must not give up the lock; only the end of this block, which destroys the store,
      // does.
      EXPECT_TRUE(locked_elsewhere());
    }
    EXPECT_FALSE(locked_elsewhere());
  }
  // The plain round asks nothing. The sealed round asks once although it calls unlockVault twice,
  // because the second call finds the cached key.
  EXPECT_EQ(asked_, std::vector<bool>{false});
  auto back = openStore(ctx_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Vault().Hosts.size(), 2u);
}

TEST_F(AccessTest, IdentityPassword) {
  model::Identity none;
  none.ID = "i1";
  model::Identity with_ref = none;
  with_ref.PasswordRef = "pw_i1";
  model::Identity other_ref = none;
  other_ref.PasswordRef = "pw_other";

  // No reference, and no store file: empty, nothing asked.
  for (const auto* id : {&none, &with_ref}) {
    auto pw = identityPassword(ctx_, *id);
    ASSERT_TRUE(pw.ok());
    EXPECT_EQ(*pw, "");
  }
  EXPECT_TRUE(asked_.empty());
  // Looking up a password must not create the secret store.
  EXPECT_FALSE(base::Exists(ctx_.SecretsPath));

  // The colon and the line break check that a value survives the file format unchanged.
  writeSecrets({{"pw_i1", "s3cret:\nline"}}, "vault-pass");
  auto pw = identityPassword(ctx_, with_ref);
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  EXPECT_EQ(*pw, "s3cret:\nline");
  auto missing = identityPassword(ctx_, other_ref);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  EXPECT_EQ(asked_, (std::vector<bool>{false, false}));  // each call opens its own store

  // Each call opens a new store, so the changed passphrase takes effect at once. Unlike a missing
  // entry, it must surface as an error and not as an empty password.
  pass_ = "wrong";
  auto wrong = identityPassword(ctx_, with_ref);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "cannot decrypt secrets: wrong passphrase, or the file is damaged");
}

TEST_F(AccessTest, OpenSecretsAsksTheKeyringFirst) {
  // Sealed under a passphrase other than pass_, so reading it can succeed only with the keyring's
  // answer.
  writeSecrets({{"pw_a", "one"}}, "from-keyring");
  auto ring = std::make_shared<FakeKeyring>();
  ring->stored = "from-keyring";
  ctx_.Keyring = ring;
  auto s = openSecrets(ctx_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Path(), ctx_.SecretsPath);
  EXPECT_EQ(s->WorkFactor, 10);
  EXPECT_EQ(ring->gets, 0);  // nothing read before first use
  EXPECT_EQ(*s->Get("pw_a"), "one");
  EXPECT_EQ(ring->gets, 1);
  EXPECT_TRUE(asked_.empty());
}

TEST(KeyringPassphraseTest, FallsBackUnlessTheKeyringAnswers) {
  struct Case {
    const char* name;
    bool has_backend;
    std::optional<std::string> stored;
    bool broken;
    bool confirm;
    // The fallback returns its confirm flag as 0 or 1, so "fallback:1" also proves that the flag
    // was passed on.
    std::string want;
  };
  const Case cases[] = {
      {"stored", true, "ring", false, false, "ring"},
      {"confirming skips the keyring", true, "ring", false, true, "fallback:1"},
      {"no backend", false, std::nullopt, false, false, "fallback:0"},
      {"nothing stored", true, std::nullopt, false, false, "fallback:0"},
      {"empty value", true, "", false, false, "fallback:0"},
      {"keyring error", true, "ring", true, false, "fallback:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null for the case without a backend, which keyringPassphrase must accept.
    std::shared_ptr<FakeKeyring> ring;
    if (c.has_backend) {
      ring = std::make_shared<FakeKeyring>();
      ring->stored = c.stored;
      // The broken case also holds a value, so an error has to lead to the fallback even then.
      ring->broken = c.broken;
    }
    PassphraseFunc fn = keyringPassphrase(ring, [](bool confirm) {
      return base::Result<std::string>(fmt::format("fallback:{}", confirm ? 1 : 0));
    });
    auto got = fn(c.confirm);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadPasswordTest, UsesTheContextsAsker) {
  Context ctx;
  std::string seen;
  // Records the prompt to show that it arrives unaltered; having a callback also keeps the test
  // off the terminal.
  ctx.AskPassword = [&](const std::string& prompt) -> base::Result<std::string> {
    seen = prompt;
    return std::string("pw");
  };
  auto got = readPassword(ctx, "Password for root@web");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "pw");
  EXPECT_EQ(seen, "Password for root@web");
}

}  // namespace
}  // namespace cv::cli
