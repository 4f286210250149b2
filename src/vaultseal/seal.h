#pragma once
// The vault's two conversions between plaintext and sealed form, and the data key as the store
// sees it.

#include <memory>
#include <string>

#include "atrest/key.h"
#include "base/result.h"
#include "store/sealer.h"

namespace cv::vaultseal {

/// The vault's sealed file is always sealed under this role name.
inline constexpr std::string_view kVaultName = "vault";

/// The data key behind the store's Sealer interface (LoadWith, Save).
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

/// Turns the plaintext vault at `path` into a sealed one (EncPath(path)); the key file must
/// already exist. A missing plaintext vault becomes an empty sealed vault. The plaintext file is
/// removed only after the sealed file has been read back and matched it byte for byte.
[[nodiscard]] base::Status Encrypt(const std::string& path,
                                   const std::shared_ptr<const atrest::Key>& key);

/// Turns the sealed vault back into a plaintext file (0600) at `path` and removes the sealed
/// file and the key file. Neither conversion overwrites an existing target.
[[nodiscard]] base::Status Decrypt(const std::string& path,
                                   const std::shared_ptr<const atrest::Key>& key);

}  // namespace cv::vaultseal
