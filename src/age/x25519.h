#pragma once
// The X25519 recipient type and its text forms: recipients "age1..." (lower case) and
// identities "AGE-SECRET-KEY-1..." (upper case), both Bech32.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "age/recipient.h"
#include "crypto/secret_bytes.h"
#include "crypto/x25519.h"

namespace cv::age {

class X25519Recipient final : public Recipient {
 public:
  explicit X25519Recipient(const crypto::X25519Point& public_key) : public_key_(public_key) {}
  /// Parses "age1..."; fails with "malformed recipient %q: <reason>".
  [[nodiscard]] static base::Result<X25519Recipient> Parse(std::string_view text);

  [[nodiscard]] std::string String() const;
  [[nodiscard]] const crypto::X25519Point& PublicKey() const { return public_key_; }
  [[nodiscard]] base::Result<Stanza> Wrap(const crypto::SecretBytes& file_key) const override;

 private:
  crypto::X25519Point public_key_;
};

class X25519Identity final : public Identity {
 public:
  /// A new identity from the random source.
  [[nodiscard]] static base::Result<X25519Identity> Generate();
  /// Parses "AGE-SECRET-KEY-1..."; fails with "malformed secret key: <reason>" (the text is a
  /// secret and never appears in the message).
  [[nodiscard]] static base::Result<X25519Identity> Parse(std::string_view text);

  [[nodiscard]] X25519Identity Clone() const { return {scalar_.Clone(), public_key_}; }
  /// The secret text form.
  [[nodiscard]] std::string String() const;
  [[nodiscard]] X25519Recipient ToRecipient() const { return X25519Recipient(public_key_); }
  [[nodiscard]] base::Result<std::optional<crypto::SecretBytes>> Unwrap(
      const Stanza& stanza) const override;

 private:
  X25519Identity(crypto::SecretBytes scalar, const crypto::X25519Point& public_key)
      : scalar_(std::move(scalar)), public_key_(public_key) {}
  crypto::SecretBytes scalar_;
  crypto::X25519Point public_key_;
};

/// The identities of an identity file as age-keygen writes it: one per line, with blank lines
/// and "#" comment lines ignored. Fails on any other line, naming its number.
[[nodiscard]] base::Result<std::vector<X25519Identity>> ParseIdentityFile(std::string_view text);

/// Checks an "X25519" stanza's shape (one 32-byte share, a 32-byte body); errors Is(ErrHeader).
[[nodiscard]] base::Status CheckX25519Stanza(const Stanza& s);

}  // namespace cv::age
