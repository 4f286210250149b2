/*
 * Turns a password and a random Secret Key into a key-encryption key, and uses that key to seal
 * and reopen the account identity. Signup runs the whole chain: it draws the random parts, calls
 * DeriveKEK, seals the identity through Wrap and again through WrapRecovery, and derives the auth
 * key. Unwrap goes the other way, from a sealed box through unmarshalIdentity back to key objects.
 * KDF parameters and wrapped copies pass through the general JSON library, while the identity
 * plaintext has its own writer and reader. The functions share no mutable state.
 */
#include "sync/keys/keys.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/base32.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "sync/keys/labels.h"

namespace cv::sync::keys {

const base::Error ErrUnwrap(
    "cannot unwrap identity: wrong password, secret key or recovery code");

namespace {

using Json = nlohmann::ordered_json;

// HKDF to one 32-byte key; the length is fixed, so the derivation cannot fail.
crypto::SecretBytes hkdf32(crypto::ByteView ikm, crypto::ByteView salt, std::string_view info) {
  auto out = crypto::HkdfSha256(ikm, salt, crypto::AsBytes(info), kKeySize);
  return std::move(out).value();
}

template <size_t N>
base::Result<std::array<uint8_t, N>> randomArray() {
  std::array<uint8_t, N> out{};
  CV_TRY(crypto::RandomFill(out));
  return out;
}

// Reads a base64 text member of a JSON object; absent or null reads as empty.
base::Result<crypto::Bytes> bytesField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return crypto::Bytes{};
  if (!it->is_string()) return base::Errorf("{}: not a base64 text", key);
  auto bytes = crypto::DecodeBase64(it->get<std::string>());
  if (!bytes.ok()) return base::Wrap(bytes.error(), "{}: {}", key, bytes.error());
  return std::move(bytes).value();
}

// Absent or null reads as 0. The range is checked before the cast, so 256 for a uint8_t is an
// error instead of wrapping to 0, and -1 is refused because the library does not class it as
// unsigned.
template <typename T>
base::Result<T> unsignedField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{0};
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max()) {
    return base::Errorf("{}: not a number in range", key);
  }
  return static_cast<T>(it->get<uint64_t>());
}

// One member value of a flat JSON object, as views into the text: a string's content (for a
// string without escapes) or an integer's digits; a literal (true, false, null) gives neither.
struct Scalar {
  std::optional<std::string_view> text;
  std::optional<std::string_view> number;
};

// Reads a JSON object whose members are strings without escapes, integers or literals, handing
// each member to `visit` as views into `json`: the identity's secrets are never copied on the
// way, as a general JSON reader's buffers would. False for anything else.
template <typename Visit>
bool readFlatObject(std::string_view json, Visit visit) {
  // The cursor shared by the lambdas below; each one moves it past what it has consumed.
  size_t i = 0;
  auto ws = [&] {
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' ||
                               json[i] == '\r')) {
      ++i;
    }
  };
  auto eat = [&](char c) {
    ws();
    if (i >= json.size() || json[i] != c) return false;
    ++i;
    return true;
  };
  auto string = [&](std::string_view& out) {
    if (!eat('"')) return false;
    const size_t start = i;
    while (i < json.size() && json[i] != '"') {
      // A view cannot hold a decoded escape, so a backslash ends the read. The cast matters where
      // char is signed: bytes from 0x80 up would otherwise compare as negative and be refused as
      // control characters.
      if (json[i] == '\\' || static_cast<unsigned char>(json[i]) < 0x20) return false;
      ++i;
    }
    if (i >= json.size()) return false;
    out = json.substr(start, i - start);
    ++i;
    return true;
  };
  auto scalar = [&](Scalar& out) {
    ws();
    if (i >= json.size()) return false;
    if (json[i] == '"') {
      std::string_view text;
      if (!string(text)) return false;
      out.text = text;
      return true;
    }
    // Only the prefix is compared. For "truex" the cursor stops at the x, and the object loop then
    // fails because it finds neither a comma nor a brace.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (json.substr(i, lit.size()) == lit) {
        i += lit.size();
        return true;
      }
    }
    const size_t start = i;
    if (json[i] == '-') ++i;
    const size_t digits = i;
    while (i < json.size() && json[i] >= '0' && json[i] <= '9') ++i;
    // Refuses a lone "-" (no digits) and leading zeros such as "01", but takes "0". With "1.5" the
    // scan stops at the point and the object loop rejects the rest.
    if (i == digits || (json[digits] == '0' && i - digits > 1)) return false;
    out.number = json.substr(start, i - start);
    return true;
  };
  if (!eat('{')) return false;
  ws();
  // The empty object is handled apart because the loop demands a key on every turn, which is also
  // what refuses a trailing comma as in {"a":1,}.
  if (i < json.size() && json[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      Scalar value;
      if (!string(key) || !eat(':') || !scalar(value)) return false;
      // Members are handed over before the rest of the text is checked, so a caller must discard
      // what it collected when the result is false. A repeated key is visited again.
      visit(key, value);
      if (eat(',')) continue;
      if (!eat('}')) return false;
      break;
    }
  }
  ws();
  return i == json.size();
}

// Parse errors come back as a discarded value, not an exception. The object check is needed
// because find() on an array just returns end(), so "[]" would pass as an object with every member
// absent.
base::Result<Json> parseObject(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Errorf("invalid JSON");
  if (!j.is_object()) return base::Errorf("not a JSON object");
  return j;
}

}  // namespace

namespace internal {

// 16 bytes are 128 bits, so 26 base32 characters: five full groups and one of a single character.
// With a two-character tag and six dashes that makes 34.
std::string display(std::string_view tag, crypto::ByteView bytes) {
  const std::string b32 = crypto::EncodeBase32(bytes, crypto::Padding::kUnpadded);
  std::string out(tag);
  for (size_t i = 0; i < b32.size(); i += 5) {
    out += '-';
    out += b32.substr(i, 5);
  }
  return out;
}

base::Result<crypto::SecretBytes> parse(std::string_view text, std::string_view tag,
                                        size_t length) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Filtering only drops characters, so the input length is a sufficient size; Truncate then cuts
  // the buffer to what was kept.
  crypto::SecretBytes s(text.size());
  size_t n = 0;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '_') continue;
    s.data()[n++] = static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)));
  }
  s.Truncate(n);
  // Compared after separators are gone and letters are upper case, so "k1 " and "K1_" both match
  // the tag. Text shorter than the tag compares unequal, which keeps the substr below in range.
  if (s.str().compare(0, tag.size(), tag) != 0) return base::Errorf("wrong prefix");
  auto bytes = crypto::DecodeBase32(s.str().substr(tag.size()), crypto::Padding::kUnpadded);
  if (!bytes.ok()) return base::Errorf("bad length");
  crypto::SecretBytes out = crypto::SecretBytes::CopyOf(*bytes);
  // The decoder's ordinary buffer is wiped before the length check, so both the error and the
  // success path leave it cleared.
  sodium_memzero(bytes->data(), bytes->size());
  if (out.size() != length) return base::Errorf("bad length");
  return out;
}

// One HKDF step without password stretching, since the code is already 32 random bytes. The result
// has the length of a KEK and can be used as one to open the recovery copy.
crypto::SecretBytes recoveryKey(const RecoveryCode& code) {
  return hkdf32(code.bytes, {}, kRecoveryLabel);
}

base::Result<Wrapped> seal(crypto::ByteView plaintext, crypto::ByteView key) {
  Wrapped w;
  // A fresh nonce for each call: repeating one under the same key would break the cipher's
  // guarantees. It is stored beside the box because opening needs it again.
  w.Nonce = CV_TRY(crypto::RandomBytes(crypto::kXChaChaNonceSize));
  w.Box = CV_TRY(crypto::XChaCha20Poly1305Seal(key, w.Nonce, plaintext,
                                               crypto::AsBytes(kWrapLabel)));
  return w;
}

// The optionals are views into `json`, which must stay alive until the age key and the seed have
// been parsed. With a repeated key the last value wins.
base::Result<Identity> unmarshalIdentity(std::string_view json) {
  std::optional<std::string_view> v, age_text, sign;
  if (!readFlatObject(json, [&](std::string_view key, Scalar value) {
        if (key == "v") v = value.number;
        if (key == "age") age_text = value.text;
        if (key == "sign") sign = value.text;
      })) {
    return ErrUnwrap;
  }
  // The version is compared as digits, so the string "1" fails: it sets `text` and leaves `number`
  // empty.
  if (!v || *v != "1" || !age_text || !sign) return ErrUnwrap;
  auto age_id = age::X25519Identity::Parse(*age_text);
  if (!age_id.ok()) return ErrUnwrap;
  auto seed = crypto::DecodeBase64Secret(*sign);
  if (!seed.ok() || seed->size() != crypto::kEd25519SeedSize) return ErrUnwrap;
  auto pair = crypto::Ed25519FromSeed(*seed);
  if (!pair.ok()) return ErrUnwrap;
  return Identity{std::move(age_id).value(), std::move(pair).value()};
}

}  // namespace internal

// sodium_memzero is used because a compiler may drop a plain memset on an object that is about to
// die.
SecretKey::~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
RecoveryCode::~RecoveryCode() { sodium_memzero(bytes.data(), bytes.size()); }

std::string SecretKey::String() const { return internal::display(kSecretKeyTag, bytes); }
std::string RecoveryCode::String() const { return internal::display(kRecoveryCodeTag, bytes); }

// The ordered JSON type keeps insertion order, so the assignments below fix the order of the
// members in the text.
std::string KDFParams::Marshal() const {
  Json j = Json::object();
  j["m"] = Memory;
  j["t"] = Time;
  j["p"] = Threads;
  j["salt"] = crypto::EncodeBase64(Salt);
  return j.dump();
}

// Checks types and ranges, not strength: "{}" parses to zeros and an empty salt, and DeriveKEK is
// what refuses those.
base::Result<KDFParams> ParseKDFParams(std::string_view json) {
  Json j = CV_TRY(parseObject(json));
  KDFParams p;
  p.Memory = CV_TRY(unsignedField<uint32_t>(j, "m"));
  p.Time = CV_TRY(unsignedField<uint32_t>(j, "t"));
  p.Threads = CV_TRY(unsignedField<uint8_t>(j, "p"));
  p.Salt = CV_TRY(bytesField(j, "salt"));
  return p;
}

crypto::SecretBytes Identity::marshal() const {
  // Neither the age text (upper-case Bech32) nor base64 needs escaping in JSON.
  std::string age_text = Age.String();
  std::string seed = crypto::EncodeBase64(Sign.seed);
  constexpr std::string_view kHead = R"({"v":1,"age":")", kMiddle = R"(","sign":")",
                             kTail = R"("})";
  crypto::SecretBytes out(kHead.size() + age_text.size() + kMiddle.size() + seed.size() +
                          kTail.size());
  uint8_t* p = out.data();
  for (std::string_view part : {kHead, std::string_view(age_text), kMiddle,
                                std::string_view(seed), kTail}) {
    // std::copy returns the position after the last byte written, so the parts lie end to end and
    // fill the buffer, whose size is the sum of theirs.
    p = std::copy(part.begin(), part.end(), p);
  }
  sodium_memzero(age_text.data(), age_text.size());
  sodium_memzero(seed.data(), seed.size());
  return out;
}

std::string Wrapped::Marshal() const {
  Json j = Json::object();
  j["v"] = V;
  j["nonce"] = crypto::EncodeBase64(Nonce);
  j["box"] = crypto::EncodeBase64(Box);
  return j.dump();
}

base::Result<Wrapped> ParseWrapped(std::string_view json) {
  Json j = CV_TRY(parseObject(json));
  Wrapped w;
  // The struct defaults to 1; clearing it here keeps a copy without "v" from passing as version 1.
  // Unwrap then refuses the 0.
  w.V = 0;
  if (auto v = j.find("v"); v != j.end() && !v->is_null()) {
    if (!v->is_number_integer()) return base::Errorf("v: not an integer");
    w.V = v->get<int64_t>();
  }
  w.Nonce = CV_TRY(bytesField(j, "nonce"));
  w.Box = CV_TRY(bytesField(j, "box"));
  return w;
}

base::Result<KDFParams> DefaultParams() {
  KDFParams p{kDefaultMemoryKiB, kDefaultPasses, kDefaultLanes, {}};
  p.Salt = CV_TRY(crypto::RandomBytes(kSaltSize));
  return p;
}

base::Result<SecretKey> NewSecretKey() {
  return SecretKey{CV_TRY(randomArray<kSecretKeySize>())};
}

base::Result<RecoveryCode> NewRecoveryCode() {
  return RecoveryCode{CV_TRY(randomArray<kRecoveryCodeSize>())};
}

base::Result<SecretKey> ParseSecretKey(std::string_view text) {
  auto bytes = internal::parse(text, kSecretKeyTag, kSecretKeySize);
  if (!bytes.ok()) {
    // parse's own reason is kept as the wrapped cause, while the message shown to the user stays
    // the same for a wrong prefix and a bad length.
    return base::Wrap(bytes.error(), "secret key is not in the expected format");
  }
  SecretKey key;
  std::copy(bytes->view().begin(), bytes->view().end(), key.bytes.begin());
  return key;
}

base::Result<KEK> DeriveKEK(std::string_view password, const KDFParams& params,
                            const SecretKey& secret_key) {
  // Parameters can come from the server, so the floor is enforced before any derivation work is
  // done with them.
  if (params.Memory < kMinMemoryKiB || params.Time < 1 || params.Threads < 1 ||
      params.Salt.size() < kSaltSize) {
    return base::Errorf("kdf params below the minimum");
  }
  if (password.empty()) return base::Errorf("empty password");
  crypto::Argon2Params argon{params.Memory, params.Time, params.Threads};
  KEK kek{CV_TRY(crypto::Argon2id(crypto::AsBytes(password), params.Salt, argon, kKeySize))};
  const crypto::SecretBytes b = hkdf32(secret_key.bytes, params.Salt, kTwoSecretLabel);
  // Both halves are kKeySize bytes, so each KEK byte depends on the password half and on the
  // Secret Key half; knowing one half alone does not give the KEK.
  for (size_t i = 0; i < kKeySize; ++i) kek.bytes.data()[i] ^= b.data()[i];
  return kek;
}

// HKDF is one-way, so the holder of this value cannot compute the KEK from it.
crypto::Bytes AuthKey(const KEK& kek) {
  const crypto::SecretBytes key = hkdf32(kek.bytes, {}, kAuthLabel);
  return {key.data(), key.data() + key.size()};
}

base::Result<Identity> NewIdentity() {
  auto age_id = CV_TRY(age::X25519Identity::Generate());
  auto sign = CV_TRY(crypto::Ed25519Generate());
  return Identity{std::move(age_id), std::move(sign)};
}

base::Result<Wrapped> Wrap(const Identity& identity, const KEK& kek) {
  // The serialised identity is a temporary that lives until seal returns and is then wiped.
  return internal::seal(identity.marshal(), kek.bytes);
}

base::Result<Wrapped> WrapRecovery(const Identity& identity, const RecoveryCode& code) {
  return internal::seal(identity.marshal(), internal::recoveryKey(code));
}

base::Result<Identity> Unwrap(const Wrapped& wrapped, const KEK& kek) {
  // Sizes are checked before the cipher call, which expects a key and a nonce of fixed length.
  if (wrapped.V != 1 || wrapped.Nonce.size() != crypto::kXChaChaNonceSize ||
      kek.bytes.size() != kKeySize) {
    return ErrUnwrap;
  }
  auto plain = crypto::XChaCha20Poly1305Open(kek.bytes, wrapped.Nonce, wrapped.Box,
                                             crypto::AsBytes(kWrapLabel));
  if (!plain.ok()) return ErrUnwrap;
  return internal::unmarshalIdentity(plain->str());
}

base::Result<Account> Signup(std::string_view password, const KDFParams& params) {
  auto secret_key = CV_TRY(NewSecretKey());
  auto recovery = CV_TRY(NewRecoveryCode());
  auto identity = CV_TRY(NewIdentity());
  auto kek = CV_TRY(DeriveKEK(password, params, secret_key));
  auto by_kek = CV_TRY(Wrap(identity, kek));
  auto by_recovery = CV_TRY(WrapRecovery(identity, recovery));
  crypto::Bytes auth = AuthKey(kek);
  // The identity is moved only here, after both wraps have read it. The KEK is left out of the
  // account and is wiped on return.
  return Account{secret_key,         recovery, std::move(identity), params,
                 std::move(auth),    std::move(by_kek), std::move(by_recovery)};
}

}  // namespace cv::sync::keys
