#pragma once
// Readers for the members of the sync JSON records: absent and null read as empty, a member of
// the wrong type is an error naming its key.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"

namespace cv::sync::blob::internal {

using Json = nlohmann::ordered_json;

[[nodiscard]] base::Result<Json> parseObject(std::string_view text);
[[nodiscard]] base::Result<std::string> textField(const Json& j, const char* key);
/// Standard padded base64.
[[nodiscard]] base::Result<crypto::Bytes> bytesField(const Json& j, const char* key);
/// RFC 3339.
[[nodiscard]] base::Result<base::Time> timeField(const Json& j, const char* key);
[[nodiscard]] base::Result<uint64_t> unsignedField(const Json& j, const char* key);
/// True when `t` is within signed 64-bit nanoseconds of 1970, the range the signed bytes of
/// headers and enrolments hold; the zero time is outside it.
[[nodiscard]] bool nanosInRange(base::Time t);
/// Length of the valid UTF-8 sequence that `text` (not empty) starts with, or 0.
[[nodiscard]] size_t utf8Sequence(std::string_view text);
/// True when `text` is valid UTF-8, so that JSON carries its exact bytes.
[[nodiscard]] bool validUTF8(std::string_view text);
/// Compact text; invalid UTF-8 in a text is replaced rather than refused, so that a device name
/// or secret of any bytes can always be encoded.
[[nodiscard]] std::string dump(const Json& j);

}  // namespace cv::sync::blob::internal
