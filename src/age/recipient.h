#pragma once
// The two sides of a recipient type: a Recipient wraps a file key into a stanza; an Identity
// unwraps stanzas of its type back into the file key.

#include <optional>

#include "age/header.h"
#include "base/result.h"
#include "crypto/secret_bytes.h"

namespace cv::age {

inline constexpr size_t kFileKeySize = 16;

class Recipient {
 public:
  virtual ~Recipient() = default;
  /// A stanza that carries `file_key` to this recipient.
  [[nodiscard]] virtual base::Result<Stanza> Wrap(const crypto::SecretBytes& file_key) const = 0;
  /// True when the stanza must be the only one in a header (scrypt: otherwise anyone holding
  /// another recipient's key could swap the passphrase-protected content).
  [[nodiscard]] virtual bool MustBeAlone() const { return false; }
};

class Identity {
 public:
  virtual ~Identity() = default;
  /// The file key when `stanza` is addressed to this identity; nullopt when it is not (another
  /// type, another key, a wrong passphrase). Errors (always Is(ErrHeader)) mean the stanza must
  /// abort decryption.
  [[nodiscard]] virtual base::Result<std::optional<crypto::SecretBytes>> Unwrap(
      const Stanza& stanza) const = 0;
};

}  // namespace cv::age
