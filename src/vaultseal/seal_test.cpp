#include "vaultseal/seal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "base/file.h"
#include "store/store.h"
#include "tests/support/process.h"

namespace cv::vaultseal {
namespace {

using testsupport::TempDir;

class SealTest : public ::testing::Test {
 protected:
  // The key file, written before the conversion (as older builds did).
  void makeKey() {
    auto k = atrest::Create(store::KeyPath(vault_), "pw", {8192, 1, 1, crypto::Bytes(16, 1)});
    ASSERT_TRUE(k.ok()) << k.error().message();
    key_ = std::make_shared<atrest::Key>(std::move(k).value());
  }
  // A key whose key file Encrypt writes, as the encrypt command makes it.
  void generateKey() {
    auto k = atrest::Generate(store::KeyPath(vault_), "pw", {8192, 1, 1, crypto::Bytes(16, 1)});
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
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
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
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.lock", "vault.yaml"}));
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), original);
  struct stat st {};
  ASSERT_EQ(stat(vault_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SealTest, EncryptWithoutPlaintextMakesAnEmptySealedVault) {
  makeKey();
  ASSERT_TRUE(Encrypt(vault_, key_).ok());
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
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
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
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

// What a cut-short conversion leaves is taken over, never what belongs to a working vault.
TEST_F(SealTest, LeftoversAreReplacedButNothingElse) {
  // A sealed file without a key file (an encrypt cut short before its key file) is replaced.
  writePlainVault();
  std::ofstream(dir_.Join("vault.enc")) << "earlier sealed";
  const std::string plain = testsupport::ReadOrMissing(vault_);
  generateKey();
  ASSERT_TRUE(Encrypt(vault_, key_).ok());
  auto sealed = openSealed();
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed->Vault().Hosts.size(), 1u);

  // Another key's key file is never replaced.
  auto other = atrest::Generate(store::KeyPath(vault_), "pw", {8192, 1, 1, crypto::Bytes(16, 2)});
  ASSERT_FALSE(other.ok());  // Generate itself refuses an existing key file
  ASSERT_EQ(::rename(store::KeyPath(vault_).c_str(), dir_.Join("saved.key").c_str()), 0);
  other = atrest::Generate(store::KeyPath(vault_), "pw", {8192, 1, 1, crypto::Bytes(16, 2)});
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(::rename(dir_.Join("saved.key").c_str(), store::KeyPath(vault_).c_str()), 0);
  const std::string keyfile = testsupport::ReadOrMissing(store::KeyPath(vault_));
  base::Status st = Encrypt(vault_, std::make_shared<atrest::Key>(std::move(other).value()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), store::KeyPath(vault_) + " already exists");
  EXPECT_EQ(testsupport::ReadOrMissing(store::KeyPath(vault_)), keyfile);

  // A plaintext file beside the key file is not the vault: decrypt replaces it.
  std::ofstream(vault_) << "version: 1\n";
  ASSERT_TRUE(Decrypt(vault_, key_).ok());
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), plain);
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.lock", "vault.yaml"}));
}

// A conversion stopped after any of its steps (the process ends there, as under kill -9) leaves
// files that load the whole vault, and running the same conversion again finishes it.
TEST_F(SealTest, InterruptedConversionsNeverStrandTheVault) {
  auto hosts = [&]() -> std::vector<std::string> {
    base::Result<store::Store> s = store::Load(vault_);
    if (!s.ok() && base::Is(s.error(), store::ErrEncrypted)) {
      auto key = atrest::Open(store::KeyPath(vault_), "pw");
      EXPECT_TRUE(key.ok()) << key.error().message();
      if (!key.ok()) return {};
      s = openSealed(std::make_shared<atrest::Key>(std::move(key).value()));
    }
    EXPECT_TRUE(s.ok()) << s.error().message();
    std::vector<std::string> ids;
    if (s.ok()) {
      for (const auto& h : s->Vault().Hosts) ids.push_back(h.ID);
    }
    return ids;
  };
  // Runs `convert` in a child that ends right after `stop`; false when the step never came.
  auto interrupted = [&](const std::function<base::Status(const StepHook&)>& convert,
                         const std::string& stop) {
    pid_t pid = ::fork();
    if (pid == 0) {
      base::Status st = convert([&](std::string_view step) {
        if (step == stop) ::_exit(0);
      });
      ::_exit(st.ok() ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::vector<std::string> all = {"web"};
  const std::set<std::string> sealed_files = {"vault.enc", "vault.key", "vault.lock"};

  for (const char* stop : {"sealed", "verified", "keyfile", "plaintext removed"}) {
    SCOPED_TRACE(std::string("encrypt stopped after ") + stop);
    TempDir dir;
    vault_ = dir.Join("vault.yaml");
    writePlainVault();
    generateKey();
    ASSERT_TRUE(interrupted([&](const StepHook& h) { return Encrypt(vault_, key_, h); }, stop));
    EXPECT_EQ(hosts(), all);
    if (store::IsEncrypted(vault_)) {
      // What `cv encrypt` does on a sealed vault with a plaintext file beside it: save sealed.
      auto s = openSealed();
      ASSERT_TRUE(s.ok()) << s.error().message();
      ASSERT_TRUE(s->Save().ok());
    } else {
      generateKey();
      ASSERT_TRUE(Encrypt(vault_, key_).ok());
    }
    EXPECT_EQ(testsupport::ListDir(dir.path()), sealed_files);
    EXPECT_EQ(hosts(), all);
  }

  for (const char* stop : {"plaintext written", "keyfile removed", "sealed removed"}) {
    SCOPED_TRACE(std::string("decrypt stopped after ") + stop);
    TempDir dir;
    vault_ = dir.Join("vault.yaml");
    writePlainVault();
    generateKey();
    ASSERT_TRUE(Encrypt(vault_, key_).ok());
    ASSERT_TRUE(interrupted([&](const StepHook& h) { return Decrypt(vault_, key_, h); }, stop));
    EXPECT_EQ(hosts(), all);
    if (store::IsEncrypted(vault_)) {
      ASSERT_TRUE(Decrypt(vault_, key_).ok());
    }
    // Plain now; a sealed file whose key file is gone may stay, unreadable, until the next
    // encrypt replaces it.
    std::set<std::string> files = testsupport::ListDir(dir.path());
    files.erase("vault.enc");
    EXPECT_EQ(files, (std::set<std::string>{"vault.lock", "vault.yaml"}));
    EXPECT_EQ(hosts(), all);
    generateKey();
    ASSERT_TRUE(Encrypt(vault_, key_).ok());
    EXPECT_EQ(hosts(), all);
  }
}

// The state older builds left when encrypt was killed: the key file beside the plaintext vault
// and no sealed file. It loads the whole vault; decrypt finishes by removing the key file.
TEST_F(SealTest, KeyFileWithoutSealedFileLoadsThePlaintext) {
  writePlainVault();
  makeKey();  // the key file first, as older builds made it
  const std::string plain = testsupport::ReadOrMissing(vault_);
  auto s = openSealed();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Vault().Hosts.size(), 1u);
  ASSERT_TRUE(Decrypt(vault_, key_).ok());
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), plain);
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.lock", "vault.yaml"}));
}

// A key unlocked before another run decrypted (or decrypted and encrypted anew) must not seal
// the vault again: nobody could open what it wrote.
TEST_F(SealTest, StaleKeyWritesNothing) {
  writePlainVault();
  generateKey();
  ASSERT_TRUE(Encrypt(vault_, key_).ok());
  auto s = openSealed();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(Decrypt(vault_, key_).ok());
  const std::string plain = testsupport::ReadOrMissing(vault_);
  base::Status st = s->Save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the key file " + store::KeyPath(vault_) +
                                      " was removed or replaced after the vault was unlocked; "
                                      "nothing was saved");
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.lock", "vault.yaml"}));
  EXPECT_EQ(Decrypt(vault_, key_).error().message(),
            store::KeyPath(vault_) + " was removed or replaced after the vault was unlocked");
  EXPECT_EQ(testsupport::ReadOrMissing(vault_), plain);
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
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));

  // Decrypt with no sealed file.
  ASSERT_EQ(unlink(dir_.Join("vault.enc").c_str()), 0);
  st = Decrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), base::ErrNotExist));
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.key", "vault.lock"}));

  // Encrypt of an unreadable plaintext vault (a directory).
  ASSERT_EQ(mkdir(vault_.c_str(), 0700), 0);
  st = Encrypt(vault_, key_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("read vault: ", 0), 0u) << st.error().message();
  EXPECT_EQ(testsupport::ListDir(dir_.path()), (std::set<std::string>{"vault.key", "vault.lock", "vault.yaml"}));
}

}  // namespace
}  // namespace cv::vaultseal
