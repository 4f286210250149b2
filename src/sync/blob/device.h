#pragma once
// Devices of an account: each has its own Ed25519 key, identified by a hash of its public key,
// and is admitted by an Enrolment that the account identity signs. A device proves itself to the
// server when it renews its session by signing the refresh token.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace cv::sync::blob {

/// The verified view of an enrolment that header checks use.
struct Device {
  std::string ID;
  crypto::Ed25519PublicKey PublicKey{};
  /// 0 while active; else the first version this device may no longer sign.
  uint64_t RevokedAt = 0;
  friend bool operator==(const Device&, const Device&) = default;
};

struct DeviceKey {
  std::string ID;
  crypto::Ed25519KeyPair Key;
};

/// A fresh device key pair and its id.
[[nodiscard]] base::Result<DeviceKey> NewDeviceKey();

/// Lower-case hex of the first 16 bytes of SHA-256(public key): 32 characters.
[[nodiscard]] std::string DeviceID(crypto::ByteView public_key);

/// JSON {"device_id","name","public_key","enrolled_at","sig"}.
struct Enrolment {
  std::string DeviceID;
  std::string Name;
  crypto::Bytes PublicKey;  ///< 32 bytes
  base::Time EnrolledAt;    ///< UTC, whole microseconds
  crypto::Bytes Signature;  ///< by the account identity's Ed25519 key

  /// The enrolment's JSON, compact.
  [[nodiscard]] std::string Marshal() const;
  /// The signed message: the enrolment tag, then compact JSON {"d","n","k","t"} with the key in
  /// base64 and the time in nanoseconds since the epoch.
  [[nodiscard]] std::string canonical() const;
  friend bool operator==(const Enrolment&, const Enrolment&) = default;
};

/// Reads an enrolment as the server hands it back; unknown keys are ignored. A time outside
/// signed 64-bit nanoseconds of 1970 fails with "enrolled_at: out of range".
[[nodiscard]] base::Result<Enrolment> ParseEnrolment(std::string_view json);

/// Enrols the device key `public_key` under `name`, signed with the account identity's key.
/// Fails with "enrolment: name is not valid UTF-8" or "enrolment: time out of range" for what
/// the signed bytes cannot carry exactly.
[[nodiscard]] base::Result<Enrolment> Enrol(std::string_view name, crypto::ByteView public_key,
                                            const crypto::Ed25519KeyPair& account_key,
                                            base::Time now = base::Time::Now());

/// Checks key length, id, that the name and time fit the signed bytes exactly ("enrolment: name
/// is not valid UTF-8", "enrolment: time out of range") and the account's signature, in that
/// order.
[[nodiscard]] base::Status VerifyEnrolment(crypto::ByteView verify_key, const Enrolment& e);

/// The enrolments that verify, by device id (a later one replaces an earlier one), with their
/// revocation points from `revoked` (device id -> first version it may no longer sign).
[[nodiscard]] std::map<std::string, Device> Devices(const std::vector<Enrolment>& enrolments,
                                                    const std::map<std::string, uint64_t>& revoked,
                                                    crypto::ByteView verify_key);

/// The device's signature over the refresh tag, the token, "\n" and `at` in UTC as RFC 3339 in
/// whole seconds.
[[nodiscard]] base::Result<crypto::Ed25519Signature> SignRefresh(
    const crypto::Ed25519KeyPair& device_key, std::string_view token, base::Time at);

/// The message SignRefresh signs (the server checks the same bytes).
[[nodiscard]] std::string refreshCanonical(std::string_view token, base::Time at);

}  // namespace cv::sync::blob
