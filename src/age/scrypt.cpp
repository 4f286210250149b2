/*
 * Wraps and unwraps an age file key under a key derived from a passphrase. Both directions derive
 * that key through one helper, from a label, a salt and a work factor. The recipient draws a fresh
 * salt and writes it with the work factor into the stanza, and the identity reads both back. On
 * reading, the stanza's shape is checked first, then its work factor against the identity's limit,
 * and only then does the costly derivation run.
 */
#include "age/scrypt.h"

#include <array>

#include "crypto/aead.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "crypto/scrypt.h"

namespace cv::age {

namespace {

constexpr std::string_view kType = "scrypt";
constexpr std::string_view kLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kSaltSize = 16;

template <typename... Args>
base::Error stanzaError(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrap(ErrHeader, "invalid age header: scrypt stanza: {}",
                    fmt::format(f, std::forward<Args>(args)...));
}

// The lower bound keeps N at 2 or more, as scrypt requires; the upper one keeps the shift in
// wrapKey far inside 64 bits.
base::Status checkWorkFactor(int wf) {
  if (wf < 1 || wf > 30) return base::Errorf("scrypt work factor {} is outside 1-30", wf);
  return base::Ok();
}

base::Result<crypto::SecretBytes> wrapKey(const crypto::SecretBytes& passphrase, ByteView salt,
                                          int work_factor) {
  // The scrypt salt is the 28 label bytes followed by the 16 random ones, 44 in all. Only the
  // random part is stored in the stanza.
  Bytes full_salt = crypto::ToBytes(kLabel);
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  // N is 2^work_factor and r is 8, so factor 18 means N = 262144 and 128 * 8 * N = 256 MiB of
  // memory.
  return crypto::Scrypt(passphrase, full_salt, uint64_t{1} << work_factor, 8, 1, 32);
}

}  // namespace

base::Result<ScryptRecipient> ScryptRecipient::New(std::string_view passphrase, int work_factor) {
  if (passphrase.empty()) return base::Errorf("passphrase can't be empty");
  CV_TRY(checkWorkFactor(work_factor));
  return ScryptRecipient(crypto::SecretBytes::CopyOf(passphrase), work_factor);
}

base::Result<Stanza> ScryptRecipient::Wrap(const crypto::SecretBytes& file_key) const {
  Bytes salt = CV_TRY(crypto::RandomBytes(kSaltSize));
  crypto::SecretBytes key = CV_TRY(wrapKey(passphrase_, salt, work_factor_));
  Bytes body = CV_TRY(internal::SealFileKey(key, file_key));
  return Stanza{
      std::string(kType),
      {crypto::EncodeBase64(salt, crypto::Padding::kUnpadded), std::to_string(work_factor_)},
      std::move(body)};
}

base::Result<ScryptIdentity> ScryptIdentity::New(std::string_view passphrase, int max_work_factor) {
  if (passphrase.empty()) return base::Errorf("passphrase can't be empty");
  CV_TRY(checkWorkFactor(max_work_factor));
  return ScryptIdentity(crypto::SecretBytes::CopyOf(passphrase), max_work_factor);
}

base::Result<int> CheckScryptStanza(const Stanza& s) {
  if (s.args.size() != 2) return stanzaError("wrong number of arguments");
  auto salt = crypto::DecodeBase64(s.args[0], crypto::Padding::kUnpadded);
  if (!salt.ok()) return stanzaError("salt is not canonical base64");
  if (salt->size() != kSaltSize) return stanzaError("salt is not 16 bytes");
  // Digits only, no sign, no leading zero; two digits bound the value long before any overflow
  // and cover every factor anyone can afford (2^30 already needs 128 GiB).
  const std::string& wf = s.args[1];
  bool decimal = !wf.empty() && wf.size() <= 2 && wf[0] >= '1' && wf[0] <= '9' &&
                 (wf.size() == 1 || (wf[1] >= '0' && wf[1] <= '9'));
  if (!decimal) return stanzaError("invalid work factor");
  if (s.body.size() != kFileKeySize + crypto::kAeadTagSize) {
    return stanzaError("body is not 32 bytes");
  }
  // One or two digits cannot make stoi throw. Values from 31 to 99 pass here; Unwrap turns them
  // away because its limit is at most 30.
  return std::stoi(wf);
}

base::Result<std::optional<crypto::SecretBytes>> ScryptIdentity::Unwrap(const Stanza& s) const {
  // An empty optional means "not my stanza" and lets the caller try the next one, while a
  // malformed scrypt stanza is an error.
  if (s.type != kType) return std::optional<crypto::SecretBytes>();
  int wf = CV_TRY(CheckScryptStanza(s));
  if (wf > max_work_factor_) {
    return base::Wrap(ErrHeader, "scrypt work factor {} is above the limit of {}", wf,
                      max_work_factor_);
  }
  Bytes salt = CV_TRY(crypto::DecodeBase64(s.args[0], crypto::Padding::kUnpadded));
  crypto::SecretBytes key = CV_TRY(wrapKey(passphrase_, salt, wf));
  return internal::OpenFileKey(key, s.body);
}

}  // namespace cv::age
