#pragma once
// Account keys of encrypted sync. The master password and the Secret Key (16 random bytes from
// the emergency kit) derive the key-encryption key (KEK); the KEK wraps the account identity and
// yields the auth key the server checks. The Recovery Code (32 random bytes) wraps a second copy
// of the identity. Nothing here keeps state or does I/O beyond the random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "age/x25519.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret_bytes.h"

namespace cv::sync::keys {

inline constexpr size_t kSecretKeySize = 16;
inline constexpr size_t kRecoveryCodeSize = 32;
/// KEK, auth key and recovery key.
inline constexpr size_t kKeySize = 32;

inline constexpr uint32_t kDefaultMemoryKiB = 262'144;
inline constexpr uint32_t kDefaultPasses = 3;
inline constexpr uint8_t kDefaultLanes = 4;
inline constexpr size_t kSaltSize = 16;
inline constexpr uint32_t kMinMemoryKiB = 8'192;

/// Every way Unwrap can fail, so that a wrong password, a wrong Secret Key and a damaged box
/// cannot be told apart.
extern const base::Error ErrUnwrap;  // "cannot unwrap identity: wrong password, secret key or recovery code"

/// Wiped when it goes away, like every copy of it.
struct SecretKey {
  std::array<uint8_t, kSecretKeySize> bytes{};
  ~SecretKey();
  /// "K1-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-X": 34 characters.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const SecretKey&, const SecretKey&) = default;
};

/// Wiped when it goes away, like every copy of it.
struct RecoveryCode {
  std::array<uint8_t, kRecoveryCodeSize> bytes{};
  ~RecoveryCode();
  /// The tag, "-", and 52 base32 characters in groups of five: 65 characters.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const RecoveryCode&, const RecoveryCode&) = default;
};

/// The key-encryption key: 32 bytes, wiped when released.
struct KEK {
  crypto::SecretBytes bytes;
};

/// Argon2id parameters of an account; JSON {"m":..,"t":..,"p":..,"salt":"<base64>"}.
struct KDFParams {
  uint32_t Memory = 0;  ///< KiB
  uint32_t Time = 0;    ///< passes
  uint8_t Threads = 0;  ///< lanes
  crypto::Bytes Salt;
  /// The JSON form, compact.
  [[nodiscard]] std::string Marshal() const;
  friend bool operator==(const KDFParams&, const KDFParams&) = default;
};
/// Reads the JSON form; unknown keys are ignored, wrong types and bad base64 fail.
[[nodiscard]] base::Result<KDFParams> ParseKDFParams(std::string_view json);

/// The account identity (not the vault's login identity): an age X25519 identity, whose
/// recipient the snapshots are encrypted to, and an Ed25519 key pair, whose public key (the
/// verify key) checks device enrolments.
struct Identity {
  age::X25519Identity Age;
  crypto::Ed25519KeyPair Sign;

  [[nodiscard]] Identity Clone() const { return {Age.Clone(), Sign.Clone()}; }
  [[nodiscard]] age::X25519Recipient Recipient() const { return Age.ToRecipient(); }
  [[nodiscard]] const crypto::Ed25519PublicKey& VerifyKey() const { return Sign.public_key; }
  /// identityJSON: {"v":1,"age":"AGE-SECRET-KEY-1...","sign":"<seed, base64>"}, written
  /// straight into memory that is wiped when released.
  [[nodiscard]] crypto::SecretBytes marshal() const;
};

/// One sealed copy of the serialised identity; JSON {"v":1,"nonce":"..","box":".."}.
struct Wrapped {
  int64_t V = 1;
  crypto::Bytes Nonce;  ///< 24 bytes
  crypto::Bytes Box;    ///< ciphertext and its 16-byte tag
  /// The JSON form, compact.
  [[nodiscard]] std::string Marshal() const;
  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};
[[nodiscard]] base::Result<Wrapped> ParseWrapped(std::string_view json);

/// What account creation produces.
struct Account {
  keys::SecretKey SecretKey;
  keys::RecoveryCode RecoveryCode;
  keys::Identity Identity;
  KDFParams Params;
  crypto::Bytes AuthKey;  ///< 32 bytes
  Wrapped WrappedByKEK;
  Wrapped WrappedByRecover;
};

/// 256 MiB, 3 passes, 4 lanes and a fresh 16-byte salt.
[[nodiscard]] base::Result<KDFParams> DefaultParams();
[[nodiscard]] base::Result<SecretKey> NewSecretKey();
[[nodiscard]] base::Result<RecoveryCode> NewRecoveryCode();

/// Reads a typed Secret Key: case, surrounding white space and the separators "-", " " and "_"
/// do not matter. Fails with "secret key is not in the expected format".
[[nodiscard]] base::Result<SecretKey> ParseSecretKey(std::string_view text);

/// Argon2id of the password XOR HKDF of the Secret Key, both salted with params.Salt. Fails with
/// "kdf params below the minimum" (checked first) or "empty password".
[[nodiscard]] base::Result<KEK> DeriveKEK(std::string_view password, const KDFParams& params,
                                          const SecretKey& secret_key);

/// The only password-derived value the server receives: 32 bytes.
[[nodiscard]] crypto::Bytes AuthKey(const KEK& kek);

/// A fresh identity from the random source.
[[nodiscard]] base::Result<Identity> NewIdentity();

[[nodiscard]] base::Result<Wrapped> Wrap(const Identity& identity, const KEK& kek);
[[nodiscard]] base::Result<Wrapped> WrapRecovery(const Identity& identity,
                                                 const RecoveryCode& code);
/// Opens a copy wrapped with the KEK. Every failure is ErrUnwrap.
[[nodiscard]] base::Result<Identity> Unwrap(const Wrapped& wrapped, const KEK& kek);

/// New Secret Key, Recovery Code and identity, the KEK from the password, both wrapped copies
/// and the auth key. The first failure is returned.
[[nodiscard]] base::Result<Account> Signup(std::string_view password, const KDFParams& params);

namespace internal {
/// The tag, "-", and the bytes in unpadded base32 cut into groups of five joined by "-".
[[nodiscard]] std::string display(std::string_view tag, crypto::ByteView bytes);
/// Reads a text form with `tag` holding `length` bytes; "wrong prefix" or "bad length". No
/// copy of the bytes or of their text is left behind.
[[nodiscard]] base::Result<crypto::SecretBytes> parse(std::string_view text,
                                                      std::string_view tag, size_t length);
[[nodiscard]] crypto::SecretBytes recoveryKey(const RecoveryCode& code);
/// XChaCha20-Poly1305 of `plaintext` under `key` with the wrapping label as associated data.
[[nodiscard]] base::Result<Wrapped> seal(crypto::ByteView plaintext, crypto::ByteView key);
/// Parses identityJSON (a flat object; strings without escapes, as marshal writes them) without
/// copying its secrets anywhere but into the identity; any failure is ErrUnwrap.
[[nodiscard]] base::Result<Identity> unmarshalIdentity(std::string_view json);
}  // namespace internal

}  // namespace cv::sync::keys
