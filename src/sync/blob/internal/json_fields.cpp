/*
 * Reads single members out of parsed JSON records and checks the times and texts that go into
 * them. parseObject turns text into a JSON object; the field readers look a member up through
 * member(), which folds absent and null into one case, and check its type before converting it.
 * Failures come back as a Result, not as an exception. The UTF-8 checks work on raw bytes and need
 * no JSON.
 */
#include "sync/blob/internal/json_fields.h"

#include <fmt/format.h>

#include <limits>

#include "crypto/base64.h"

namespace cv::sync::blob::internal {
namespace {

// The pointer leads into `j` and is good only while `j` lives unchanged.
const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

base::Result<Json> parseObject(std::string_view text) {
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) return base::Errorf("not a JSON object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("{}", e.what());
  }
}

base::Result<std::string> textField(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Errorf("{}: not a text", key);
  return v->get<std::string>();
}

base::Result<crypto::Bytes> bytesField(const Json& j, const char* key) {
  std::string text = CV_TRY(textField(j, key));
  auto bytes = crypto::DecodeBase64(text);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "{}: {}", key, bytes.error());
  return std::move(bytes).value();
}

base::Result<base::Time> timeField(const Json& j, const char* key) {
  const Json* v = member(j, key);
  // Only an absent or null member gives the zero time; an empty string still goes to Time::Parse.
  if (v == nullptr) return base::Time();
  if (!v->is_string()) return base::Errorf("{}: not a time", key);
  auto t = base::Time::Parse(v->get<std::string>());
  if (!t.ok()) return base::Wrap(t.error(), "{}: {}", key, t.error());
  return *t;
}

base::Result<uint64_t> unsignedField(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) return uint64_t{0};
  // The parser stores 3 as unsigned, but -1 as signed and 3.0 as floating point, so those two are
  // refused.
  if (!v->is_number_unsigned()) return base::Errorf("{}: not an unsigned integer", key);
  return v->get<uint64_t>();
}

bool nanosInRange(base::Time t) {
  // The product needs 128 bits, since large seconds times 1e9 overflow 64. 9'223'372'036 s and
  // 854'775'807 ns make exactly the upper limit; one nanosecond more is out.
  const __int128 ns = static_cast<__int128>(t.UnixSec()) * 1'000'000'000 + t.Nanos();
  return ns >= std::numeric_limits<int64_t>::min() && ns <= std::numeric_limits<int64_t>::max();
}

// Length of the valid UTF-8 sequence at the start of `t` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t utf8Sequence(std::string_view t) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  // Testing the index first makes a cut-off sequence fail: E2 82 with no third byte gives 0.
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return i < t.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool validUTF8(std::string_view text) {
  while (!text.empty()) {
    const size_t n = utf8Sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace cv::sync::blob::internal
