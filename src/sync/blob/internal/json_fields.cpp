#include "sync/blob/internal/json_fields.h"

#include <fmt/format.h>

#include "crypto/base64.h"

namespace cv::sync::blob::internal {
namespace {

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
  if (v == nullptr) return base::Time();
  if (!v->is_string()) return base::Errorf("{}: not a time", key);
  auto t = base::Time::Parse(v->get<std::string>());
  if (!t.ok()) return base::Wrap(t.error(), "{}: {}", key, t.error());
  return *t;
}

base::Result<uint64_t> unsignedField(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) return uint64_t{0};
  if (!v->is_number_unsigned()) return base::Errorf("{}: not an unsigned integer", key);
  return v->get<uint64_t>();
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace cv::sync::blob::internal
