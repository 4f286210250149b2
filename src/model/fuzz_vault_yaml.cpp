// Whatever the reader accepts, the writer must spell so that the reader gives back the same
// vault: parse, write, parse again, compare. And wherever the yaml-cpp reader the event-stream
// reader replaced also accepts the text, both must read the same vault (the two parsers differ
// on some malformed or unusual syntax, so one accepting alone proves nothing). Not compared:
// inputs with a carriage return (yaml-cpp takes a lone one for text, not a line break) and with
// anchor names beyond letters, digits, '-' and '_' (YAML 1.2 allows more, libyaml stops there).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/fuzz_yaml_cpp_reader.h"
#include "model/yaml.h"

namespace {

bool Comparable(std::string_view text) {
  if (text.find('\r') != std::string_view::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&' && text[i] != '*') continue;
    size_t j = i + 1;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) != 0 ||
                               text[j] == '-' || text[j] == '_')) {
      ++j;
    }
    if (j < text.size() && std::string_view(" \t\n,[]{}").find(text[j]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cv::base::Result<cv::model::Vault> first = cv::model::ParseVault(text);
  if (Comparable(text)) {
    cv::base::Result<cv::model::Vault> reference = cv::model::ParseVaultWithYamlCpp(text);
    if (first.ok() && reference.ok() && !(*first == *reference)) std::abort();
  }
  if (!first.ok()) return 0;
  cv::base::Result<std::string> written = cv::model::EmitVault(*first);
  if (!written.ok()) std::abort();
  cv::base::Result<cv::model::Vault> second = cv::model::ParseVault(*written);
  if (!second.ok() || !(*second == *first)) std::abort();
  return 0;
}
