/*
 * Talks to the sync server over HTTP with JSON bodies, using a libcurl that is loaded at run time.
 * Each public method builds a request body, passes it to callFull, and reads the reply through
 * decode and Reader, or through its own parse for device lists. callFull owns the transfer: it
 * prepares the curl handle, collects the reply through callbacks and maps the status to a result
 * or an error. Signup, Login and Refresh store the access token in Token, and callFull sends it
 * with each later request. A Client reuses one curl handle, so its calls must not overlap.
 */
#include "sync/client/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "crypto/base64.h"

namespace cv::sync::client {

// callFull wraps these two for 404 and 409, so callers can test for them with base::Is whatever
// message the server added.
const base::Error ErrNotFound("not found");
const base::Error ErrVaultChanged("vault changed on the server");

namespace {

using Json = nlohmann::ordered_json;
using base::Errorf;

// libcurl, and what it drags in (TLS, LDAP, Kerberos, HTTP/2, IDN, ...), is loaded by the first
// request instead of at start-up. Most cv processes never sync, and a long-running `cv tunnel up`
// spent most of its resident memory on those mapped libraries.
struct Curl {
  // The types come from the library headers through decltype, so calls through the table are
  // checked like direct ones although nothing is linked.
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  // The TLS hook below runs inside libcurl's OpenSSL back end; OpenSSL comes from the same load.
  decltype(&SSL_CTX_get_cert_store) ssl_ctx_get_cert_store;
  decltype(&X509_STORE_load_file) x509_store_load_file;
};

// Stores the symbol's address in `fn`; false means the library does not have it.
template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

base::Result<const Curl*> loadCurl() {
  // A static local is set up once, even when threads race for it. A failure is kept as well: later
  // calls get the same error without another attempt.
  static const base::Result<const Curl*> loaded = []() -> base::Result<const Curl*> {
    // Never closed: libcurl's global state lives as long as the process.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Errorf("sync server: cannot load libcurl: {}", dlerror());
    // Static, because the pointer returned below is used long after this lambda has ended.
    static Curl c{};
    // && stops at the first missing symbol, so dlerror() below names that one. The two OpenSSL
    // names are found through libcurl's handle because dlsym also searches the libraries it
    // depends on.
    bool ok = bind(lib, "curl_global_init", c.global_init) &&
              bind(lib, "curl_easy_init", c.easy_init) &&
              bind(lib, "curl_easy_reset", c.easy_reset) &&
              bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
              bind(lib, "curl_easy_setopt", c.easy_setopt) &&
              bind(lib, "curl_easy_perform", c.easy_perform) &&
              bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
              bind(lib, "curl_easy_strerror", c.easy_strerror) &&
              bind(lib, "curl_slist_append", c.slist_append) &&
              bind(lib, "curl_slist_free_all", c.slist_free_all) &&
              bind(lib, "SSL_CTX_get_cert_store", c.ssl_ctx_get_cert_store) &&
              bind(lib, "X509_STORE_load_file", c.x509_store_load_file);
    if (!ok) return Errorf("sync server: libcurl lacks {}", dlerror());
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Errorf("sync server: cannot start libcurl");
    }
    return &c;
  }();
  return loaded;
}

// Filled by onBody and onHeader during a transfer; callFull keeps it on its stack until the
// transfer has ended.
struct Response {
  std::string body;
  std::string etag;
  bool truncated = false;
};

size_t onBody(char* p, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<Response*>(userdata);
  size_t len = size * n;
  // Cannot go below zero, since the body is never let past the limit. With 10 bytes of room and 16
  // arriving, 10 are kept and the transfer ends.
  size_t room = kMaxResponseBytes - r->body.size();
  if (len > room) {
    r->body.append(p, room);
    // Lets callFull tell this deliberate stop from a real write error, as curl reports both with
    // the same code.
    r->truncated = true;
    return 0;  // ends the transfer; what was read is all we keep
  }
  r->body.append(p, len);
  return len;
}

// Called once for each header line. It keeps the ETag with its quotes, for parseETag to strip; a
// later ETag line replaces an earlier one.
size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
  auto* r = static_cast<Response*>(userdata);
  std::string_view line(p, size * n);
  // The line has no closing NUL, so its length is checked before the comparison. Header names
  // ignore case.
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    r->etag = std::string(base::TrimSpace(line.substr(5)));
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

// curl calls this regularly during a transfer, and a non-zero answer aborts it; that is how a
// cancelled context stops a running request.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(userdata)->Done() ? 1 : 0;
}

// Certificates named by CORVANE_SYNC_CA join the system's trust store rather than replace it.
CURLcode addExtraCA(CURL*, void* ssl_ctx, void* path) {
  const Curl& api = **loadCurl();  // loaded: this runs inside a request
  X509_STORE* store = api.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (api.x509_store_load_file(store, static_cast<const char*>(path)) != 1) {
    // Fails the connection when the named file cannot be loaded, instead of going on without its
    // certificates.
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Version 7 becomes "7" with the quotes, the form an entity tag has in If-Match and If-None-Match.
std::string quoteVersion(uint64_t v) { return fmt::format("\"{}\"", v); }

// Gives 0 when the tag is not a plain number: W/"12" and "12" give 12, while "12a", an empty tag
// or a number beyond 64 bits give 0.
uint64_t parseETag(std::string_view etag) {
  etag = base::TrimSpace(etag);
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(etag.data(), etag.data() + etag.size(), v);
  // from_chars stops quietly at the first non-digit, so the end pointer must be checked as well as
  // the error.
  if (ec != std::errc() || ptr != etag.data() + etag.size()) return 0;
  return v;
}

base::Error badResponse(std::string_view why) {
  return Errorf("sync server: bad response: {}", why);
}

// Reads a 2xx body; an empty body decodes as an empty object.
base::Result<Json> decode(const std::string& body) {
  // The parser would throw on empty text. With an empty object instead, a caller that needs a
  // field reports that field as absent.
  if (base::TrimSpace(body).empty()) return Json::object();
  try {
    Json j = Json::parse(body);
    if (!j.is_object()) return badResponse("not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return badResponse(e.what());
  }
}

// Field readers: absent fields stay at their zero value, wrong types are bad responses.
struct Reader {
  // A reference, so the JSON must outlive the Reader.
  const Json& j;
  // Readers do not stop at a bad field; they note it here and return an empty value. Whoever uses
  // a Reader must check this after the last read and before trusting the values.
  std::optional<std::string> err;

  const Json* field(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key) {
    // Keeps the first failure, so the message names the earliest bad field read.
    if (!err) err = fmt::format("field {}", key);
  }
  std::string text(const char* key) {
    const Json* v = field(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return fail(key), std::string();
    return v->get<std::string>();
  }
  // Returns an object as compact text. Spacing may differ from what the server sent, but
  // ordered_json keeps the order of the keys.
  std::string raw(const char* key) {
    const Json* v = field(key);
    if (v == nullptr) return {};
    if (!v->is_object()) return fail(key), std::string();
    return v->dump();
  }
  uint64_t unsignedNumber(const char* key) {
    const Json* v = field(key);
    if (v == nullptr) return 0;
    if (!v->is_number_unsigned()) return fail(key), 0;
    return v->get<uint64_t>();
  }
  crypto::Bytes bytes(const char* key) {
    std::string t = text(key);
    // Absent, null and empty texts all stop here and give no bytes, without reaching the decoder.
    if (t.empty()) return {};
    auto b = crypto::DecodeBase64(t);
    if (!b.ok()) return fail(key), crypto::Bytes();
    return std::move(*b);
  }
  base::Time time(const char* key) {
    std::string t = text(key);
    if (t.empty()) return {};
    auto tm = base::Time::Parse(t);
    if (!tm.ok()) return fail(key), base::Time();
    return *tm;
  }
};

// Simple fields gather their error in the Reader, while a malformed "enrolments" or "revoked"
// returns at once and so is reported first. An absent token is accepted here; Login checks for it
// itself.
base::Result<Account> readAccount(const Json& j) {
  Reader r{j, {}};
  Account a;
  a.AccessToken = r.text("access_token");
  a.KDFParams = r.raw("kdf_params");
  a.WrappedByKEK = r.raw("wrapped_by_kek");
  a.WrappedByRecovery = r.raw("wrapped_by_recovery");
  a.VerifyKey = r.bytes("verify_key");
  a.Recipient = r.text("recipient");
  a.IdentityGen = static_cast<int64_t>(r.unsignedNumber("identity_gen"));
  a.LatestVersion = r.unsignedNumber("latest_version");
  if (const Json* e = r.field("enrolments")) {
    if (!e->is_array()) return badResponse("field enrolments");
    // Each entry is kept as JSON text and is not examined here.
    for (const Json& x : *e) a.Enrolments.push_back(x.dump());
  }
  if (const Json* rv = r.field("revoked")) {
    if (!rv->is_object()) return badResponse("field revoked");
    for (const auto& [id, v] : rv->items()) {
      // One bad entry refuses the whole account, so no revocation is dropped unnoticed.
      if (!v.is_number_unsigned()) return badResponse("field revoked");
      a.Revoked[id] = v.get<uint64_t>();
    }
  }
  if (r.err) return badResponse(*r.err);
  return a;
}

base::Result<Version> readVersion(const Json& j) {
  Reader r{j, {}};
  Version v;
  v.Number = r.unsignedNumber("version");
  v.Header = r.raw("header");
  v.Blob = r.bytes("blob");
  if (r.err) return badResponse(*r.err);
  return v;
}

// Embeds a JSON object the caller holds as text.
Json embed(const std::string& text) {
  // Parsing puts the object itself into the request: {"a":1} is sent as an object and not as a
  // quoted string.
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return Json();  // the server refuses null where it wants an object
  }
}

std::string body(const Json& j) { return j.dump() + "\n"; }

}  // namespace

// Picks a readable text from an error reply: a non-empty "error" string if the body is a JSON
// object with one, otherwise the trimmed body, cut after 200 bytes. A body that is not JSON, such
// as a proxy's HTML page, takes the second way.
std::string message(std::string_view raw) {
  try {
    Json j = Json::parse(raw);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  } catch (const std::exception&) {
  }
  std::string_view t = base::TrimSpace(raw);
  if (t.size() > 200) return std::string(t.substr(0, 200)) + "\u2026";
  return std::string(t);
}

// The curl state of one Client, kept between requests. `api` is set before `curl` is created, so
// the destructor can rely on it whenever `curl` is not null.
struct Client::Handle {
  const Curl* api = nullptr;
  CURL* curl = nullptr;
  std::string ca;  // CORVANE_SYNC_CA, kept alive for the TLS callback
  ~Handle() {
    if (curl != nullptr) api->easy_cleanup(curl);
  }
};

// Loads and connects nothing; that waits for the first callFull. The environment variable is read
// once here, so later changes to it do not affect this client.
Client::Client(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), timeout_(timeout), h_(std::make_unique<Handle>()) {
  if (const char* ca = std::getenv("CORVANE_SYNC_CA"); ca != nullptr) h_->ca = ca;
}
// Defaulted here and not in the header, because destroying h_ needs the full definition of Handle.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Runs one request. `call.out` receives the body on 200 and 201 alone, and `call.etag` receives
// the tag for every status once the transfer succeeds. The returned number is 200, 201, 204 or
// 304; any other status is an error.
base::Result<int> Client::callFull(const base::Context& ctx, const Call& call) {
  // A context that is already finished returns before libcurl is loaded.
  if (auto e = ctx.Err()) return Errorf("sync server: {}", *e);
  if (h_->api == nullptr) {
    auto api = loadCurl();
    if (!api) return api.error();
    h_->api = *api;
  }
  const Curl& api = *h_->api;
  if (h_->curl == nullptr) {
    h_->curl = api.easy_init();
    if (h_->curl == nullptr) return Errorf("sync server: cannot start an HTTP client");
  } else {
    // Clears the options of the previous request, so its body, headers and callback pointers
    // cannot leak into this one; everything needed is set again below.
    api.easy_reset(h_->curl);  // keeps the connection cache
  }
  CURL* c = h_->curl;
  std::string url = base_ + call.path;
  auto timeout = timeout_;
  if (auto d = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
    // curl reads a timeout of 0 as no limit, so an expired deadline becomes 1 ms. With a 30 s
    // timeout and 5 s left the request gets 5 s; with 20 ms overdue it gets 1 ms.
    timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(1)));
  }
  curl_slist* hdrs = nullptr;
  hdrs = api.slist_append(hdrs, "Content-Type: application/json");
  hdrs = api.slist_append(hdrs, "User-Agent: corvane-sync/1");
  // An empty value removes the header, so curl does not wait for a "100 Continue" before sending a
  // larger body.
  hdrs = api.slist_append(hdrs, "Expect:");
  std::string auth;
  if (!Token.empty()) {
    auth = "Authorization: Bearer " + Token;
    hdrs = api.slist_append(hdrs, auth.c_str());
  }
  for (const auto& h : call.headers) hdrs = api.slist_append(hdrs, h.c_str());
  Response resp;
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  // Changes only the method word. A PUT is thus sent like a POST with another name, and a DELETE
  // without a body like a GET.
  api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.body) {
    // curl keeps this pointer and makes no copy, so the body must stay in place until easy_perform
    // returns. The size is given so that curl does not look for a closing NUL.
    api.easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  } else if (call.method == "GET") {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without this curl may use signals for timeouts, which is unsafe in a program with threads.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the token and body go to no other address; a 302 ends as an
  // error in the switch below.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  // Progress calls are off by default; without this line onProgress would never run and a cancel
  // would go unnoticed.
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!h_->ca.empty()) {
    api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addExtraCA);
    // Points into the Handle, which outlives the transfer; addExtraCA gets it back as `path`.
    api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, h_->ca.data());
  }
  CURLcode rc = api.easy_perform(c);
  // Not earlier: curl uses the list without copying it while the transfer runs.
  api.slist_free_all(hdrs);
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A reply cut at the size limit still goes on to the status check, so a 404 with a huge page is
  // still reported as ErrNotFound.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && resp.truncated)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      if (auto e = ctx.Err()) return Errorf("sync server: {}", *e);
    }
    // The time limit may have come from the context's deadline; then the context's own reason is
    // reported and not curl's.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) {
      return Errorf("sync server: {}", *ctx.Err());
    }
    return Errorf("sync server: {}", api.easy_strerror(rc));
  }
  // Set before the status is judged, because PutVault needs the tag of a 409.
  if (call.etag != nullptr) *call.etag = resp.etag;
  switch (status) {
    case 200:
    case 201:
      if (call.out != nullptr) *call.out = std::move(resp.body);
      return static_cast<int>(status);
    case 204:
    case 304:
      return static_cast<int>(status);
    case 401:
      return Errorf("not signed in, or the session expired");
    case 404:
      return Wrap(ErrNotFound, "{}: {}", ErrNotFound, message(resp.body));
    case 409:
      return Wrap(ErrVaultChanged, "{}: {}", ErrVaultChanged, message(resp.body));
    case 429:
      return Errorf("too many attempts; wait a minute");
    default:
      return Errorf("sync server: {} {}", status, message(resp.body));
  }
}

base::Result<std::string> Client::Signup(const base::Context& ctx, const SignupRequest& r) {
  Json j;
  j["email"] = r.Email;
  j["auth_key"] = crypto::EncodeBase64(r.AuthKey);
  j["kdf_params"] = embed(r.KDFParams);
  j["wrapped_by_kek"] = embed(r.WrappedByKEK);
  j["wrapped_by_recovery"] = embed(r.WrappedByRecovery);
  j["verify_key"] = crypto::EncodeBase64(r.VerifyKey);
  j["recipient"] = r.Recipient;
  std::string out;
  CV_TRY(callFull(ctx, {"POST", "/v1/signup", body(j), {}, &out}));
  Json resp = CV_TRY(decode(out));
  Reader rd{resp, {}};
  std::string token = rd.text("access_token");
  if (rd.err || token.empty()) return badResponse("no access token");
  // Set only after the reply has been checked, so a failed signup leaves the earlier token in
  // place.
  Token = token;
  return token;
}

base::Result<std::string> Client::LoginParams(const base::Context& ctx, const std::string& email) {
  nlohmann::json j;  // keys in byte order
  j["email"] = email;
  std::string out;
  CV_TRY(callFull(ctx, {"POST", "/v1/login/params", j.dump() + "\n", {}, &out}));
  Json resp = CV_TRY(decode(out));
  Reader rd{resp, {}};
  // Handed back as JSON text, not interpreted here. Token stays as it was.
  std::string params = rd.raw("kdf_params");
  if (rd.err || params.empty()) return badResponse("no kdf params");
  return params;
}

base::Result<Account> Client::Login(const base::Context& ctx, const std::string& email,
                                    crypto::ByteView auth_key) {
  nlohmann::json j;
  j["auth_key"] = crypto::EncodeBase64(auth_key);
  j["email"] = email;
  std::string out;
  CV_TRY(callFull(ctx, {"POST", "/v1/login", j.dump() + "\n", {}, &out}));
  Account a = CV_TRY(readAccount(CV_TRY(decode(out))));
  // readAccount lets an absent token pass, but a login without one is of no use.
  if (a.AccessToken.empty()) return badResponse("no access token");
  Token = a.AccessToken;
  return a;
}

base::Status Client::Refresh(const base::Context& ctx, const std::string& refresh_token,
                             crypto::ByteView sig, base::Time at) {
  nlohmann::json j;
  j["refresh_token"] = refresh_token;
  j["sig"] = crypto::EncodeBase64(sig);
  // Drops the fraction of a second: 12:00:05.75 is sent as 12:00:05.
  j["ts"] = base::Time::FromUnix(at.UnixSec(), 0).Format();
  std::string out;
  CV_TRY(callFull(ctx, {"POST", "/v1/refresh", j.dump() + "\n", {}, &out}));
  Json resp = CV_TRY(decode(out));
  Reader rd{resp, {}};
  std::string token = rd.text("access_token");
  if (rd.err || token.empty()) return badResponse("no access token");
  Token = token;
  return base::Ok();
}

base::Result<Account> Client::GetAccount(const base::Context& ctx) {
  std::string out;
  CV_TRY(callFull(ctx, {"GET", "/v1/account", std::nullopt, {}, &out}));
  // Token is left alone, even if the reply carries one.
  return readAccount(CV_TRY(decode(out)));
}

base::Result<VaultAnswer> Client::GetVault(const base::Context& ctx, uint64_t known) {
  std::vector<std::string> hdrs;
  // With known = 7 the server may answer 304 when 7 is still the latest; 0 means nothing is known
  // and asks without a condition.
  if (known > 0) hdrs.push_back("If-None-Match: " + quoteVersion(known));
  std::string out;
  int status = CV_TRY(callFull(ctx, {"GET", "/v1/vault", std::nullopt, hdrs, &out}));
  VaultAnswer a;
  a.Status = status;
  // For 204 and 304 there is no body, so Version stays empty and the caller must look at Status
  // first.
  if (status == 200 || status == 201) a.Version = CV_TRY(readVersion(CV_TRY(decode(out))));
  return a;
}

base::Result<Version> Client::GetVersion(const base::Context& ctx, uint64_t n) {
  std::string out;
  CV_TRY(callFull(ctx, {"GET", fmt::format("/v1/vault/{}", n), std::nullopt, {}, &out}));
  return readVersion(CV_TRY(decode(out)));
}

// Stores a new vault only if the server still holds version `if_match`; otherwise the error is
// ErrVaultChanged. `current` may be null.
base::Result<uint64_t> Client::PutVault(const base::Context& ctx, uint64_t if_match,
                                        crypto::ByteView blob, const std::string& header,
                                        uint64_t* current) {
  Json j;  // keys in byte order: blob, header
  j["blob"] = crypto::EncodeBase64(blob);
  j["header"] = embed(header);
  std::string out;
  std::string etag;
  // CV_TRY would return at once here, but a 409 still has its ETag to hand over.
  auto st = callFull(
      ctx, {"PUT", "/v1/vault", body(j), {"If-Match: " + quoteVersion(if_match)}, &out, &etag});
  // Cleared first, so that 0 tells the caller the server's version is not known: after success,
  // after any other error, or when the 409 had no usable tag.
  if (current != nullptr) *current = 0;
  if (!st.ok()) {
    if (current != nullptr && base::Is(st.error(), ErrVaultChanged)) *current = parseETag(etag);
    return std::move(st).error();
  }
  Json resp = CV_TRY(decode(out));
  Reader rd{resp, {}};
  uint64_t v = rd.unsignedNumber("version");
  if (rd.err) return badResponse(*rd.err);
  return v;
}

base::Result<uint64_t> Client::Rotate(const base::Context& ctx, uint64_t if_match,
                                      const RotateRequest& r) {
  // The new keys, enrolment, header and blob travel in one request under one If-Match, so a
  // changed vault refuses them together with ErrVaultChanged.
  Json j;
  j["wrapped_by_kek"] = embed(r.WrappedByKEK);
  j["wrapped_by_recovery"] = embed(r.WrappedByRecovery);
  j["verify_key"] = crypto::EncodeBase64(r.VerifyKey);
  j["recipient"] = r.Recipient;
  j["enrolment"] = embed(r.Enrolment);
  j["header"] = embed(r.Header);
  j["blob"] = crypto::EncodeBase64(r.Blob);
  std::string out;
  CV_TRY(callFull(
      ctx,
      {"POST", "/v1/identity/rotate", body(j), {"If-Match: " + quoteVersion(if_match)}, &out}));
  Json resp = CV_TRY(decode(out));
  Reader rd{resp, {}};
  uint64_t v = rd.unsignedNumber("version");
  if (rd.err) return badResponse(*rd.err);
  return v;
}

base::Result<std::string> Client::Enrol(const base::Context& ctx,
                                        const std::string& enrolment_json) {
  std::string out;
  CV_TRY(callFull(ctx, {"POST", "/v1/devices", body(embed(enrolment_json)), {}, &out}));
  Json resp = CV_TRY(decode(out));
  Reader rd{resp, {}};
  // The refresh token goes to the caller and is not kept in the Client; Refresh takes it back as
  // an argument.
  std::string token = rd.text("refresh_token");
  if (rd.err || token.empty()) return badResponse("no refresh token");
  return token;
}

base::Result<std::vector<Device>> Client::Devices(const base::Context& ctx) {
  std::string out;
  CV_TRY(callFull(ctx, {"GET", "/v1/devices", std::nullopt, {}, &out}));
  std::vector<Device> list;
  // decode is not used here, since it refuses a bare array; an empty body counts as no devices.
  if (base::TrimSpace(out).empty()) return list;
  Json j;
  try {
    j = Json::parse(out);
  } catch (const std::exception& e) {
    return badResponse(e.what());
  }
  // A bare list, or an object holding it under "devices".
  if (j.is_object() && j.contains("devices")) j = j["devices"];
  if (!j.is_array()) return badResponse("not a device list");
  for (const Json& x : j) {
    if (!x.is_object()) return badResponse("not a device");
    Reader r{x, {}};
    Device d;
    d.DeviceID = r.text("device_id");
    d.Name = r.text("name");
    d.RevokedAtVersion = r.unsignedNumber("revoked_at_version");
    d.EnrolledAt = r.time("enrolled_at");
    d.LastSeen = r.time("last_seen");
    // Checked for each device; one bad entry fails the whole list, not just that device.
    if (r.err) return badResponse(*r.err);
    list.push_back(std::move(d));
  }
  return list;
}

base::Status Client::Revoke(const base::Context& ctx, const std::string& device_id) {
  // No `out` is given, so a body in the reply is dropped; the status alone decides.
  CV_TRY(callFull(ctx, {"DELETE", "/v1/devices/" + device_id, std::nullopt, {}}));
  return base::Ok();
}

}  // namespace cv::sync::client
