#include "cli/json.h"

namespace cv::cli {
namespace {

void putIfSet(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace

base::Status writeJSON(std::ostream& out, const Json& value) {
  out << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) return base::Errorf("write JSON: output failed");
  return base::Ok();
}

Json hostJSON(const model::Host& host, const base::Result<store::Resolved>& resolved) {
  Json obj = Json::object();
  obj["id"] = host.ID;
  putIfSet(obj, "label", host.Label);
  obj["address"] = host.Address;
  if (resolved.ok()) {
    const store::Resolved& r = *resolved;
    obj["port"] = r.Port;
    putIfSet(obj, "user", r.Identity.Username);
    putIfSet(obj, "identity", r.Identity.ID);
    putIfSet(obj, "key_path", r.Identity.KeyPath);
    obj["password"] = !r.Identity.PasswordRef.empty();
  } else {
    obj["port"] = 0;
    putIfSet(obj, "identity", host.Identity);
    obj["password"] = false;
  }
  putIfSet(obj, "group", host.Group);
  if (!host.Tags.empty()) obj["tags"] = host.Tags;
  putIfSet(obj, "jump", resolved.ok() ? resolved->Jump : host.Jump);
  putIfSet(obj, "startup_snippet", host.StartupSnippet);
  if (!resolved.ok()) obj["error"] = resolved.error().message();
  return obj;
}

}  // namespace cv::cli
