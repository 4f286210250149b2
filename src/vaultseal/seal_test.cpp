#include "vaultseal/seal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/file.h"
#include "store/store.h"
#include "tests/support/process.h"

namespace cv::vaultseal {
namespace {

using testsupport::TempDir;

class SealTest : public ::testing::Test {
 protected:
  // The key file, made as the encrypt command does: after the plaintext vault exists.
  void makeKey() {
    auto k = atrest::Create(store::KeyPath(vault_), "pw", {8192, 1, 1, crypto::Bytes(16, 1)});
    ASSERT_TRUE(k.ok()) << k.error().message();
    key_ = std::make_shared<atrest::Key>(std::move(k).value());
  }
  // A plaintext vault with one host, written by the store.
  void writePlainVault() {
    auto s = store::Load(vault_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    model::Host h;
    h.ID = "web";
    h.Address = "10.0.0.1";
    ASSERT_TRUE(s->AddHost(h).ok());
    ASSERT_TRUE(s->Save().ok());
  }
  base::Result<store::Store> openSealed(std::shared_ptr<const atrest::Key> key = nullptr) {
    return store::LoadWith(vault_, std::make_shared<KeySealer>(key ? key : key_));
  }

  TempDir dir_;
  std::string vault_ = dir_.Join("vault.yaml");
  std::shared_ptr<const atrest::Key> key_;
};

TEST_F(SealTest, EncryptThenDecryptRoundTrip) {
  writePlainVault();
  makeKey();
  const std::string original = testsupport::ReadOrMissing(vault_);
  ASSERT_TRUE(Encrypt(vault_, key_).ok());
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key"}));
  EXPECT_EQ(testsupport::ReadOrMissing(dir_.Join("vault.enc")).find("10.0.0.1"), std::string::npos);

  // Sealed now: without the key the store refuses, with it the host is there.
  auto plain = store::Load(vault_);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(base::Is(plain.error(), store::ErrEncrypted));
  auto sealed = openSealed();
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  ASSERT_EQ(sealed->Vault().Hosts.size(), 1u);
  EXPECT_EQ(sealed->Vault().Hosts[0].Address, "10.0.0.1");

  ASSERT_TRUE(Decrypt(vault_, key_).ok());
  EXPECT_EQ(testsupport::ListDir(dir_.path()), std::set<std::string>{"vault.yaml"});
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), original);
  struct stat st {};
  ASSERT_EQ(stat(vault_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SealTest, EncryptWithoutPlaintextMakesAnEmptySealedVault) {
  makeKey();
  ASSERT_TRUE(Encrypt(vault_, key_).ok());
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key"}));
  auto sealed = openSealed();
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed->Vault().Version, 1);
  EXPECT_TRUE(sealed->Vault().Hosts.empty());
}

TEST_F(SealTest, SavingASealedStoreNeverWritesPlaintext) {
  writePlainVault();
  makeKey();
  ASSERT_TRUE(Encrypt(vault_, key_).ok());
  auto s = openSealed();
  ASSERT_TRUE(s.ok());
  model::Host h;
  h.ID = "db";
  h.Address = "10.0.0.2";
  ASSERT_TRUE(s->AddHost(h).ok());
  ASSERT_TRUE(s->Save().ok());
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key"}));
  auto again = openSealed();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Vault().Hosts.size(), 2u);

  // Another key file's data key cannot read it.
  auto other = atrest::Create(dir_.Join("other.key"), "pw", {8192, 1, 1, crypto::Bytes(16, 2)});
  ASSERT_TRUE(other.ok());
  auto foreign = openSealed(std::make_shared<atrest::Key>(std::move(other).value()));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(),
            "read vault: encrypted file does not open: it is corrupt, or belongs to another vault");
}

TEST_F(SealTest, ConversionsNeverOverwrite) {
  // Encrypt when the sealed file exists.
  writePlainVault();
  makeKey();
  std::ofstream(dir_.Join("vault.enc")) << "earlier sealed";
  const std::string plain = testsupport::ReadOrMissing(vault_);
  base::Status st = Encrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), dir_.Join("vault.enc") + " already exists");
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), plain);
  EXPECT_EQ(testsupport::ReadOrMissing(dir_.Join("vault.enc")), "earlier sealed");

  // Decrypt when the plaintext file exists.
  st = Decrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), vault_ + " already exists");
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), plain);
  EXPECT_EQ(testsupport::ReadOrMissing(dir_.Join("vault.enc")), "earlier sealed");
  EXPECT_EQ(testsupport::ListDir(dir_.path()),
            (std::set<std::string>{"vault.enc", "vault.key", "vault.yaml"}));
}

TEST_F(SealTest, FailuresLeaveFilesAlone) {
  makeKey();
  EXPECT_EQ(Encrypt(vault_, nullptr).error().message(), "no key");
  EXPECT_EQ(Decrypt(vault_, nullptr).error().message(), "no key");

  // Decrypt of a damaged sealed file: the open error, unchanged, and nothing removed.
  std::ofstream(dir_.Join("vault.enc")) << std::string(30, 'x');
  base::Status st = Decrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "encrypted file does not open: it is corrupt, or belongs to another vault");
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key"}));

  // Decrypt with no sealed file.
  ASSERT_EQ(unlink(dir_.Join("vault.enc").c_str()), 0);
  st = Decrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist));
  EXPECT_EQ(testsupport::ListDir(dir_.path()), std::set<std::string>{"vault.key"});

  // Encrypt of an unreadable plaintext vault (a directory).
  ASSERT_EQ(mkdir(vault_.c_str(), 0700), 0);
  st = Encrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("read vault: ", 0), 0u) << st.error().message();
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.key", "vault.yaml"}));
}

}  // namespace
}  // namespace cv::vaultseal
