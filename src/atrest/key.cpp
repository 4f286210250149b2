/*
 * Seals files under a random data key and keeps that key in a key file, itself encrypted under a
 * key derived from the passphrase. Generate makes the data key and its wrapped record in memory;
 * WriteKeyfile puts the record on disk, and Create does both. The free function Open goes the
 * other way: it reads, parses and checks the record, then unwraps the data key. The resulting Key
 * seals and opens bytes, with SealToFile and OpenFile adding disk access.
 */
#include "atrest/key.h"

#include "base/file.h"
#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/random.h"

namespace cv::atrest {

const base::Error ErrWrongPassphrase("wrong passphrase");
const base::Error ErrNoKeyfile("no keyfile");

namespace {

constexpr int64_t kKeyfileVersion = 1;

// Joins the label and the role name, so "dek" gives "corvane.atrest.v1/dek". Sealing and opening
// must build the same bytes, so changing the label would leave existing files unopenable.
std::string associatedData(std::string_view name) {
  std::string ad(kLabel);
  ad += name;
  return ad;
}

// The result depends on the salt and all three costs as well as the passphrase, which is why the
// key file stores them: unwrap must repeat exactly the derivation wrap did.
base::Result<crypto::SecretBytes> deriveKek(std::string_view passphrase, const Params& p) {
  return crypto::Argon2id(crypto::AsBytes(passphrase), p.Salt, {p.Memory, p.Time, p.Threads},
                          kKeySize);
}

// Nonce, then the encrypted data key and tag. The key-encryption key is a SecretBytes, so it is
// wiped when this returns, whatever the outcome.
base::Result<crypto::Bytes> wrap(const crypto::SecretBytes& dek, std::string_view passphrase,
                                 const Params& p) {
  crypto::SecretBytes kek = CV_TRY(deriveKek(passphrase, p));
  crypto::Bytes out = CV_TRY(crypto::RandomBytes(kNonceSize));
  // This view points into out, and the insert below may reallocate out's buffer, so the nonce must
  // not be used after it. The result is 24 + 32 + 16 = 72 bytes.
  crypto::ByteView nonce(out.data(), kNonceSize);
  crypto::Bytes sealed =
      CV_TRY(crypto::XChaCha20Poly1305Seal(kek, nonce, dek, crypto::AsBytes(associatedData("dek"))));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

base::Result<crypto::SecretBytes> unwrap(crypto::ByteView wrapped, std::string_view passphrase,
                                         const Params& p) {
  // first and subspan below need at least 24 bytes. Testing before deriveKek also spares the
  // costly derivation for a record that cannot open.
  if (wrapped.size() < kNonceSize) return ErrWrongPassphrase;
  crypto::SecretBytes kek = CV_TRY(deriveKek(passphrase, p));
  auto dek = crypto::XChaCha20Poly1305Open(kek, wrapped.first(kNonceSize),
                                           wrapped.subspan(kNonceSize),
                                           crypto::AsBytes(associatedData("dek")));
  // A damaged key file cannot be told from a wrong passphrase; nor can one whose wrapped key
  // authenticates but has the wrong length.
  if (!dek.ok() || dek->size() != kKeySize) return ErrWrongPassphrase;
  return std::move(dek).value();
}

}  // namespace

bool Exists(const std::string& path) { return base::Exists(path); }

base::Status writeFileAtomic(const std::string& path, crypto::ByteView data) {
  CV_TRY(base::MkdirAll(base::Dir(path), 0700));
  return base::WriteFileAtomic(path, crypto::AsString(data), base::TempPatternFor(path), 0600);
}

base::Result<Key> Generate(const std::string& path, std::string_view passphrase,
                           const Params& params) {
  if (passphrase.empty()) return base::Errorf("a passphrase is required");
  CV_TRY(params.validate());
  // Stops before the costly derivation. A file that appears after this test is left to
  // WriteKeyfile, which creates rather than replaces.
  if (Exists(path)) return base::Errorf("{} already exists", path);
  crypto::SecretBytes dek = CV_TRY(crypto::RandomSecret(kKeySize));
  keyfile kf{kKeyfileVersion, params, CV_TRY(wrap(dek, passphrase, params))};
  return Key(std::move(dek), path, std::move(kf));
}

base::Status Key::WriteKeyfile() const {
  CV_TRY(base::MkdirAll(base::Dir(path_), 0700));
  base::Status st =
      base::CreateFileAtomic(path_, marshalKeyfile(kf_), base::TempPatternFor(path_), 0600);
  if (!st.ok() && base::Is(st.error(), base::ErrExist)) {
    return base::Wrap(st.error(), "{} already exists", path_);
  }
  return st;
}

// Compares parsed records, so a change in JSON spacing alone does not count. A missing or
// unparsable file gives false, not an error.
bool Key::KeyfileIsCurrent() const {
  auto text = base::ReadFile(path_);
  if (!text.ok()) return false;
  auto kf = unmarshalKeyfile(*text);
  return kf.ok() && *kf == kf_;
}

base::Result<Key> Create(const std::string& path, std::string_view passphrase,
                         const Params& params) {
  Key key = CV_TRY(Generate(path, passphrase, params));
  CV_TRY(key.WriteKeyfile());
  return key;
}

base::Result<Key> Open(const std::string& path, std::string_view passphrase) {
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return ErrNoKeyfile;
    return std::move(text).error();
  }
  auto kf = unmarshalKeyfile(*text);
  if (!kf.ok()) return base::Wrap(kf.error(), "keyfile is not readable: {}", kf.error());
  if (kf->Version != kKeyfileVersion) {
    return base::Errorf("keyfile version {} is not supported by this build", kf->Version);
  }
  // The costs come from the file, so they are bounded here before unwrap spends memory and time on
  // them.
  if (auto st = kf->Params.validate(); !st.ok()) {
    return base::Wrap(st.error(), "keyfile parameters: {}", st.error());
  }
  crypto::SecretBytes dek = CV_TRY(unwrap(kf->Wrapped, passphrase, kf->Params));
  return Key(std::move(dek), path, std::move(kf).value());
}

base::Result<crypto::Bytes> Key::Seal(std::string_view name, crypto::ByteView plaintext) const {
  // One buffer holds nonce, ciphertext and tag: 12 bytes of plaintext need 24 + 12 + 16 = 52. The
  // nonce is filled first because the seal reads it from there.
  crypto::Bytes out(kNonceSize + plaintext.size() + kTagSize);
  std::span<uint8_t> all(out);
  CV_TRY(crypto::RandomFill(all.first(kNonceSize)));
  CV_TRY(crypto::AeadSealTo(crypto::Aead::kXChaCha20Poly1305, dek_, all.first(kNonceSize),
                            plaintext, crypto::AsBytes(associatedData(name)),
                            all.subspan(kNonceSize)));
  return out;
}

base::Result<crypto::SecretBytes> Key::Open(std::string_view name,
                                            crypto::ByteView sealed) const {
  // Guards the split at 24 bytes. An input of 24 to 39 bytes passes but has no room for a whole
  // tag, so it gets the failure message below instead.
  if (sealed.size() < kNonceSize) return base::Errorf("encrypted file is truncated");
  auto plain = crypto::XChaCha20Poly1305Open(dek_, sealed.first(kNonceSize),
                                             sealed.subspan(kNonceSize),
                                             crypto::AsBytes(associatedData(name)));
  if (!plain.ok()) {
    return base::Errorf("encrypted file does not open: it is corrupt, or belongs to another vault");
  }
  return std::move(plain).value();
}

base::Status Key::SealToFile(const std::string& path, std::string_view name,
                             crypto::ByteView plaintext) const {
  crypto::Bytes sealed = CV_TRY(Seal(name, plaintext));
  return writeFileAtomic(path, sealed);
}

base::Result<crypto::SecretBytes> Key::OpenFile(const std::string& path,
                                                std::string_view name) const {
  std::string sealed = CV_TRY(base::ReadFile(path));
  return Open(name, crypto::AsBytes(sealed));
}

}  // namespace cv::atrest
