#include "sync/keys/keys.h"

#include <algorithm>
#include <cctype>
#include <limits>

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

template <typename T>
base::Result<T> unsignedField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{0};
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max()) {
    return base::Errorf("{}: not a number in range", key);
  }
  return static_cast<T>(it->get<uint64_t>());
}

base::Result<Json> parseObject(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Errorf("invalid JSON");
  if (!j.is_object()) return base::Errorf("not a JSON object");
  return j;
}

}  // namespace

namespace internal {

std::string display(std::string_view tag, crypto::ByteView bytes) {
  const std::string b32 = crypto::EncodeBase32(bytes, crypto::Padding::kUnpadded);
  std::string out(tag);
  for (size_t i = 0; i < b32.size(); i += 5) {
    out += '-';
    out += b32.substr(i, 5);
  }
  return out;
}

base::Result<crypto::Bytes> parse(std::string_view text, std::string_view tag, size_t length) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '_') continue;
    s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (s.compare(0, tag.size(), tag) != 0) return base::Errorf("wrong prefix");
  auto bytes = crypto::DecodeBase32(std::string_view(s).substr(tag.size()),
                                    crypto::Padding::kUnpadded);
  if (!bytes.ok() || bytes->size() != length) return base::Errorf("bad length");
  return std::move(bytes).value();
}

crypto::SecretBytes recoveryKey(const RecoveryCode& code) {
  return hkdf32(code.bytes, {}, kRecoveryLabel);
}

base::Result<Wrapped> seal(crypto::ByteView plaintext, crypto::ByteView key) {
  Wrapped w;
  w.Nonce = CV_TRY(crypto::RandomBytes(crypto::kXChaChaNonceSize));
  w.Box = CV_TRY(crypto::XChaCha20Poly1305Seal(key, w.Nonce, plaintext,
                                               crypto::AsBytes(kWrapLabel)));
  return w;
}

base::Result<Identity> unmarshalIdentity(std::string_view json) {
  auto j = parseObject(json);
  if (!j.ok()) return ErrUnwrap;
  auto v = j->find("v");
  auto age_text = j->find("age");
  if (v == j->end() || !v->is_number_integer() || v->get<int64_t>() != 1) return ErrUnwrap;
  if (age_text == j->end() || !age_text->is_string()) return ErrUnwrap;
  auto age_id = age::X25519Identity::Parse(age_text->get_ref<const std::string&>());
  if (!age_id.ok()) return ErrUnwrap;
  auto sign = j->find("sign");
  if (sign == j->end() || !sign->is_string()) return ErrUnwrap;
  auto seed = crypto::DecodeBase64Secret(sign->get_ref<const std::string&>());
  if (!seed.ok() || seed->size() != crypto::kEd25519SeedSize) return ErrUnwrap;
  auto pair = crypto::Ed25519FromSeed(*seed);
  if (!pair.ok()) return ErrUnwrap;
  return Identity{std::move(age_id).value(), std::move(pair).value()};
}

}  // namespace internal

std::string SecretKey::String() const { return internal::display(kSecretKeyTag, bytes); }
std::string RecoveryCode::String() const { return internal::display(kRecoveryCodeTag, bytes); }

nlohmann::ordered_json KDFParams::JSON() const {
  Json j = Json::object();
  j["m"] = Memory;
  j["t"] = Time;
  j["p"] = Threads;
  j["salt"] = crypto::EncodeBase64(Salt);
  return j;
}

base::Result<KDFParams> ParseKDFParams(std::string_view json) {
  Json j = CV_TRY(parseObject(json));
  KDFParams p;
  p.Memory = CV_TRY(unsignedField<uint32_t>(j, "m"));
  p.Time = CV_TRY(unsignedField<uint32_t>(j, "t"));
  p.Threads = CV_TRY(unsignedField<uint8_t>(j, "p"));
  p.Salt = CV_TRY(bytesField(j, "salt"));
  return p;
}

std::string Identity::marshal() const {
  Json j = Json::object();
  j["v"] = 1;
  j["age"] = Age.String();
  j["sign"] = crypto::EncodeBase64(Sign.seed);
  return j.dump();
}

nlohmann::ordered_json Wrapped::JSON() const {
  Json j = Json::object();
  j["v"] = V;
  j["nonce"] = crypto::EncodeBase64(Nonce);
  j["box"] = crypto::EncodeBase64(Box);
  return j;
}

base::Result<Wrapped> ParseWrapped(std::string_view json) {
  Json j = CV_TRY(parseObject(json));
  Wrapped w;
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
    return base::Wrap(bytes.error(), "secret key is not in the expected format");
  }
  SecretKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

base::Result<KEK> DeriveKEK(std::string_view password, const KDFParams& params,
                            const SecretKey& secret_key) {
  if (params.Memory < kMinMemoryKiB || params.Time < 1 || params.Threads < 1 ||
      params.Salt.size() < kSaltSize) {
    return base::Errorf("kdf params below the minimum");
  }
  if (password.empty()) return base::Errorf("empty password");
  crypto::Argon2Params argon{params.Memory, params.Time, params.Threads};
  KEK kek{CV_TRY(crypto::Argon2id(crypto::AsBytes(password), params.Salt, argon, kKeySize))};
  const crypto::SecretBytes b = hkdf32(secret_key.bytes, params.Salt, kTwoSecretLabel);
  for (size_t i = 0; i < kKeySize; ++i) kek.bytes.data()[i] ^= b.data()[i];
  return kek;
}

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
  const crypto::SecretBytes plain = crypto::SecretBytes::CopyOf(identity.marshal());
  return internal::seal(plain, kek.bytes);
}

base::Result<Wrapped> WrapRecovery(const Identity& identity, const RecoveryCode& code) {
  const crypto::SecretBytes plain = crypto::SecretBytes::CopyOf(identity.marshal());
  return internal::seal(plain, internal::recoveryKey(code));
}

base::Result<Identity> Unwrap(const Wrapped& wrapped, const KEK& kek) {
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
  return Account{secret_key,         recovery, std::move(identity), params,
                 std::move(auth),    std::move(by_kek), std::move(by_recovery)};
}

}  // namespace cv::sync::keys
