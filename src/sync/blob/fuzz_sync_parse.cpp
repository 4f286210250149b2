// Headers, enrolments and snapshots arrive from the sync server; none of them may crash the
// parser, and a header that parses must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/blob/blob.h"
#include "sync/blob/device.h"
#include "sync/blob/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto h = cv::sync::blob::ParseHeader(text); h.ok()) {
    auto again = cv::sync::blob::ParseHeader(h->Marshal());
    if (!again.ok() || !(*again == *h)) std::abort();
  }
  (void)cv::sync::blob::ParseEnrolment(text);
  (void)cv::sync::blob::ParseSnapshot(text);
  return 0;
}
