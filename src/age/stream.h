#pragma once
// Encryptor and Decryptor: an age v1 file as a stream. The payload is STREAM-encrypted in 64 KiB
// chunks, so memory use does not grow with the file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "age/header.h"
#include "age/io.h"
#include "age/recipient.h"
#include "base/result.h"
#include "crypto/aead.h"
#include "crypto/secret_bytes.h"

namespace cv::age {

inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kSealedChunkSize = kChunkSize + crypto::kAeadTagSize;
inline constexpr size_t kPayloadNonceSize = 16;

using RecipientList = std::vector<const Recipient*>;
using IdentityList = std::vector<const Identity*>;

/// The chunk counter and final flag that make up each chunk's AEAD nonce.
class ChunkNonce {
 public:
  [[nodiscard]] const std::array<uint8_t, crypto::kChaChaNonceSize>& Get(bool final);
  /// Moves to the next chunk; fails if the 88-bit counter would wrap.
  [[nodiscard]] base::Status Next();
  [[nodiscard]] bool First() const { return first_; }

 private:
  std::array<uint8_t, crypto::kChaChaNonceSize> n_{};
  bool first_ = true;
};

/// Writes an age file to `out`: the header at Open, then the payload as data arrives. Close
/// must be called to write the final chunk; a file that was not closed does not decrypt.
/// Not copyable; `out` must outlive the encryptor.
class Encryptor final : public Writer {
 public:
  /// Fails with "no recipients", or when a recipient that must be alone (scrypt) has company.
  [[nodiscard]] static base::Result<Encryptor> Open(Writer& out, const RecipientList& recipients);
  /// An encryptor that writes only the payload, for a known file key and payload nonce (to
  /// check the chunking against existing files).
  [[nodiscard]] static base::Result<Encryptor> OpenPayload(Writer& out,
                                                           const crypto::SecretBytes& file_key,
                                                           ByteView nonce);

  [[nodiscard]] base::Status Write(ByteView data) override;
  [[nodiscard]] base::Status Close();

 private:
  Encryptor(Writer& out, crypto::SecretBytes key);
  [[nodiscard]] base::Status flush(bool final);

  Writer* out_;
  crypto::SecretBytes key_;
  ChunkNonce nonce_;
  crypto::SecretBytes plain_;  // kChunkSize bytes, filled up to used_
  size_t used_ = 0;
  Bytes sealed_;
  bool closed_ = false;
};

/// Reads an age file from `in`. Open reads and checks the header (stanzas, file key, MAC); the
/// payload is then decrypted one chunk at a time, and a chunk's plaintext is handed out only
/// after it authenticated. On a payload error, every chunk before the bad one has been handed
/// out. `in` must outlive the decryptor.
class Decryptor final : public Reader {
 public:
  /// Errors Is(ErrHeader), Is(ErrNoMatch) or Is(ErrHeaderMac), or come from `in`.
  [[nodiscard]] static base::Result<Decryptor> Open(Reader& in, const IdentityList& identities);

  /// The next chunk of plaintext, empty at the end of the file. The view stays valid until the
  /// next call. Payload errors Is(ErrPayload) and repeat on later calls.
  [[nodiscard]] base::Result<ByteView> NextChunk();
  /// Reader view of the same plaintext.
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> out) override;

  /// The parsed header (for tests and diagnostics).
  [[nodiscard]] const Header& header() const { return header_; }

 private:
  Decryptor(BufferedReader in, Header header, crypto::SecretBytes key);
  [[nodiscard]] base::Result<ByteView> decryptChunk();
  [[nodiscard]] bool openChunk(size_t len, bool final);

  BufferedReader in_;
  Header header_;
  crypto::SecretBytes key_;
  ChunkNonce nonce_;
  Bytes sealed_;  // kSealedChunkSize + 1: one byte of look-ahead tells whether more follows
  bool carry_ = false;
  crypto::SecretBytes plain_;
  size_t plain_len_ = 0, plain_pos_ = 0;
  bool done_ = false;
  std::optional<base::Error> error_;
};

}  // namespace cv::age
