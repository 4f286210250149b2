/*
 * Encrypts and decrypts age files as a header, a payload nonce and a run of sealed chunks. Both
 * directions derive a header MAC key and a payload key from one file key, and step the same chunk
 * nonce once per chunk. The encryptor writes the header at Open, buffers plaintext, and seals the
 * last chunk at Close. The decryptor unwraps the file key, checks the MAC, then opens chunks on
 * demand and stores the first payload error so that later calls repeat it.
 */
#include "age/stream.h"

#include <algorithm>
#include <cstring>

#include "age/scrypt.h"
#include "age/x25519.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace cv::age {

namespace {

template <typename... Args>
base::Error payloadError(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrap(ErrPayload, "age payload: {}", fmt::format(f, std::forward<Args>(args)...));
}

// The differing info strings, "header" here and "payload" below, keep the two keys derived from
// one file key independent.
base::Result<crypto::SecretBytes> macKey(const crypto::SecretBytes& file_key) {
  return crypto::HkdfSha256(file_key, {}, crypto::AsBytes("header"), 32);
}

base::Result<crypto::SecretBytes> payloadKey(const crypto::SecretBytes& file_key,
                                             ByteView nonce) {
  return crypto::HkdfSha256(file_key, nonce, crypto::AsBytes("payload"), 32);
}

// Finds the file key: every recognised stanza is checked first, so a malformed stanza is reported
// as such even when an earlier one would have unwrapped.
base::Result<crypto::SecretBytes> unwrapFileKey(const std::vector<Stanza>& stanzas,
                                                const IdentityList& identities) {
  bool has_scrypt = false;
  for (const Stanza& s : stanzas) {
    // Stanzas of other types are passed over without a check, so a file may also be addressed to
    // recipient kinds unknown here.
    if (s.type == "X25519") CV_TRY(CheckX25519Stanza(s));
    if (s.type == "scrypt") {
      CV_TRY(CheckScryptStanza(s));
      has_scrypt = true;
    }
  }
  if (has_scrypt && stanzas.size() != 1) {
    return base::Wrap(ErrHeader, "invalid age header: a scrypt stanza must be the only stanza");
  }
  for (const Identity* id : identities) {
    for (const Stanza& s : stanzas) {
      // An empty result moves on to the next stanza, but an error ends the whole search, even if a
      // later identity could have matched.
      std::optional<crypto::SecretBytes> key = CV_TRY(id->Unwrap(s));
      if (key) return std::move(*key);
    }
  }
  return ErrNoMatch;
}

}  // namespace

const std::array<uint8_t, crypto::kChaChaNonceSize>& ChunkNonce::Get(bool final) {
  // The flag is rewritten on each call and the counter is left alone, so openChunk can try both
  // flags for the same chunk.
  n_.back() = final ? 1 : 0;
  return n_;
}

base::Status ChunkNonce::Next() {
  first_ = false;
  // The counter is big-endian in the bytes before the flag. A byte that wraps to 0 carries into
  // the one on its left: after chunk 255 (00 FF) comes 01 00. The loop runs out only when all
  // eleven bytes have wrapped.
  for (int i = static_cast<int>(n_.size()) - 2; i >= 0; --i) {
    if (++n_[static_cast<size_t>(i)] != 0) return base::Ok();
  }
  return base::Errorf("age payload: chunk counter overflow");
}

// ---- Encryptor

Encryptor::Encryptor(Writer& out, crypto::SecretBytes key)
    : out_(&out), key_(std::move(key)), plain_(kChunkSize), sealed_(kSealedChunkSize) {}

base::Result<Encryptor> Encryptor::Open(Writer& out, const RecipientList& recipients) {
  if (recipients.empty()) return base::Errorf("no recipients");
  for (const Recipient* r : recipients) {
    if (r->MustBeAlone() && recipients.size() > 1) {
      return base::Errorf("a passphrase recipient must be the only recipient");
    }
  }
  crypto::SecretBytes file_key = CV_TRY(crypto::RandomSecret(kFileKeySize));
  std::vector<Stanza> stanzas;
  for (const Recipient* r : recipients) stanzas.push_back(CV_TRY(r->Wrap(file_key)));

  std::string header = EncodeHeaderWithoutMac(stanzas);
  crypto::SecretBytes mac_key = CV_TRY(macKey(file_key));
  // The MAC covers the header text before the space and the encoded MAC are appended, so it has to
  // be computed first.
  crypto::Sha256Digest mac = crypto::HmacSha256(mac_key, crypto::AsBytes(header));
  header.append(" ").append(crypto::EncodeBase64(mac, crypto::Padding::kUnpadded)).push_back('\n');
  Bytes nonce = CV_TRY(crypto::RandomBytes(kPayloadNonceSize));
  CV_TRY(out.Write(crypto::AsBytes(header)));
  CV_TRY(out.Write(nonce));
  return Encryptor(out, CV_TRY(payloadKey(file_key, nonce)));
}

base::Result<Encryptor> Encryptor::OpenPayload(Writer& out, const crypto::SecretBytes& file_key,
                                               ByteView nonce) {
  return Encryptor(out, CV_TRY(payloadKey(file_key, nonce)));
}

base::Status Encryptor::flush(bool final) {
  CV_TRY(crypto::AeadSealTo(crypto::Aead::kChaCha20Poly1305, key_, nonce_.Get(final),
                            plain_.view().first(used_), {},
                            std::span(sealed_).first(used_ + crypto::kAeadTagSize)));
  CV_TRY(out_->Write(ByteView(sealed_).first(used_ + crypto::kAeadTagSize)));
  // Stepping after each seal keeps a nonce from being used twice under the same key.
  CV_TRY(nonce_.Next());
  used_ = 0;
  return base::Ok();
}

base::Status Encryptor::Write(ByteView data) {
  if (closed_) return base::Errorf("write to a closed age encryptor");
  while (!data.empty()) {
    // A full buffer is sealed as non-final only once more data arrives: a plaintext that is a
    // multiple of the chunk size must end with a full final chunk, not an empty one.
    if (used_ == kChunkSize) CV_TRY(flush(false));
    size_t n = std::min(kChunkSize - used_, data.size());
    std::memcpy(plain_.data() + used_, data.data(), n);
    used_ += n;
    data = data.subspan(n);
  }
  return base::Ok();
}

base::Status Encryptor::Close() {
  if (closed_) return base::Ok();
  // Set before the flush, so the final chunk is sealed at most once. If nothing was written, that
  // chunk is a bare 16-byte tag, the one case in which an empty chunk is valid.
  closed_ = true;
  return flush(true);
}

// ---- Decryptor

Decryptor::Decryptor(BufferedReader in, Header header, crypto::SecretBytes key)
    : in_(std::move(in)),
      header_(std::move(header)),
      key_(std::move(key)),
      sealed_(kSealedChunkSize + 1),
      plain_(kChunkSize) {}

base::Result<Decryptor> Decryptor::Open(Reader& in, const IdentityList& identities) {
  // Header, nonce and payload must all be read through this one object, which then moves into the
  // decryptor; bytes it has already buffered are gone from `in`.
  BufferedReader buffered(in);
  Header header = CV_TRY(ReadHeader(buffered));
  Bytes nonce(kPayloadNonceSize);
  size_t got = CV_TRY(buffered.ReadFull(nonce));
  if (got != kPayloadNonceSize) {
    return base::Wrap(ErrHeader, "invalid age header: payload nonce missing or short");
  }
  crypto::SecretBytes file_key = CV_TRY(unwrapFileKey(header.stanzas, identities));
  crypto::SecretBytes mac_key = CV_TRY(macKey(file_key));
  crypto::Sha256Digest mac = crypto::HmacSha256(mac_key, crypto::AsBytes(header.mac_input));
  // The MAC key comes from the file key, so this check can only follow a successful unwrap;
  // without a matching identity the result is ErrNoMatch instead.
  if (!crypto::ConstantTimeEqual(mac, header.mac)) return ErrHeaderMac;
  crypto::SecretBytes key = CV_TRY(payloadKey(file_key, nonce));
  return Decryptor(std::move(buffered), std::move(header), std::move(key));
}

bool Decryptor::openChunk(size_t len, bool final) {
  return crypto::AeadOpenTo(crypto::Aead::kChaCha20Poly1305, key_, nonce_.Get(final),
                            ByteView(sealed_).first(len), {},
                            plain_.span().first(len - crypto::kAeadTagSize))
      .ok();
}

// The framing rules: a short read is the last chunk and must be sealed as final (and may be
// empty only as the very first chunk). A full-size chunk is non-final when more bytes follow,
// final when the file ends there; the other flag is tried too so that a misplaced final chunk
// still releases its (authentic) plaintext before the framing error is reported.
base::Result<ByteView> Decryptor::decryptChunk() {
  // With a carried byte already in sealed_[0], reading starts at index 1. The first call asks for
  // 65553 bytes, later ones for 65552, and both fill the buffer if another chunk follows.
  size_t have = carry_ ? 1 : 0;
  size_t n = have + CV_TRY(in_.ReadFull(std::span(sealed_).subspan(have)));
  bool more = n > kSealedChunkSize;
  size_t len = std::min(n, kSealedChunkSize);

  if (len < kSealedChunkSize) {
    // This also guards the subtraction of the tag size in openChunk, which would wrap around for a
    // shorter chunk.
    if (len < crypto::kAeadTagSize) return payloadError("truncated chunk");
    if (len == crypto::kAeadTagSize && !nonce_.First()) return payloadError("empty final chunk");
    if (!openChunk(len, true)) return payloadError("chunk does not authenticate");
    done_ = true;
    return ByteView(plain_.data(), len - crypto::kAeadTagSize);
  }
  const bool expect_final = !more;
  bool final = expect_final;
  if (!openChunk(len, final)) {
    final = !final;
    if (!openChunk(len, final)) return payloadError("chunk does not authenticate");
  }
  ByteView plain(plain_.data(), kChunkSize);
  // In the two error cases the plaintext is still returned. NextChunk hands it out now and reports
  // the stored error on the following call.
  if (final && more) {
    error_ = payloadError("data after the final chunk");
  } else if (!final && !more) {
    error_ = payloadError("file ends without a final chunk");
  } else if (final) {
    done_ = true;
  } else {
    // The look-ahead byte is the first byte of the next chunk. It is moved only after the current
    // chunk has been opened, since it overwrites that chunk's ciphertext.
    sealed_[0] = sealed_[kSealedChunkSize];
    carry_ = true;
    CV_TRY(nonce_.Next());
  }
  return plain;
}

base::Result<ByteView> Decryptor::NextChunk() {
  if (error_) return *error_;
  if (done_) return ByteView();
  auto chunk = decryptChunk();
  if (!chunk.ok()) {
    error_ = chunk.error();
    return std::move(chunk).error();
  }
  return *chunk;
}

base::Result<size_t> Decryptor::Read(std::span<uint8_t> out) {
  // A new chunk is fetched only once the last one is used up, because decrypting overwrites
  // plain_. An empty chunk marks the end and returns 0.
  if (plain_pos_ == plain_len_) {
    ByteView chunk = CV_TRY(NextChunk());
    if (chunk.empty()) return size_t{0};
    plain_pos_ = static_cast<size_t>(chunk.data() - plain_.data());
    plain_len_ = plain_pos_ + chunk.size();
  }
  // May return less than asked for: a request for 100000 bytes gets at most the 65536 of one
  // chunk, and the caller reads again.
  size_t n = std::min(out.size(), plain_len_ - plain_pos_);
  std::memcpy(out.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  return n;
}

}  // namespace cv::age
