// The reader must accept any bytes without crashing, and every entry it returns must carry a
// concrete alias (no pattern characters, no white space) and a host name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sshconfig/sshconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cv::base::Result<std::vector<cv::sshconfig::Host>> hosts = cv::sshconfig::ParseString(text);
  if (!hosts.ok()) return 0;
  for (const cv::sshconfig::Host& h : *hosts) {
    if (h.Alias.empty() || h.HostName.empty()) std::abort();
    if (h.Alias.find_first_of("*?! \t") != std::string::npos) std::abort();
    if (h.ProxyJump.find(',') != std::string::npos) std::abort();
  }
  (void)cv::sshconfig::splitKV(text);
  return 0;
}
