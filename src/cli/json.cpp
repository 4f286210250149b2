#include "cli/json.h"

#include <fmt/format.h>

#include <algorithm>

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

namespace {

// nlohmann's text for a string: plain printable ASCII stands as it is, anything else (escapes,
// control characters, UTF-8, invalid bytes) goes through the library so that both writers agree.
void appendString(std::string& out, std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Members of a record inside the list: four spaces deep, separated by ",\n".
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  std::string& Key(std::string_view key) {
    out_ += first_ ? "    \"" : ",\n    \"";
    first_ = false;
    out_ += key;
    out_ += "\": ";
    return out_;
  }
  void Text(std::string_view key, std::string_view value) { appendString(Key(key), value); }
  void TextIfSet(std::string_view key, std::string_view value) {
    if (!value.empty()) Text(key, value);
  }
  void Int(std::string_view key, int64_t value) { Key(key) += fmt::format_int(value).str(); }
  void Bool(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }
  void Strings(std::string_view key, const std::vector<std::string>& values) {
    std::string& out = Key(key);
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      out += i == 0 ? "\n      " : ",\n      ";
      appendString(out, values[i]);
    }
    out += "\n    ]";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

// The same keys, in the same order and under the same conditions, as hostJSON.
void HostListWriter::Add(const model::Host& host, const base::Result<store::Resolved>& resolved) {
  buf_ += empty_ ? "[\n  {\n" : ",\n  {\n";
  empty_ = false;
  Members m(buf_);
  m.Text("id", host.ID);
  m.TextIfSet("label", host.Label);
  m.Text("address", host.Address);
  if (resolved.ok()) {
    const store::Resolved& r = *resolved;
    m.Int("port", r.Port);
    m.TextIfSet("user", r.Identity.Username);
    m.TextIfSet("identity", r.Identity.ID);
    m.TextIfSet("key_path", r.Identity.KeyPath);
    m.Bool("password", !r.Identity.PasswordRef.empty());
  } else {
    m.Int("port", 0);
    m.TextIfSet("identity", host.Identity);
    m.Bool("password", false);
  }
  m.TextIfSet("group", host.Group);
  if (!host.Tags.empty()) m.Strings("tags", host.Tags);
  m.TextIfSet("jump", resolved.ok() ? resolved->Jump : host.Jump);
  m.TextIfSet("startup_snippet", host.StartupSnippet);
  if (!resolved.ok()) m.Text("error", resolved.error().message());
  buf_ += "\n  }";
  if (buf_.size() >= kFlushAt) {
    out_ << buf_;
    buf_.clear();
  }
}

base::Status HostListWriter::Finish() {
  buf_ += empty_ ? "[]\n" : "\n]\n";
  out_ << buf_;
  buf_.clear();
  out_.flush();
  if (!out_) return base::Errorf("write JSON: output failed");
  return base::Ok();
}

}  // namespace cv::cli
