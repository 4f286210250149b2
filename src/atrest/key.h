#pragma once
// The vault's data key and the files sealed with it.
//
// Envelope encryption: a random 32-byte data key seals files with XChaCha20-Poly1305; the key
// file keeps the data key wrapped under a key derived from the master passphrase with Argon2id.
// Every sealed file binds its role name ("vault") into the associated data, so bytes sealed for
// one role never open as another.

#include <string>
#include <string_view>

#include "atrest/params.h"
#include "base/result.h"
#include "crypto/bytes.h"
#include "crypto/secret_bytes.h"

namespace cv::atrest {

extern const base::Error ErrWrongPassphrase;  // "wrong passphrase"
extern const base::Error ErrNoKeyfile;        // "no keyfile"

/// Names the sealing scheme and its format version 1 in every associated data; 18 bytes.
inline constexpr std::string_view kLabel = "corvane.atrest.v1/";
static_assert(kLabel.size() == 18);

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;

/// An unlocked key file. The data key stays in memory (wiped on destruction) for the run.
/// Move-only; share it through a pointer.
class Key {
 public:
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;

  /// Nonce, ciphertext and tag of `plaintext` under `name`.
  [[nodiscard]] base::Result<crypto::Bytes> Seal(std::string_view name,
                                                 crypto::ByteView plaintext) const;
  /// The plaintext of `sealed` under `name`.
  [[nodiscard]] base::Result<crypto::SecretBytes> Open(std::string_view name,
                                                       crypto::ByteView sealed) const;
  /// Seal, then replace `path` atomically (writeFileAtomic).
  [[nodiscard]] base::Status SealToFile(const std::string& path, std::string_view name,
                                        crypto::ByteView plaintext) const;
  /// Reads `path` and opens it under `name`. Read errors come back unchanged, so a missing file
  /// still Is(base::ErrNotExist).
  [[nodiscard]] base::Result<crypto::SecretBytes> OpenFile(const std::string& path,
                                                           std::string_view name) const;

  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] const keyfile& Keyfile() const { return kf_; }

  /// Writes the key file of a Generate()d key to Path(): whole or not at all, and never over an
  /// existing file ("%s already exists").
  [[nodiscard]] base::Status WriteKeyfile() const;
  /// Whether the file at Path() is still this key's key file. False when it was removed, or
  /// replaced by another key's (a decrypt, or a decrypt and a new encrypt, by another run since
  /// this one unlocked it): what is sealed with this key then could never be opened again.
  [[nodiscard]] bool KeyfileIsCurrent() const;

 private:
  friend base::Result<Key> Generate(const std::string&, std::string_view, const Params&);
  friend base::Result<Key> Open(const std::string&, std::string_view);
  Key(crypto::SecretBytes dek, std::string path, keyfile kf)
      : dek_(std::move(dek)), path_(std::move(path)), kf_(std::move(kf)) {}

  crypto::SecretBytes dek_;
  std::string path_;
  keyfile kf_;
};

/// Whether something exists at `path`.
[[nodiscard]] bool Exists(const std::string& path);

/// A new data key wrapped under `passphrase` for a key file at `path`, not written yet (see
/// Key::WriteKeyfile): whoever seals files with it decides when the key file appears. Refuses an
/// empty passphrase, parameters outside the bounds and an existing file (left as it was).
[[nodiscard]] base::Result<Key> Generate(const std::string& path, std::string_view passphrase,
                                         const Params& params);

/// Generate, then WriteKeyfile.
[[nodiscard]] base::Result<Key> Create(const std::string& path, std::string_view passphrase,
                                       const Params& params);

/// Unlocks the key file at `path`. A missing file is ErrNoKeyfile; a wrong passphrase and a
/// damaged wrapped key are both ErrWrongPassphrase. Writes nothing.
[[nodiscard]] base::Result<Key> Open(const std::string& path, std::string_view passphrase);

/// Replaces `path` with `data` through base::WriteFileAtomic (a temporary named by
/// base::TempPatternFor, unique to the writer, mode 0600, flushed, renamed over `path`, the
/// directory flushed); the directory is created (0700) if missing. The temporary is gone after
/// any failure.
[[nodiscard]] base::Status writeFileAtomic(const std::string& path, crypto::ByteView data);

}  // namespace cv::atrest
