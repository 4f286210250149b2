// Blobs come from the sync server. The first byte picks what the rest is: 0, a blob for Decrypt
// as it arrives; 1, a snapshot's plaintext, encrypted here so that Decrypt's reading of the
// snapshot is reached past the authentication. Whatever Decrypt accepts, Encrypt must turn into
// a blob that Decrypt accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "age/age.h"
#include "sync/blob/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  static const age::X25519Identity kIdentity =
      age::X25519Identity::Parse(
          "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0")
          .value();
  static const std::vector<age::X25519Recipient> kRecipients = {kIdentity.ToRecipient()};
  if (size == 0) return 0;
  const crypto::ByteView rest(data + 1, size - 1);
  crypto::Bytes blob;
  if (data[0] == 1) {
    if (rest.size() > sync::blob::kMaxSnapshotBytes + 1) return 0;
    auto sealed = age::Encrypt(rest, kRecipients);
    if (!sealed.ok()) return 0;
    blob = std::move(sealed).value();
  } else {
    blob.assign(rest.begin(), rest.end());
  }
  auto snap = sync::blob::Decrypt(blob, kIdentity);
  if (!snap.ok()) return 0;
  auto again = sync::blob::Encrypt(kRecipients, *snap);
  if (again.ok() && !sync::blob::Decrypt(*again, kIdentity).ok()) std::abort();
  return 0;
}
