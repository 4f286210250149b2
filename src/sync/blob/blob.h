#pragma once
// The version chain: each version is a blob (a Snapshot encrypted to the account's age
// recipient) and a Header that names the blob's hash and its predecessor's hash and is signed by
// the device that pushed it. A device trusts a version only when an enrolled, unrevoked device
// signed it, its blob matches, and it continues the chain the device last saw.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "age/x25519.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "sync/blob/device.h"
#include "sync/blob/snapshot.h"

namespace cv::sync::blob {

/// Largest encrypted blob: the snapshot limit plus room for the encryption's overhead.
inline constexpr size_t kMaxBlobBytes = 1'052'672;
/// A header length field never exceeds this; longer values are cut.
inline constexpr size_t kMaxFieldBytes = 1'048'576;
inline constexpr size_t kMaxDeviceIDBytes = 64;

/// Sentinels that callers test for through wrapping.
extern const base::Error ErrChainBroken;          // "version chain is broken"
extern const base::Error ErrOlderVersion;         // "server presented an older version"
extern const base::Error ErrCannotDecrypt;        // "cannot decrypt snapshot with this identity"
extern const base::Error ErrFormatNotSupported;   // "snapshot format not supported"
extern const base::Error ErrTooLarge;             // "snapshot exceeds the size limit"

/// JSON {"version","prev_hash","blob_hash","device_id","ts","sig"}, bytes in base64.
struct Header {
  uint64_t Version = 0;
  crypto::Bytes PrevHash;  ///< empty for version 1, else 32 bytes
  crypto::Bytes BlobHash;  ///< SHA-256 of the blob
  std::string DeviceID;    ///< 1 to 64 bytes
  base::Time Timestamp;    ///< UTC, whole microseconds
  crypto::Bytes Signature; ///< Ed25519 over canonical(), 64 bytes

  /// The header's JSON, compact.
  [[nodiscard]] std::string Marshal() const;
  /// The signed message: the header tag, then every field but the signature, length-prefixed
  /// where its length varies, integers big-endian.
  [[nodiscard]] crypto::Bytes canonical() const;
  /// SHA-256 of the canonical bytes, the signature and the blob: what the next version names as
  /// its PrevHash.
  [[nodiscard]] crypto::Sha256Digest Hash(crypto::ByteView blob) const;
  friend bool operator==(const Header&, const Header&) = default;
};

/// Encodes `snapshot` with Format 1 and, when it has none, CreatedAt = now, and encrypts it in
/// the age format to every recipient. Fails with "no recipients", ErrTooLarge (the JSON or the
/// blob over its limit) or "snapshot cannot be read back: %w" (a time the text form cannot
/// carry): what it returns, Decrypt reads.
[[nodiscard]] base::Result<crypto::Bytes> Encrypt(
    const std::vector<age::X25519Recipient>& recipients, const Snapshot& snapshot);

/// The snapshot in `blob`. Failures: ErrTooLarge, ErrCannotDecrypt (wrong identity or damaged
/// data), "parse snapshot: %w", ErrFormatNotSupported for formats above 1.
[[nodiscard]] base::Result<Snapshot> Decrypt(crypto::ByteView blob,
                                             const age::X25519Identity& identity);

/// The header of the version after `prev_version` (whose header hash is `prev_hash`), for
/// `blob`, signed with the device's key at `now` truncated to whole microseconds. Refuses what
/// ParseHeader would refuse, with its messages, and "header: version overflow".
[[nodiscard]] base::Result<Header> NewHeaderFrom(uint64_t prev_version, crypto::ByteView prev_hash,
                                                 crypto::ByteView blob, std::string_view device_id,
                                                 const crypto::Ed25519KeyPair& device_key,
                                                 base::Time now = base::Time::Now());

/// Strict: unknown keys are refused ("header: %w"), then the field checks in a fixed order,
/// each "header: <what>". The timestamp must lie within signed 64-bit nanoseconds of 1970, the
/// range its signed bytes hold.
[[nodiscard]] base::Result<Header> ParseHeader(std::string_view json);

/// Checks signer enrolment, the signature, revocation and the blob hash, in that order. The
/// chain itself is the caller's to check.
[[nodiscard]] base::Status Verify(const Header& header, crypto::ByteView blob,
                                  const std::map<std::string, Device>& devices);

}  // namespace cv::sync::blob
