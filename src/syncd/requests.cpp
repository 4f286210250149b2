#include "syncd/requests.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "age/x25519.h"
#include "base/strings.h"
#include "crypto/base64.h"
#include "sync/keys/keys.h"

namespace cv::syncd {

const base::Error ErrBadRequest("bad request");

namespace {

using base::Result;
using Json = nlohmann::ordered_json;

base::Error bad(std::string_view what) {
  return base::Wrap(ErrBadRequest, "bad request: {}", what);
}

struct DuplicateKey {};

// Parses an object and refuses a key repeated within one object, which nlohmann would silently
// resolve to the last value: two readers of one body must never see different requests.
Result<Json> parseObject(std::string_view text) {
  std::vector<std::set<std::string>> open;
  auto cb = [&open](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (open.empty() || !open.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb);
    if (!j.is_object()) return bad("body is not a JSON object");
    return j;
  } catch (const DuplicateKey&) {
    return bad("duplicate key");
  } catch (const Json::exception&) {
    return bad("body is not valid JSON");
  }
}

// Every key of `j` is in `allowed`, and every one of `allowed` is present.
base::Status exactKeys(const Json& j, std::initializer_list<const char*> allowed) {
  for (const auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || k == a;
    if (!known) return bad(fmt::format("unknown key {}", base::Quote(k)));
  }
  for (const char* a : allowed) {
    if (!j.contains(a)) return bad(fmt::format("missing {}", a));
  }
  return base::Ok();
}

Result<std::string> text(const Json& j, const char* key, size_t max) {
  const Json& v = j.at(key);
  if (!v.is_string()) return bad(fmt::format("{} must be a string", key));
  auto s = v.get<std::string>();
  if (s.empty() || s.size() > max) return bad(fmt::format("{} has a bad length", key));
  return s;
}

// `secret` false takes the table decoder, for values nothing can be learnt from (the blob: age
// ciphertext, and by far the largest value the server decodes).
Result<crypto::Bytes> bytes(const Json& j, const char* key, size_t min, size_t max,
                            bool secret = true) {
  const Json& v = j.at(key);
  if (!v.is_string()) return bad(fmt::format("{} must be base64", key));
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > (max + 2) / 3 * 4) return bad(fmt::format("{} has a bad length", key));
  auto b = secret ? crypto::DecodeBase64(s) : crypto::DecodeBase64Public(s);
  if (!b.ok()) return bad(fmt::format("{} must be base64", key));
  if (b->size() < min || b->size() > max) return bad(fmt::format("{} has a bad length", key));
  return std::move(b).value();
}

Result<const Json*> object(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_object()) return bad(fmt::format("{} must be an object", key));
  return &v;
}

Result<std::string> email(const Json& j) {
  auto e = CV_TRY(text(j, "email", kMaxEmailBytes));
  for (unsigned char c : e) {
    if (c < 0x20 || c == 0x7f) return bad("email has a control character");
  }
  if (e.find('@') == std::string::npos) return bad("email has no @");
  return e;
}

// The stored forms of the key material are the objects as sent, compacted; they are checked to
// read back as the records the devices will parse.
Result<std::string> kdfParams(const Json& j) {
  const Json* o = CV_TRY(object(j, "kdf_params"));
  std::string s = o->dump();
  auto p = sync::keys::ParseKDFParams(s);
  if (!p.ok()) return bad("kdf_params is not valid");
  if (p->Memory < sync::keys::kMinMemoryKiB || p->Time == 0 || p->Threads == 0 ||
      p->Salt.size() < sync::keys::kSaltSize || p->Salt.size() > 64) {
    return bad("kdf_params below the minimum");
  }
  return s;
}

Result<std::string> wrapped(const Json& j, const char* key) {
  const Json* o = CV_TRY(object(j, key));
  std::string s = o->dump();
  if (s.size() > 8 * 1024) return bad(fmt::format("{} is too large", key));
  auto w = sync::keys::ParseWrapped(s);
  if (!w.ok() || w->V != 1 || w->Nonce.size() != 24 || w->Box.size() < 16) {
    return bad(fmt::format("{} is not valid", key));
  }
  return s;
}

Result<std::string> recipient(const Json& j) {
  auto r = CV_TRY(text(j, "recipient", 128));
  if (!age::X25519Recipient::Parse(r).ok()) return bad("recipient is not an age recipient");
  return r;
}

base::Status pushHeader(const Json& j, PushBody& p) {
  const Json* h = CV_TRY(object(j, "header"));
  p.header_json = h->dump();
  auto header = sync::blob::ParseHeader(p.header_json);
  if (!header.ok()) return bad(header.error().message());
  p.header = std::move(header).value();
  return base::Ok();
}

Result<PushBody> push(const Json& j) {
  PushBody p;
  CV_TRY(pushHeader(j, p));
  p.blob = CV_TRY(bytes(j, "blob", 1, sync::blob::kMaxBlobBytes, false));
  return p;
}

// A push body as devices write it, {"blob":"BASE64",...}, read without handing the blob's text
// to the JSON parser, which spends most of a push's server time lexing it byte by byte. The blob
// text is cut out where it stands and the rest, with an empty string in its place, parsed as
// usual. Base64 text needs no escaping in JSON, so the rest is valid JSON, with the same keys and
// values, exactly when the whole body is. Anything else (another spelling, an escape in the
// blob, any error) returns nothing and the body takes the general path, which gives the answer.
std::optional<PushBody> quickPush(std::string_view body) {
  constexpr std::string_view kOpening = R"({"blob":")";
  if (!body.starts_with(kOpening)) return std::nullopt;
  size_t end = body.find('"', kOpening.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = body.substr(kOpening.size(), end - kOpening.size());
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  if (text.size() > (sync::blob::kMaxBlobBytes + 2) / 3 * 4) return std::nullopt;
  auto blob = crypto::DecodeBase64Public(text);
  if (!blob.ok() || blob->empty() || blob->size() > sync::blob::kMaxBlobBytes) {
    return std::nullopt;
  }
  std::string rest(kOpening);
  rest.append(body.substr(end));
  auto j = parseObject(rest);
  PushBody p;
  if (!j.ok() || !exactKeys(*j, {"blob", "header"}).ok() || !pushHeader(*j, p).ok()) {
    return std::nullopt;
  }
  p.blob = std::move(blob).value();
  return p;
}

Result<EnrolBody> enrolment(const Json& e) {
  CV_TRY(exactKeys(e, {"device_id", "name", "public_key", "enrolled_at", "sig"}));
  CV_TRY(text(e, "device_id", sync::blob::kMaxDeviceIDBytes));
  if (!e.at("name").is_string() ||
      e.at("name").get_ref<const std::string&>().size() > kMaxDeviceNameBytes) {
    return bad("name must be a string of at most 256 bytes");
  }
  CV_TRY(bytes(e, "public_key", 32, 32));
  CV_TRY(text(e, "enrolled_at", 64));
  CV_TRY(bytes(e, "sig", 64, 64));
  EnrolBody out;
  out.json = e.dump();
  auto parsed = sync::blob::ParseEnrolment(out.json);
  if (!parsed.ok()) return bad(parsed.error().message());
  out.enrolment = std::move(parsed).value();
  return out;
}

}  // namespace

Result<SignupBody> ParseSignup(std::string_view body) {
  Json j = CV_TRY(parseObject(body));
  CV_TRY(exactKeys(j, {"email", "auth_key", "kdf_params", "wrapped_by_kek", "wrapped_by_recovery",
                       "verify_key", "recipient"}));
  SignupBody s;
  s.email = CV_TRY(email(j));
  s.auth_key = CV_TRY(bytes(j, "auth_key", 32, 32));
  s.kdf_params = CV_TRY(kdfParams(j));
  s.wrapped_by_kek = CV_TRY(wrapped(j, "wrapped_by_kek"));
  s.wrapped_by_recovery = CV_TRY(wrapped(j, "wrapped_by_recovery"));
  s.verify_key = CV_TRY(bytes(j, "verify_key", 32, 32));
  s.recipient = CV_TRY(recipient(j));
  return s;
}

Result<std::string> ParseEmail(std::string_view body) {
  Json j = CV_TRY(parseObject(body));
  CV_TRY(exactKeys(j, {"email"}));
  return email(j);
}

Result<LoginBody> ParseLogin(std::string_view body) {
  Json j = CV_TRY(parseObject(body));
  CV_TRY(exactKeys(j, {"auth_key", "email"}));
  LoginBody l;
  l.email = CV_TRY(email(j));
  l.auth_key = CV_TRY(bytes(j, "auth_key", 32, 32));
  return l;
}

Result<RefreshBody> ParseRefresh(std::string_view body) {
  Json j = CV_TRY(parseObject(body));
  CV_TRY(exactKeys(j, {"refresh_token", "sig", "ts"}));
  RefreshBody r;
  r.refresh_token = CV_TRY(text(j, "refresh_token", kMaxTokenBytes));
  r.sig = CV_TRY(bytes(j, "sig", 64, 64));
  auto ts = base::Time::Parse(CV_TRY(text(j, "ts", 64)));
  if (!ts.ok()) return bad("ts is not an RFC 3339 time");
  r.ts = *ts;
  return r;
}

Result<PushBody> ParsePush(std::string_view body) {
  if (auto quick = quickPush(body)) return std::move(*quick);
  Json j = CV_TRY(parseObject(body));
  CV_TRY(exactKeys(j, {"blob", "header"}));
  return push(j);
}

Result<EnrolBody> ParseEnrol(std::string_view body) {
  Json j = CV_TRY(parseObject(body));
  return enrolment(j);
}

Result<RotateBody> ParseRotate(std::string_view body) {
  Json j = CV_TRY(parseObject(body));
  CV_TRY(exactKeys(j, {"wrapped_by_kek", "wrapped_by_recovery", "verify_key", "recipient",
                       "enrolment", "header", "blob"}));
  RotateBody r;
  r.wrapped_by_kek = CV_TRY(wrapped(j, "wrapped_by_kek"));
  r.wrapped_by_recovery = CV_TRY(wrapped(j, "wrapped_by_recovery"));
  r.verify_key = CV_TRY(bytes(j, "verify_key", 32, 32));
  r.recipient = CV_TRY(recipient(j));
  const Json* e = CV_TRY(object(j, "enrolment"));
  r.enrolment = CV_TRY(enrolment(*e));
  r.push = CV_TRY(push(j));
  return r;
}

Result<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return bad("not a version number");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad("not a version number");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return bad("not a version number");
    v = v * 10 + d;
  }
  return v;
}

Result<uint64_t> ParseVersionTag(std::string_view tag) {
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') {
    tag = tag.substr(1, tag.size() - 2);
  }
  return ParseDecimal(tag);
}

}  // namespace cv::syncd
