/*
 * Derives device ids, lets an account key admit a device key through a signed enrolment, and signs
 * session refreshes. Enrol fills an enrolment and signs its canonical text; Marshal and
 * ParseEnrolment carry it as JSON; VerifyEnrolment rebuilds the same canonical text and checks the
 * signature over it. Devices applies that check to a list and adds revocation points. The
 * functions keep no state between calls.
 */
#include "sync/blob/device.h"

#include <algorithm>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "sync/blob/internal/json_fields.h"
#include "sync/keys/labels.h"

namespace cv::sync::blob {
namespace {

using Json = nlohmann::ordered_json;
// Part of the id format: with another length, VerifyEnrolment would derive different ids and
// refuse enrolments that were already signed.
constexpr size_t kDeviceIDHashBytes = 16;

// The signed bytes are JSON, which holds only valid UTF-8 (anything else would be replaced, and
// two names would share one signature), and the time as signed 64-bit nanoseconds.
base::Status signable(const Enrolment& e) {
  if (!internal::validUTF8(e.Name)) return base::Errorf("enrolment: name is not valid UTF-8");
  if (!internal::nanosInRange(e.EnrolledAt)) return base::Errorf("enrolment: time out of range");
  return base::Ok();
}

}  // namespace

base::Result<DeviceKey> NewDeviceKey() {
  auto key = CV_TRY(crypto::Ed25519Generate());
  // The id must be taken before the key pair is moved into the result.
  std::string id = DeviceID(key.public_key);
  return DeviceKey{std::move(id), std::move(key)};
}

std::string DeviceID(crypto::ByteView public_key) {
  const crypto::Sha256Digest digest = crypto::Sha256(public_key);
  return crypto::ToHex(crypto::ByteView(digest).first(kDeviceIDHashBytes));
}

std::string Enrolment::Marshal() const {
  Json j = Json::object();
  j["device_id"] = DeviceID;
  j["name"] = Name;
  j["public_key"] = crypto::EncodeBase64(PublicKey);
  j["enrolled_at"] = EnrolledAt.Format();
  j["sig"] = crypto::EncodeBase64(Signature);
  return internal::dump(j);
}

std::string Enrolment::canonical() const {
  // The ordered JSON type writes keys in the order they are added, so the order d, n, k, t is part
  // of the signed bytes. Reordering these lines would invalidate existing signatures.
  Json j = Json::object();
  j["d"] = DeviceID;
  j["n"] = Name;
  j["k"] = crypto::EncodeBase64(PublicKey);
  j["t"] = EnrolledAt.UnixNanos();
  return std::string(keys::kEnrolmentTag) + internal::dump(j);
}

base::Result<Enrolment> ParseEnrolment(std::string_view json) {
  // Only the form is checked here. Key length, id and signature are left to VerifyEnrolment, so a
  // parsed enrolment does not yet admit a device.
  Json j = CV_TRY(internal::parseObject(json));
  Enrolment e;
  e.DeviceID = CV_TRY(internal::textField(j, "device_id"));
  e.Name = CV_TRY(internal::textField(j, "name"));
  e.PublicKey = CV_TRY(internal::bytesField(j, "public_key"));
  e.EnrolledAt = CV_TRY(internal::timeField(j, "enrolled_at"));
  // A zero time passes this check and is left to VerifyEnrolment, whose range check makes no such
  // exception.
  if (!e.EnrolledAt.IsZero() && !internal::nanosInRange(e.EnrolledAt)) {
    return base::Errorf("enrolled_at: out of range");
  }
  e.Signature = CV_TRY(internal::bytesField(j, "sig"));
  return e;
}

base::Result<Enrolment> Enrol(std::string_view name, crypto::ByteView public_key,
                              const crypto::Ed25519KeyPair& account_key, base::Time now) {
  Enrolment e;
  e.DeviceID = DeviceID(public_key);
  e.Name = std::string(name);
  e.PublicKey.assign(public_key.begin(), public_key.end());
  // Truncated before signing, so that the signature covers the time the enrolment holds: a
  // fraction of .123456789 is signed as 123456000 nanoseconds.
  e.EnrolledAt = now.Truncate(std::chrono::microseconds(1));
  // Must come before canonical(), which would otherwise turn a bad name or time into bytes that
  // another enrolment could share.
  CV_TRY(signable(e));
  const std::string message = e.canonical();
  const auto sig = CV_TRY(crypto::Ed25519Sign(account_key, crypto::AsBytes(message)));
  e.Signature.assign(sig.begin(), sig.end());
  return e;
}

base::Status VerifyEnrolment(crypto::ByteView verify_key, const Enrolment& e) {
  // Comes first because Devices copies the key into a fixed-size array and relies on this length.
  if (e.PublicKey.size() != crypto::kEd25519PublicKeySize) {
    return base::Errorf("enrolment: key length");
  }
  if (e.DeviceID != DeviceID(e.PublicKey)) {
    return base::Errorf("enrolment: device id does not match its key");
  }
  CV_TRY(signable(e));
  if (!crypto::Ed25519Verify(verify_key, crypto::AsBytes(e.canonical()), e.Signature)) {
    return base::Errorf("enrolment: signature is not by the account identity");
  }
  return base::Ok();
}

std::map<std::string, Device> Devices(const std::vector<Enrolment>& enrolments,
                                      const std::map<std::string, uint64_t>& revoked,
                                      crypto::ByteView verify_key) {
  std::map<std::string, Device> devices;
  for (const auto& e : enrolments) {
    // An enrolment that fails is left out without an error, so one bad entry does not block the
    // others.
    if (!VerifyEnrolment(verify_key, e).ok()) continue;
    Device d;
    d.ID = e.DeviceID;
    std::copy(e.PublicKey.begin(), e.PublicKey.end(), d.PublicKey.begin());
    // A device not listed in revoked keeps RevokedAt at 0, which means active. Revoked ids without
    // a verified enrolment add no device.
    if (auto it = revoked.find(e.DeviceID); it != revoked.end()) d.RevokedAt = it->second;
    devices[e.DeviceID] = std::move(d);
  }
  return devices;
}

std::string refreshCanonical(std::string_view token, base::Time at) {
  std::string message(keys::kRefreshTag);
  message += token;
  message += '\n';
  // Fractions of a second are cut, not rounded: 03:04:05.9 is signed as 03:04:05Z.
  message += at.Truncate(std::chrono::seconds(1)).FormatFixed(0);
  return message;
}

base::Result<crypto::Ed25519Signature> SignRefresh(const crypto::Ed25519KeyPair& device_key,
                                                   std::string_view token, base::Time at) {
  return crypto::Ed25519Sign(device_key, crypto::AsBytes(refreshCanonical(token, at)));
}

}  // namespace cv::sync::blob
