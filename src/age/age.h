#pragma once
// age v1 file encryption (https://age-encryption.org/v1) with X25519 and scrypt recipients.
//
// Whole-buffer helpers for small files (the secret store, snapshots) and streaming helpers for
// files of any size. For finer control use Encryptor and Decryptor (age/stream.h) directly.
//
//   auto id = X25519Identity::Generate();
//   Bytes file = CV_TRY(Encrypt(plaintext, {&recipient}));
//   SecretBytes back = CV_TRY(Decrypt(file, {&*id}));
//
// Decryption errors fall into four classes, tested with base::Is: ErrHeader (malformed file),
// ErrNoMatch (wrong key or passphrase), ErrHeaderMac and ErrPayload (damaged file).

#include <string_view>
#include <vector>

#include "age/errors.h"
#include "age/header.h"
#include "age/io.h"
#include "age/recipient.h"
#include "age/scrypt.h"
#include "age/stream.h"
#include "age/x25519.h"
#include "base/result.h"
#include "crypto/secret_bytes.h"

namespace cv::age {

/// The whole age file for `plaintext`.
[[nodiscard]] base::Result<Bytes> Encrypt(ByteView plaintext, const RecipientList& recipients);
/// The same, to a list of X25519 recipients (e.g. every device of an account).
[[nodiscard]] base::Result<Bytes> Encrypt(ByteView plaintext,
                                          const std::vector<X25519Recipient>& recipients);
/// The whole plaintext of an age file, in memory that is wiped when released.
[[nodiscard]] base::Result<crypto::SecretBytes> Decrypt(ByteView file,
                                                        const IdentityList& identities);

/// An age file with a single scrypt stanza; `work_factor` is log2(N), 1..30.
[[nodiscard]] base::Result<Bytes> EncryptWithPassphrase(
    ByteView plaintext, std::string_view passphrase, int work_factor = kDefaultScryptWorkFactor);
/// Decrypts a passphrase-encrypted file; a work factor above `max_work_factor` is refused
/// (ErrHeader) before any key derivation, a wrong passphrase is ErrNoMatch.
[[nodiscard]] base::Result<crypto::SecretBytes> DecryptWithPassphrase(
    ByteView file, std::string_view passphrase, int max_work_factor = kMaxScryptWorkFactor);

/// Encrypts everything `in` yields into `out`.
[[nodiscard]] base::Status EncryptStream(Reader& in, const RecipientList& recipients,
                                         Writer& out);
/// Decrypts `in` into `out`, writing each chunk as soon as it authenticated; on a payload error
/// `out` has received exactly the chunks before the damaged one.
[[nodiscard]] base::Status DecryptStream(Reader& in, const IdentityList& identities, Writer& out);

}  // namespace cv::age
