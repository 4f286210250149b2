#pragma once
// The vault's two conversions between plaintext and sealed form, and the data key as the store
// sees it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "atrest/key.h"
#include "base/result.h"
#include "store/sealer.h"

namespace cv::vaultseal {

/// The vault's sealed file is always sealed under this role name.
inline constexpr std::string_view kVaultName = "vault";

/// The data key behind the store's Sealer interface (LoadWith, Save). Seal refuses to write when
/// the key file on disk is no longer this key's (see atrest::Key::KeyfileIsCurrent).
class KeySealer : public store::Sealer {
 public:
  explicit KeySealer(std::shared_ptr<const atrest::Key> key) : key_(std::move(key)) {}
  [[nodiscard]] base::Result<std::string> Open(const std::string& file,
                                               std::string_view name) const override;
  [[nodiscard]] base::Status Seal(const std::string& file, std::string_view name,
                                  std::string_view data) const override;
  [[nodiscard]] const atrest::Key& key() const { return *key_; }

 private:
  std::shared_ptr<const atrest::Key> key_;
};

/// Called with a step's name right after the step is done; tests stop the program there to see
/// that every state a conversion can be interrupted in still loads the whole vault.
using StepHook = std::function<void(std::string_view step)>;

/// Turns the plaintext vault at `path` into a sealed one (EncPath(path)), holding the vault's
/// lock. The key comes from atrest::Generate and its key file is written here, at the moment the
/// vault becomes sealed: after the sealed file is complete, flushed and has read back equal to
/// the plaintext, and before the plaintext file is removed. (A key whose key file already exists
/// is used as it is.) A missing plaintext vault becomes an empty sealed vault. Temporaries of
/// killed saves (plaintext copies among them) are removed first. A sealed file without a key
/// file cannot be opened by anyone; it is what an encrypt cut short before its key file leaves,
/// and is replaced. Steps: "sealed", "verified", "keyfile", "plaintext removed".
[[nodiscard]] base::Status Encrypt(const std::string& path,
                                   const std::shared_ptr<const atrest::Key>& key,
                                   const StepHook& step = {});

/// Turns the sealed vault back into a plaintext file (0600) at `path`, holding the vault's lock:
/// writes and flushes the plaintext file, then removes the key file (the moment the vault
/// becomes plain), then the sealed file. A plaintext file found beside the key file is what a
/// cut-short conversion left (loading never reads it while the key file exists) and is replaced;
/// when the sealed file is missing, that plaintext file is the vault and is kept. Fails without
/// touching anything when `key` is not the key file's key any more. Steps: "plaintext written",
/// "keyfile removed", "sealed removed".
[[nodiscard]] base::Status Decrypt(const std::string& path,
                                   const std::shared_ptr<const atrest::Key>& key,
                                   const StepHook& step = {});

}  // namespace cv::vaultseal
