// The passphrase command with a keyring present. The cv binary of this build has none, so these
// paths are reachable only with a backend supplied through the context.
#include "cli/passphrase.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "cli/cli.h"
#include "keyring/keyring.h"
#include "secret/secret.h"
#include "tests/support/process.h"

namespace cv::cli {
namespace {

// Stands in for the system keyring, with its whole state open to the tests. An empty `stored`
// means nothing is remembered, and `broken` makes Get, Set and Delete fail before they look at or
// change `stored`.
class FakeKeyring : public keyring::Backend {
 public:
  std::optional<std::string> stored;
  bool broken = false;
  base::Result<std::string> Get() override {
    if (broken) return base::Errorf("keyring locked");
    // Absence has its own error value, distinct from the "keyring locked" text, so the command can
    // treat a missing passphrase as a normal state and still report a real failure.
    if (!stored) return keyring::ErrNotInKeyring;
    return *stored;
  }
  base::Status Set(std::string_view p) override {
    if (broken) return base::Errorf("keyring locked");
    stored = std::string(p);
    return base::Ok();
  }
  base::Status Delete() override {
    if (broken) return base::Errorf("keyring locked");
    if (!stored) return keyring::ErrNotInKeyring;
    stored.reset();
    return base::Ok();
  }
  std::string Name() const override { return "Fake Keyring"; }
};

// Runs the command in-process through cli::Run. SetUp points the context at string streams, a
// temporary store path, the fake keyring and a scripted prompt, so a test changes `typed_` or
// `ring_` and then reads the output, the exit code and `asked_`.
class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerPassphraseCommand(table_);
    ctx_.Stdout = &out_;
    ctx_.Stderr = &err_;
    ctx_.SecretsPath = dir_.Join("secrets.age");
    ctx_.SecretWorkFactor = 10;
    ctx_.Keyring = ring_;
    // Each call is recorded with its confirm flag, so a test can check both how often the user was
    // asked and whether a repeat entry was requested.
    ctx_.Passphrase = [this](bool confirm) -> base::Result<std::string> {
      asked_.push_back(confirm);
      return typed_;
    };
  }
  // Both streams are emptied first, so an expectation sees the text of the latest run only.
  int run(const std::string& action) {
    out_.str("");
    err_.str("");
    return cli::Run(ctx_, table_, {"passphrase", action});
  }
  // The references of the secret store file, read with `pass`.
  base::Result<std::vector<std::string>> refs(const std::string& pass) {
    // Opens the file with a prompt that answers `pass`, independent of `typed_` and without adding
    // to `asked_`.
    secret::Store s(ctx_.SecretsPath, [pass](bool) { return base::Result<std::string>(pass); });
    return s.Refs();
  }

  testsupport::TempDir dir_;
  std::ostringstream out_, err_;
  std::shared_ptr<FakeKeyring> ring_ = std::make_shared<FakeKeyring>();
  Commands table_;
  Context ctx_;
  std::string typed_ = "master passphrase";
  std::vector<bool> asked_;
};

TEST_F(PassphraseTest, StatusAndForget) {
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(out_.str(),
            "Fake Keyring available; passphrase not stored. Run: cv passphrase remember\n");
  // Forgetting what is not there is no error.
  EXPECT_EQ(run("forget"), 0);
  EXPECT_EQ(out_.str(), "Forgotten. The passphrase will be prompted for again.\n");

  // Written straight into the fake, so status and forget are tested without relying on remember.
  ring_->stored = "kept";
  EXPECT_EQ(run("status"), 0);
  EXPECT_EQ(out_.str(), "Passphrase is stored in Fake Keyring.\n");
  EXPECT_EQ(run("forget"), 0);
  EXPECT_FALSE(ring_->stored.has_value());

  ring_->broken = true;
  EXPECT_EQ(run("status"), 1);
  EXPECT_EQ(err_.str(), "cv passphrase: keyring locked\n");
  EXPECT_EQ(run("forget"), 1);
  EXPECT_EQ(err_.str(), "cv passphrase: keyring locked\n");
  // Covers all six runs above: neither status nor forget may prompt, even when the keyring fails.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(PassphraseTest, RememberCreatesAnEmptyStoreWithANewPassphrase) {
  EXPECT_EQ(run("remember"), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Stored in Fake Keyring. You will not be asked again on this machine.\n");
  // With no store file yet the passphrase is new, so one prompt with confirm set is expected.
  EXPECT_EQ(asked_, std::vector<bool>{true});
  EXPECT_EQ(ring_->stored, typed_);
  auto names = refs(typed_);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_TRUE(names->empty());
}

TEST_F(PassphraseTest, RememberProvesThePassphraseAgainstAnExistingStore) {
  {
    secret::Store s(ctx_.SecretsPath, [](bool) { return base::Result<std::string>("right one"); });
    s.WorkFactor = 10;
    ASSERT_TRUE(s.Set("pw_x", "v").ok());
    ASSERT_TRUE(s.Save().ok());
  }
  // The raw bytes are kept because comparing decrypted contents would not reveal a rewrite of the
  // file.
  auto before = base::ReadFile(ctx_.SecretsPath);
  ASSERT_TRUE(before.ok());

  typed_ = "wrong one";
  EXPECT_EQ(run("remember"), 1);
  EXPECT_EQ(err_.str(),
            "cv passphrase: cannot decrypt secrets: wrong passphrase, or the file is damaged\n");
  // A passphrase that fails the proof must not reach the keyring.
  EXPECT_FALSE(ring_->stored.has_value());

  typed_ = "right one";
  EXPECT_EQ(run("remember"), 0) << err_.str();
  // One prompt for each of the two runs, both without confirm, because the store already exists.
  EXPECT_EQ(asked_, (std::vector<bool>{false, false}));
  EXPECT_EQ(ring_->stored, "right one");
  // Proving the passphrase only reads the file.
  EXPECT_EQ(*base::ReadFile(ctx_.SecretsPath), *before);

  // A keyring that cannot store fails the command after the proof.
  ring_->stored.reset();
  // `typed_` is still the right passphrase, so the error checked below can come only from the
  // keyring.
  ring_->broken = true;
  EXPECT_EQ(run("remember"), 1);
  EXPECT_EQ(err_.str(), "cv passphrase: keyring locked\n");
}

}  // namespace
}  // namespace cv::cli
