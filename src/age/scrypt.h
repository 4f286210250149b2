#pragma once
// The scrypt (passphrase) recipient type. A file with a scrypt stanza has no other stanza.

#include <optional>
#include <string_view>

#include "age/recipient.h"
#include "crypto/secret_bytes.h"

namespace cv::age {

/// log2(N) written when the caller does not choose.
inline constexpr int kDefaultScryptWorkFactor = 18;
/// The highest log2(N) accepted when reading (2^22 needs 4 GiB).
inline constexpr int kMaxScryptWorkFactor = 22;

class ScryptRecipient final : public Recipient {
 public:
  /// Fails with "passphrase can't be empty", or for a work factor outside 1..30.
  [[nodiscard]] static base::Result<ScryptRecipient> New(
      std::string_view passphrase, int work_factor = kDefaultScryptWorkFactor);

  [[nodiscard]] base::Result<Stanza> Wrap(const crypto::SecretBytes& file_key) const override;
  [[nodiscard]] bool MustBeAlone() const override { return true; }

 private:
  ScryptRecipient(crypto::SecretBytes passphrase, int work_factor)
      : passphrase_(std::move(passphrase)), work_factor_(work_factor) {}
  crypto::SecretBytes passphrase_;
  int work_factor_;
};

class ScryptIdentity final : public Identity {
 public:
  /// An identity that refuses, as a header failure, files whose work factor exceeds
  /// `max_work_factor` (1..30), before running scrypt.
  [[nodiscard]] static base::Result<ScryptIdentity> New(
      std::string_view passphrase, int max_work_factor = kMaxScryptWorkFactor);

  [[nodiscard]] base::Result<std::optional<crypto::SecretBytes>> Unwrap(
      const Stanza& stanza) const override;

 private:
  ScryptIdentity(crypto::SecretBytes passphrase, int max_work_factor)
      : passphrase_(std::move(passphrase)), max_work_factor_(max_work_factor) {}
  crypto::SecretBytes passphrase_;
  int max_work_factor_;
};

/// Checks a "scrypt" stanza's shape (a 16-byte salt, a decimal work factor without sign or
/// leading zero, a 32-byte body); errors Is(ErrHeader). Returns the work factor.
[[nodiscard]] base::Result<int> CheckScryptStanza(const Stanza& s);

}  // namespace cv::age
