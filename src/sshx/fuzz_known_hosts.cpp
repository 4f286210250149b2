// The known_hosts reader must take any bytes without crashing or leaking, and what it returns
// must hold together: a host field without blanks, a key type without blanks, line numbers that
// rise, and each host field matched (plainly or hashed) without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sshx/hostkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int last = 0;
  for (const auto& line : cv::sshx::internal::parseKnownHosts(text)) {
    if (line.hosts.empty() || line.hosts.find_first_of(" \t\n") != std::string::npos) std::abort();
    if (line.key_type.find_first_of(" \t\n") != std::string::npos) std::abort();
    if (line.number <= last) std::abort();
    last = line.number;
    for (const char* name : {"web", "Web.Example.COM", "[10.0.0.5]:2222"}) {
      (void)cv::sshx::internal::lineMatches(line, name);
    }
  }
  return 0;
}
