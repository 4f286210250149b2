// Feeds arbitrary client bytes to the SOCKS5 request parser.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tunnel/socks.h"

// Traps when an accepted request yields a destination without a colon. Input that runs out becomes
// an ordinary read error, and replies are discarded, so rejected requests simply end the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto read = [&](char* b, size_t n) -> cv::base::Status {
    if (size - pos < n) return cv::base::Errorf("unexpected EOF");
    if (n > 0) std::memcpy(b, data + pos, n);
    pos += n;
    return cv::base::Ok();
  };
  auto write = [](std::string_view) { return cv::base::Ok(); };
  auto dest = cv::tunnel::socksRequest(read, write);
  if (dest.ok() && dest->find(':') == std::string::npos) __builtin_trap();
  return 0;
}
