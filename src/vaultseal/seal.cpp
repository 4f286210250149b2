#include "vaultseal/seal.h"

#include "base/file.h"
#include "base/file_lock.h"
#include "store/store.h"

namespace cv::vaultseal {

base::Result<std::string> KeySealer::Open(const std::string& file, std::string_view name) const {
  crypto::SecretBytes plain = CV_TRY(key_->OpenFile(file, name));
  return std::string(plain.str());
}

base::Status KeySealer::Seal(const std::string& file, std::string_view name,
                             std::string_view data) const {
  // Sealing with a data key whose key file is gone, or was replaced by another run's decrypt and
  // encrypt, would make the vault unreadable for good.
  if (!key_->KeyfileIsCurrent()) {
    return base::Errorf(
        "the key file {} was removed or replaced after the vault was unlocked; nothing was saved",
        key_->Path());
  }
  return key_->SealToFile(file, name, crypto::AsBytes(data));
}

namespace {

void done(const StepHook& step, std::string_view name) {
  if (step) step(name);
}

// The sealed file now holds exactly `plain`, or it is removed again.
base::Status sealAndVerify(const atrest::Key& key, const std::string& enc, std::string_view plain,
                           const StepHook& step) {
  if (auto st = key.SealToFile(enc, kVaultName, crypto::AsBytes(plain)); !st.ok()) {
    return base::Wrap(st.error(), "write sealed vault: {}", st.error());
  }
  done(step, "sealed");
  auto back = key.OpenFile(enc, kVaultName);
  if (!back.ok()) {
    (void)base::RemoveFileDurably(enc);
    return base::Wrap(back.error(), "sealed vault did not read back: {}", back.error());
  }
  if (back->str() != plain) {
    (void)base::RemoveFileDurably(enc);
    return base::Errorf("sealed vault did not match the original; nothing was changed");
  }
  done(step, "verified");
  return base::Ok();
}

// The key file appears: from here on the vault is sealed.
base::Status commitKeyfile(const atrest::Key& key, const StepHook& step) {
  if (!key.KeyfileIsCurrent()) CV_TRY(key.WriteKeyfile());
  done(step, "keyfile");
  return base::Ok();
}

}  // namespace

base::Status Encrypt(const std::string& path, const std::shared_ptr<const atrest::Key>& key,
                     const StepHook& step) {
  if (key == nullptr) return base::Errorf("no key");
  base::FileLock lock = CV_TRY(store::LockVault(path));
  const std::string enc = store::EncPath(path);
  // Only an earlier key file of this very key may be there (a caller that made it first).
  if (base::Exists(key->Path()) && !key->KeyfileIsCurrent()) {
    return base::Errorf("{} already exists", key->Path());
  }
  // A killed save may have left plaintext copies of the vault; none may outlive the sealing.
  store::RemoveStaleTemps(path);

  auto plain = base::ReadFile(path);
  if (!plain.ok()) {
    if (!base::Is(plain.error(), base::ErrNotExist)) {
      return base::Wrap(plain.error(), "read vault: {}", plain.error());
    }
    // Nothing to convert: an empty vault, sealed from its first byte. Until the sealed file is
    // written the key file alone reads as that same empty vault.
    CV_TRY(commitKeyfile(*key, step));
    store::Store empty = CV_TRY(store::LoadWith(path, std::make_shared<KeySealer>(key)));
    return empty.Save();
  }

  CV_TRY(sealAndVerify(*key, enc, *plain, step));
  if (auto st = commitKeyfile(*key, step); !st.ok()) {
    (void)base::RemoveFileDurably(enc);
    return st;
  }
  if (auto st = base::RemoveFileDurably(path); !st.ok()) {
    return base::Wrap(st.error(),
                      "sealed vault written to {}, but the plaintext file could not be removed: {}",
                      enc, st.error());
  }
  done(step, "plaintext removed");
  return base::Ok();
}

base::Status Decrypt(const std::string& path, const std::shared_ptr<const atrest::Key>& key,
                     const StepHook& step) {
  if (key == nullptr) return base::Errorf("no key");
  base::FileLock lock = CV_TRY(store::LockVault(path));
  if (!key->KeyfileIsCurrent()) {
    return base::Errorf("{} was removed or replaced after the vault was unlocked", key->Path());
  }
  const std::string enc = store::EncPath(path);
  auto plain = key->OpenFile(enc, kVaultName);
  if (plain.ok()) {
    CV_TRY(base::WriteFileAtomic(path, plain->str(), store::kVaultTempPattern, 0600));
  } else if (!base::Is(plain.error(), base::ErrNotExist) || !base::Exists(path)) {
    return std::move(plain).error();
  }
  done(step, "plaintext written");
  CV_TRY(base::RemoveFileDurably(key->Path()));
  done(step, "keyfile removed");
  CV_TRY(base::RemoveFileDurably(enc));
  done(step, "sealed removed");
  return base::Ok();
}

}  // namespace cv::vaultseal
