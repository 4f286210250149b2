// Every body parser of cv-syncd on the same input: none may crash, hang or leak, whatever the
// bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syncd/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)cv::syncd::ParseSignup(body);
  (void)cv::syncd::ParseEmail(body);
  (void)cv::syncd::ParseLogin(body);
  (void)cv::syncd::ParseRefresh(body);
  (void)cv::syncd::ParsePush(body);
  (void)cv::syncd::ParseEnrol(body);
  (void)cv::syncd::ParseRotate(body);
  (void)cv::syncd::ParseVersionTag(body);
  return 0;
}
