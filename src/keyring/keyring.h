#pragma once
// An operating-system keyring that remembers the master passphrase. This build ships no backend:
// contexts carry a null Backend and every caller takes its "no keyring" branch.

#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::keyring {

extern const base::Error ErrNoKeyring;     // "no system keyring available"
extern const base::Error ErrNotInKeyring;  // "not in keyring"

/// One stored master passphrase. Implementations are used from the command's thread only.
class Backend {
 public:
  virtual ~Backend() = default;
  /// The stored passphrase; ErrNotInKeyring when none is stored.
  [[nodiscard]] virtual base::Result<std::string> Get() = 0;
  /// Stores or replaces the passphrase.
  [[nodiscard]] virtual base::Status Set(std::string_view passphrase) = 0;
  /// Removes the passphrase; ErrNotInKeyring when none is stored.
  [[nodiscard]] virtual base::Status Delete() = 0;
  /// The keyring's human-readable name, for messages.
  [[nodiscard]] virtual std::string Name() const = 0;
};

}  // namespace cv::keyring
