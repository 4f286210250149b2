/*
 * Builds and checks the links of a signed version chain. On the way out, Encrypt turns a snapshot
 * into a blob, then NewHeaderFrom hashes that blob, checks the fields and signs them. On the way
 * in, ParseHeader decodes the header, Verify ties it to an enrolled device and to the blob, and
 * Decrypt opens the blob. Header::canonical is the shared base: signing, verifying and
 * Header::Hash all use its bytes, so changing its layout invalidates existing signatures and chain
 * hashes.
 */
#include "sync/blob/blob.h"

#include <algorithm>
#include <limits>
#include <set>

#include "age/age.h"
#include "crypto/base64.h"
#include "crypto/secret_bytes.h"
#include "sync/blob/internal/json_fields.h"
#include "sync/keys/labels.h"

namespace cv::sync::blob {

const base::Error ErrChainBroken("version chain is broken");
const base::Error ErrOlderVersion("server presented an older version");
const base::Error ErrCannotDecrypt("cannot decrypt snapshot with this identity");
const base::Error ErrFormatNotSupported("snapshot format not supported");
const base::Error ErrTooLarge("snapshot exceeds the size limit");

namespace {

using Json = nlohmann::ordered_json;

// Appends the low `width` bytes of v, highest first: v = 258 with width 4 gives 0, 0, 1, 2. Width
// must not exceed 8, or the shift would pass the size of v.
void putUint(crypto::Bytes& out, uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

// A length-prefixed field; values beyond the limit are cut so that the prefix stays honest.
void writeField(crypto::Bytes& out, crypto::ByteView value) {
  const size_t n = std::min(value.size(), kMaxFieldBytes);
  putUint(out, n, 4);
  out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
}

// An empty field becomes JSON null rather than an empty string, so the header of version 1 carries
// a null prev_hash.
Json bytesOrNull(const crypto::Bytes& b) {
  if (b.empty()) return nullptr;
  return crypto::EncodeBase64(b);
}

const std::set<std::string, std::less<>> kHeaderKeys = {"version",   "prev_hash", "blob_hash",
                                                        "device_id", "ts",        "sig"};

base::Result<Header> decodeHeader(std::string_view json) {
  Json j = CV_TRY(internal::parseObject(json));
  for (const auto& [key, value] : j.items()) {
    // An unknown key would have no place in Header, so it would be lost from canonical() and from
    // Marshal(); it is refused instead.
    if (kHeaderKeys.count(key) == 0) {
      return base::Errorf("json: unknown field {}", base::Quote(key));
    }
  }
  Header h;
  h.Version = CV_TRY(internal::unsignedField(j, "version"));
  h.PrevHash = CV_TRY(internal::bytesField(j, "prev_hash"));
  h.BlobHash = CV_TRY(internal::bytesField(j, "blob_hash"));
  h.DeviceID = CV_TRY(internal::textField(j, "device_id"));
  h.Timestamp = CV_TRY(internal::timeField(j, "ts"));
  h.Signature = CV_TRY(internal::bytesField(j, "sig"));
  return h;
}

}  // namespace

namespace {

// The JSON only transports the header. The signature covers canonical(), so key order and spacing
// here do not affect it.
Json headerJSON(const Header& h) {
  Json j = Json::object();
  j["version"] = h.Version;
  j["prev_hash"] = bytesOrNull(h.PrevHash);
  j["blob_hash"] = bytesOrNull(h.BlobHash);
  j["device_id"] = h.DeviceID;
  j["ts"] = h.Timestamp.Format();
  j["sig"] = bytesOrNull(h.Signature);
  return j;
}

// The field checks of a decoded header, in their fixed order. The signature's length is checked
// by the caller that has one.
base::Status checkFields(const Header& h, bool check_signature) {
  if (h.Version == 0) return base::Errorf("header: version 0");
  if (h.BlobHash.size() != crypto::kSha256Size) return base::Errorf("header: blob hash length");
  // Version 1 has no predecessor, so a hash there is an error; from version 2 on it must be
  // exactly 32 bytes.
  if ((h.Version == 1 && !h.PrevHash.empty()) ||
      (h.Version > 1 && h.PrevHash.size() != crypto::kSha256Size)) {
    return base::Errorf("header: prev hash length");
  }
  if (check_signature && h.Signature.size() != crypto::kEd25519SignatureSize) {
    return base::Errorf("header: signature length");
  }
  if (h.DeviceID.empty() || h.DeviceID.size() > kMaxDeviceIDBytes) {
    return base::Errorf("header: device id");
  }
  // The zero time lies outside the signable range too.
  if (!internal::nanosInRange(h.Timestamp)) return base::Errorf("header: timestamp");
  return base::Ok();
}

}  // namespace

std::string Header::Marshal() const { return internal::dump(headerJSON(*this)); }

// For version 2 and a six-byte device id, the tag is followed by 8 + 36 + 36 + 10 + 8 = 98 bytes.
// An empty PrevHash still writes its four-byte zero length, which keeps the field boundaries
// unambiguous.
crypto::Bytes Header::canonical() const {
  crypto::Bytes out(keys::kHeaderTag.begin(), keys::kHeaderTag.end());
  putUint(out, Version, 8);
  writeField(out, PrevHash);
  writeField(out, BlobHash);
  writeField(out, crypto::AsBytes(DeviceID));
  // A time before 1970 is negative and wraps to its two's complement form: -1 ns becomes eight
  // 0xff bytes.
  putUint(out, static_cast<uint64_t>(Timestamp.UnixNanos()), 8);
  return out;
}

crypto::Sha256Digest Header::Hash(crypto::ByteView blob) const {
  crypto::Sha256Hasher h;
  h.Update(canonical());
  // The signature goes in without a length prefix; checkFields holds a parsed one to 64 bytes, so
  // the blob starts at a fixed distance after the canonical bytes.
  h.Update(Signature);
  h.Update(blob);
  return h.Finish();
}

base::Result<crypto::Bytes> Encrypt(const std::vector<age::X25519Recipient>& recipients,
                                    const Snapshot& snapshot) {
  if (recipients.empty()) return base::Errorf("no recipients");
  // Everything but the secrets, which are written once, straight into wiped memory.
  Snapshot shell;
  shell.Format = kSnapshotFormat;
  shell.CreatedAt = snapshot.CreatedAt.IsZero() ? base::Time::Now() : snapshot.CreatedAt;
  shell.Vault = snapshot.Vault;
  shell.Tombstones = snapshot.Tombstones;
  const crypto::SecretBytes json = MarshalSnapshotSecrets(shell, snapshot.Secrets);
  if (json.size() > kMaxSnapshotBytes) return ErrTooLarge;
  // The text form cannot carry every time the records can hold (RFC 3339 has four-digit years);
  // reading it back keeps a version that no device could read from ever being pushed. The
  // secrets are plain texts the reader always takes.
  if (auto back = ParseSnapshot(MarshalSnapshot(shell)); !back.ok()) {
    return base::Wrap(back.error(), "snapshot cannot be read back: {}", back.error());
  }
  auto blob = CV_TRY(age::Encrypt(json, recipients));
  if (blob.size() > kMaxBlobBytes) return ErrTooLarge;
  return blob;
}

base::Result<Snapshot> Decrypt(crypto::ByteView blob, const age::X25519Identity& identity) {
  // Checked before any decryption work is spent on the input.
  if (blob.size() > kMaxBlobBytes) return ErrTooLarge;
  auto plain = age::Decrypt(blob, {&identity});
  if (!plain.ok()) return ErrCannotDecrypt;
  if (plain->size() > kMaxSnapshotBytes) return ErrTooLarge;
  auto snap = ParseSnapshot(plain->str());
  if (!snap.ok()) return base::Wrap(snap.error(), "parse snapshot: {}", snap.error());
  // This runs after parsing, so a newer format that ParseSnapshot rejects is reported as a parse
  // failure instead.
  if (snap->Format > kSnapshotFormat) {
    return base::Wrap(ErrFormatNotSupported, "{}: format {}, this build reads up to {}",
                      ErrFormatNotSupported, snap->Format, kSnapshotFormat);
  }
  return snap;
}

base::Result<Header> NewHeaderFrom(uint64_t prev_version, crypto::ByteView prev_hash,
                                   crypto::ByteView blob, std::string_view device_id,
                                   const crypto::Ed25519KeyPair& device_key, base::Time now) {
  // Adding one to the largest value would wrap to version 0.
  if (prev_version == std::numeric_limits<uint64_t>::max()) {
    return base::Errorf("header: version overflow");
  }
  Header h;
  h.Version = prev_version + 1;
  // A prev_version of 0 starts the chain at version 1, and whatever prev_hash was passed is
  // ignored.
  if (prev_version != 0) h.PrevHash.assign(prev_hash.begin(), prev_hash.end());
  const crypto::Sha256Digest blob_hash = crypto::Sha256(blob);
  h.BlobHash.assign(blob_hash.begin(), blob_hash.end());
  h.DeviceID = std::string(device_id);
  // Truncated before signing, because canonical() covers the nanoseconds: 5.1234567 s is signed as
  // 5.123456 s.
  h.Timestamp = now.Truncate(std::chrono::microseconds(1));
  // The signature does not exist yet, so its length is left out of this check.
  CV_TRY(checkFields(h, /*check_signature=*/false));
  const auto sig = CV_TRY(crypto::Ed25519Sign(device_key, h.canonical()));
  h.Signature.assign(sig.begin(), sig.end());
  return h;
}

base::Result<Header> ParseHeader(std::string_view json) {
  auto decoded = decodeHeader(json);
  if (!decoded.ok()) return base::Wrap(decoded.error(), "header: {}", decoded.error());
  // These messages already begin with "header: ", so unlike decode errors they are passed on
  // unwrapped.
  CV_TRY(checkFields(*decoded, /*check_signature=*/true));
  return decoded;
}

base::Status Verify(const Header& header, crypto::ByteView blob,
                    const std::map<std::string, Device>& devices) {
  auto it = devices.find(header.DeviceID);
  if (it == devices.end()) return base::Errorf("header signed by a device that is not enrolled");
  const Device& device = it->second;
  // DeviceID only selects the key. The version used for the revocation test below is signed data,
  // so the signature is checked first.
  if (!crypto::Ed25519Verify(device.PublicKey, header.canonical(), header.Signature)) {
    return base::Errorf("header signature is not valid");
  }
  // RevokedAt is a version number, with 0 for not revoked. At 5, the device's version 4 still
  // verifies and its version 5 is refused, so earlier history stays valid.
  if (device.RevokedAt != 0 && header.Version >= device.RevokedAt) {
    return base::Errorf("header signed by a revoked device");
  }
  const crypto::Sha256Digest digest = crypto::Sha256(blob);
  // The length is tested again since a Header can be built without ParseHeader.
  if (header.BlobHash.size() != crypto::kSha256Size ||
      !crypto::ConstantTimeEqual(digest, header.BlobHash)) {
    return base::Errorf("blob does not match its header");
  }
  return base::Ok();
}

}  // namespace cv::sync::blob
