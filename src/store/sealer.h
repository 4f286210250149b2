#pragma once
// What the store needs of a vault's data key: opening and sealing a file under a name. The key
// itself (derivation, key file, sealed format) belongs to the at-rest module, which implements
// this interface; the store only decides when to use it.

#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::store {

class Sealer {
 public:
  virtual ~Sealer() = default;

  /// The plaintext sealed in `file` under `name`. A missing file fails with an error that
  /// Is(base::ErrNotExist).
  [[nodiscard]] virtual base::Result<std::string> Open(const std::string& file,
                                                       std::string_view name) const = 0;

  /// Seals `data` under `name` and replaces `file` atomically.
  [[nodiscard]] virtual base::Status Seal(const std::string& file, std::string_view name,
                                          std::string_view data) const = 0;
};

}  // namespace cv::store
