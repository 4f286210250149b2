// Whatever the reader accepts, the writer must spell so that the reader gives back the same
// vault: parse, write, parse again, compare.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cv::base::Result<cv::model::Vault> first = cv::model::ParseVault(text);
  if (!first.ok()) return 0;
  cv::base::Result<std::string> written = cv::model::EmitVault(*first);
  if (!written.ok()) std::abort();
  cv::base::Result<cv::model::Vault> second = cv::model::ParseVault(*written);
  if (!second.ok() || !(*second == *first)) std::abort();
  return 0;
}
