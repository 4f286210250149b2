// Enrolments come from the sync server and are checked against the account's verify key; a
// device name comes from the user. None may crash the checks, and an enrolment this code makes
// must verify, exactly as written and after the server's round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/blob/device.h"

namespace {

// The key whose seed is first, first+1, ..., first+31 (the device tests' fixed keys).
cv::crypto::Ed25519KeyPair seedKey(uint8_t first) {
  cv::crypto::Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return cv::crypto::Ed25519FromSeed(seed).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::sync::blob;
  static const cv::crypto::Ed25519KeyPair kAccount = seedKey(33);
  static const cv::crypto::Ed25519KeyPair kDevice = seedKey(1);
  static const cv::base::Time kWhen = cv::base::Time::FromUnix(1'767'323'045, 123'456'000);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = ParseEnrolment(text); e.ok()) {
    (void)VerifyEnrolment(kAccount.public_key, *e);
    (void)Devices({*e}, {}, kAccount.public_key);
  }
  if (auto made = Enrol(text, kDevice.public_key, kAccount, kWhen); made.ok()) {
    if (!VerifyEnrolment(kAccount.public_key, *made).ok()) std::abort();
    auto back = ParseEnrolment(made->Marshal());
    if (!back.ok() || !(*back == *made)) std::abort();
  }
  return 0;
}
