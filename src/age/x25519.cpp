/*
 * Implements the X25519 recipient and identity: their Bech32 text forms and the wrapping of a file
 * key. Wrap makes an ephemeral key pair, stores its public share in the stanza and derives the
 * wrap key from the shared secret and both public values. Unwrap computes the same secret from the
 * private scalar and that share. The identity keeps its public key beside the scalar because this
 * derivation needs it again.
 */
#include "age/x25519.h"

#include <sodium.h>

#include <array>

#include "base/strings.h"
#include "crypto/aead.h"
#include "crypto/base64.h"
#include "crypto/bech32.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace cv::age {

namespace {

constexpr std::string_view kType = "X25519";
constexpr std::string_view kLabel = "age-encryption.org/v1/X25519";
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";

// The HKDF salt is the ephemeral share followed by the recipient's public key, 64 bytes in all.
// Both sides must use this order, or they derive different keys.
base::Result<crypto::SecretBytes> wrapKey(ByteView shared, ByteView share, ByteView recipient) {
  Bytes salt(share.begin(), share.end());
  salt.insert(salt.end(), recipient.begin(), recipient.end());
  return crypto::HkdfSha256(shared, salt, crypto::AsBytes(kLabel), 32);
}

template <typename... Args>
base::Error stanzaError(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrap(ErrHeader, "invalid age header: X25519 stanza: {}",
                    fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

base::Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Errorf("malformed recipient {}: {}", base::Quote(text), why);
  };
  auto d = crypto::Bech32DecodeBytes(text);
  if (!d.ok()) return fail(d.error().message());
  if (d->hrp != kRecipientHrp) return fail("not an age X25519 recipient");
  // Bech32 itself also allows text that is entirely upper case, so the case rule needs its own
  // check on the original text.
  if (text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) {
    return fail("recipients are written in lower case");
  }
  // Must come before the copy, which would otherwise write past the fixed-size key or leave part
  // of it zero.
  if (d->bytes.size() != crypto::kX25519Size) return fail("wrong key length");
  crypto::X25519Point pk{};
  std::copy(d->bytes.begin(), d->bytes.end(), pk.begin());
  return X25519Recipient(pk);
}

std::string X25519Recipient::String() const {
  // Encoding a fixed 32-byte key under a valid prefix cannot fail.
  return crypto::Bech32EncodeBytes(kRecipientHrp, public_key_).value();
}

base::Result<Stanza> X25519Recipient::Wrap(const crypto::SecretBytes& file_key) const {
  // A fresh scalar for each call gives every stanza its own share and wrap key, even for the same
  // recipient and file key.
  crypto::SecretBytes ephemeral = CV_TRY(crypto::RandomSecret(crypto::kX25519Size));
  crypto::X25519Point share = CV_TRY(crypto::X25519Base(ephemeral));
  crypto::SecretBytes shared = CV_TRY(crypto::X25519(ephemeral, public_key_));
  crypto::SecretBytes key = CV_TRY(wrapKey(shared, share, public_key_));
  Bytes body = CV_TRY(internal::SealFileKey(key, file_key));
  return Stanza{std::string(kType),
                {crypto::EncodeBase64(share, crypto::Padding::kUnpadded)},
                std::move(body)};
}

base::Result<X25519Identity> X25519Identity::Generate() {
  crypto::SecretBytes scalar = CV_TRY(crypto::RandomSecret(crypto::kX25519Size));
  crypto::X25519Point pk = CV_TRY(crypto::X25519Base(scalar));
  return X25519Identity(std::move(scalar), pk);
}

base::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  // Unlike the recipient parser, this one does not quote its input, which may be a secret key.
  auto fail = [](std::string_view why) { return base::Errorf("malformed secret key: {}", why); };
  auto d = crypto::Bech32DecodeBytes(text);
  if (!d.ok()) return fail(d.error().message());
  crypto::SecretBytes scalar = crypto::SecretBytes::CopyOf(d->bytes);
  // The decoded copy is wiped as soon as the scalar holds the bytes, before any of the checks
  // below can return.
  sodium_memzero(d->bytes.data(), d->bytes.size());
  if (d->hrp != kIdentityHrp) return fail("not an age X25519 secret key");
  if (text.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos) {
    return fail("secret keys are written in upper case");
  }
  if (scalar.size() != crypto::kX25519Size) return fail("wrong key length");
  crypto::X25519Point pk = CV_TRY(crypto::X25519Base(scalar));
  return X25519Identity(std::move(scalar), pk);
}

std::string X25519Identity::String() const {
  std::string s = crypto::Bech32EncodeBytes(kIdentityHrp, scalar_).value();
  // The prefix constant is lower case, but Parse accepts only upper case, so the finished string
  // is converted. Digits and dashes stay as they are.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Checks the shape only and needs no key, so unwrapFileKey can run it on every X25519 stanza
// before trying an identity. The decoded share is dropped, and Unwrap decodes it again.
base::Status CheckX25519Stanza(const Stanza& s) {
  if (s.args.size() != 1) return stanzaError("wrong number of arguments");
  auto share = crypto::DecodeBase64(s.args[0], crypto::Padding::kUnpadded);
  if (!share.ok()) return stanzaError("share is not canonical base64");
  if (share->size() != crypto::kX25519Size) return stanzaError("share is not 32 bytes");
  if (s.body.size() != kFileKeySize + crypto::kAeadTagSize) {
    return stanzaError("body is not 32 bytes");
  }
  return base::Ok();
}

base::Result<std::optional<crypto::SecretBytes>> X25519Identity::Unwrap(const Stanza& s) const {
  if (s.type != kType) return std::optional<crypto::SecretBytes>();
  CV_TRY(CheckX25519Stanza(s));
  Bytes share = CV_TRY(crypto::DecodeBase64(s.args[0], crypto::Padding::kUnpadded));
  auto shared = crypto::X25519(scalar_, share);
  if (!shared.ok()) {
    // An all-zero secret would make the wrap key public; abort instead of skipping the stanza.
    if (base::Is(shared.error(), crypto::ErrLowOrderPoint)) return stanzaError("low-order share");
    return std::move(shared).error();
  }
  crypto::SecretBytes key = CV_TRY(wrapKey(*shared, share, public_key_));
  return internal::OpenFileKey(key, s.body);
}

base::Result<std::vector<X25519Identity>> ParseIdentityFile(std::string_view text) {
  std::vector<X25519Identity> out;
  size_t line_no = 0;
  // Each round cuts one line off the front. A last line without a newline is still read: find
  // returns npos, substr takes the rest and text becomes empty.
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto id = X25519Identity::Parse(line);
    // One bad line fails the whole file, and the identities parsed before it are discarded.
    if (!id.ok()) return base::Wrap(id.error(), "identity file line {}: {}", line_no, id.error());
    out.push_back(std::move(*id));
  }
  if (out.empty()) return base::Errorf("identity file holds no identities");
  return out;
}

}  // namespace cv::age
