// The KDF parameters and both wrapped copies of the identity come from the sync server at login,
// and the Secret Key is typed by the user: none of them may crash their reader, and what parses
// must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::sync::keys;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = ParseKDFParams(text); p.ok()) {
    auto again = ParseKDFParams(p->Marshal());
    if (!again.ok() || !(*again == *p)) std::abort();
  }
  if (auto w = ParseWrapped(text); w.ok()) {
    auto again = ParseWrapped(w->Marshal());
    if (!again.ok() || !(*again == *w)) std::abort();
    // A fixed all-zero KEK: whatever the box holds, opening it fails cleanly or yields an
    // identity.
    KEK kek{cv::crypto::SecretBytes(kKeySize)};
    (void)Unwrap(*w, kek);
  }
  if (auto k = ParseSecretKey(text); k.ok()) {
    auto again = ParseSecretKey(k->String());
    if (!again.ok() || !(*again == *k)) std::abort();
  }
  return 0;
}
