/*
 * Answers the requests of cv-syncd: Handle matches path and method, checks the bearer token where
 * a route needs one, and runs one handler that returns a Response. Handlers parse the body
 * strictly, call the storage, and turn failures into a status through fromError. Rules that depend
 * on an account's current state (version order, hash chain, signatures, revocations) are passed to
 * the storage as a check callback, which receives that state. Tokens reach the storage only as
 * SHA-256 hashes; the clear text appears once, in the reply that issues it. Init must succeed
 * before Handle is used, because loginParams needs the server secret.
 */
#include "syncd/service.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "base/time.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "sync/blob/blob.h"
#include "sync/blob/device.h"
#include "sync/keys/keys.h"
#include "syncd/requests.h"

namespace cv::syncd {
namespace {

using base::Result;
using Json = nlohmann::ordered_json;

// A signature, a revocation or an enrolment that does not hold: the request is understood but
// refused.
const base::Error ErrForbidden("forbidden");

// Written in hex this makes a 64-character token, which fits under the kMaxTokenBytes limit of 128
// that authenticate applies.
constexpr size_t kTokenBytes = 32;  // 256 bits

// The text given to these two helpers ends up in the client's reply through fromError, so it must
// hold nothing internal. authenticate is the exception: there Handle replaces the message with a
// fixed 401.
base::Error forbidden(std::string_view what) { return base::Wrap(ErrForbidden, "{}", what); }
base::Error badRequest(std::string_view what) { return base::Wrap(ErrBadRequest, "{}", what); }

Response reply(int status, const Json& body) {
  Response r;
  r.status = status;
  r.body = body.dump() + "\n";
  return r;
}

Response errorReply(int status, std::string_view message) {
  return reply(status, Json{{"error", message}});
}

// Version 7 becomes "7" with the quotes included, the form ParseVersionTag reads back from
// If-Match and If-None-Match.
std::string etag(uint64_t v) { return fmt::format("\"{}\"", v); }

// Storage failures are the server's fault; what the client did wrong is told to the client.
Response fromError(const base::Error& err) {
  // Wrapped errors still match their base error here, so callers can add detail without changing
  // the status. An error that matches none of the four is logged to stderr with its full message,
  // and the client sees only "internal error".
  if (base::Is(err, ErrBadRequest)) return errorReply(400, err.message());
  if (base::Is(err, ErrForbidden)) return errorReply(403, err.message());
  if (base::Is(err, ErrNotFound)) return errorReply(404, "not found");
  if (base::Is(err, ErrExists)) return errorReply(409, "an account with this e-mail exists");
  std::fprintf(stderr, "cv-syncd: internal error: %s\n", err.message().c_str());
  return errorReply(500, "internal error");
}

// Storing and looking up a token must both go through this function, or the stored and searched
// values would no longer meet.
crypto::Bytes tokenHash(std::string_view token) {
  auto d = crypto::Sha256(crypto::AsBytes(token));
  return {d.begin(), d.end()};
}

// E-mail addresses name accounts case-insensitively (ASCII only, which is what the local part
// of nearly every address uses).
std::string normalEmail(std::string e) {
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return e;
}

// Turns stored JSON text back into a value so that it is nested in the reply instead of appearing
// as a quoted string. Json::parse throws on malformed text, so only text that was valid JSON when
// stored may come here.
Json parsed(const std::string& stored) { return Json::parse(stored); }

Json versionJSON(const VersionRow& v) {
  return Json{{"version", v.version},
              {"header", parsed(v.header)},
              {"blob", crypto::EncodeBase64(v.blob)}};
}

// Shared by login and account, so a new field shows up in both replies. The enrolments and revoked
// values start as an explicit array and object, which makes an account without any give [] and {}
// rather than null.
Json accountJSON(const AccountState& s) {
  Json enrolments = Json::array();
  for (const auto& e : s.enrolments) enrolments.push_back(parsed(e.json));
  Json revoked = Json::object();
  for (const auto& [id, at] : s.revoked) revoked[id] = at;
  return Json{{"kdf_params", parsed(s.account.kdf_params)},
              {"wrapped_by_kek", parsed(s.account.wrapped_by_kek)},
              {"wrapped_by_recovery", parsed(s.account.wrapped_by_recovery)},
              {"verify_key", crypto::EncodeBase64(s.account.verify_key)},
              {"recipient", s.account.recipient},
              {"identity_gen", s.account.identity_gen},
              {"enrolments", std::move(enrolments)},
              {"revoked", std::move(revoked)},
              {"latest_version", s.account.latest_version}};
}

// A stored enrolment that does not parse is left out, not reported. Its device is then missing
// from the device map in putVault, so it cannot vouch for a new version.
std::vector<sync::blob::Enrolment> enrolmentsOf(const AccountState& s) {
  std::vector<sync::blob::Enrolment> out;
  for (const auto& e : s.enrolments) {
    auto parsed = sync::blob::ParseEnrolment(e.json);
    if (parsed.ok()) out.push_back(std::move(parsed).value());
  }
  return out;
}

// The checks every new version passes, against the state it will follow: the next number, the
// previous version's hash, and a signature by a device enrolled under `verify_key` and not
// revoked at that version, over this blob.
base::Status checkVersion(const AccountState& s, const PushBody& p,
                          const std::map<std::string, sync::blob::Device>& devices) {
  // With latest version 4 only 5 is accepted; 4 or 6 is a bad request. This concerns the number
  // inside the signed header and is separate from the If-Match base that the storage call
  // receives.
  if (p.header.Version != s.account.latest_version + 1) {
    return badRequest(fmt::format("header version {} does not follow version {}",
                                  p.header.Version, s.account.latest_version));
  }
  // The number alone would let a version built on different content follow this one; matching the
  // previous hash ties it to the exact predecessor.
  if (!crypto::ConstantTimeEqual(p.header.PrevHash, s.latest_hash)) {
    return badRequest("header does not continue the version chain");
  }
  // A failed signature is a 403, unlike the two checks above, which give 400: the body is well
  // formed but its signer is not accepted.
  auto ok = sync::blob::Verify(p.header, p.blob, devices);
  if (!ok.ok()) return forbidden(ok.error().message());
  return base::Ok();
}

// The hash is computed here from the header and blob instead of being taken from the client.
VersionRow versionRow(const PushBody& p) {
  auto h = p.header.Hash(p.blob);
  return VersionRow{p.header.Version, p.header_json, p.blob, crypto::Bytes(h.begin(), h.end())};
}

// Uses the same FormatFixed(6) as the enrolment times in enrol and rotate, so stored times share
// one format.
std::string nowText() { return base::Time::Now().Truncate(base::Duration(1000)).FormatFixed(6); }

}  // namespace

// Addresses and e-mails are counted by separate limiters, so exhausting one leaves the other's
// count alone. The server secret is not loaded here; Init does that because it can fail.
Service::Service(Storage& storage, Options options)
    : storage_(storage),
      options_(options),
      by_address_(options.limit_per_address),
      by_email_(options.limit_per_email) {}

base::Status Service::Init() {
  secret_ = CV_TRY(storage_.ServerSecret());
  return base::Ok();
}

// Exact paths are compared before the prefixes that carry a parameter. A known path with the wrong
// method gives 405 before any token is looked at, and an unknown path gives 404.
Response Service::Handle(const Request& req) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  // Sets the route name after the handler has run, so handlers need not know it. Paths with a
  // parameter pass a pattern such as /v1/vault/{n}, which keeps the set of names fixed whatever
  // number is asked for.
  auto route = [&](std::string name, auto&& fn) {
    Response r = fn();
    r.route = std::move(name);
    return r;
  };
  // Runs the handler only with an authenticated caller. ErrForbidden from authenticate means there
  // is no usable token, so it becomes 401 here rather than the 403 of fromError; a storage failure
  // still goes through fromError and is not mistaken for an expired session.
  auto authed = [&](std::string name, auto&& fn) {
    auto caller = authenticate(req);
    if (!caller.ok()) {
      Response r = base::Is(caller.error(), ErrForbidden)
                       ? errorReply(401, "not signed in, or the session expired")
                       : fromError(caller.error());
      r.route = std::move(name);
      return r;
    }
    Response r = fn(*caller);
    r.route = std::move(name);
    r.account_id = caller->account_id;
    return r;
  };
  auto wrong = [&](std::string name) {
    return route(std::move(name), [] { return errorReply(405, "method not allowed"); });
  };

  // Reading the server secret serves as the probe: the reply is "ok" only if the storage can
  // answer a real query.
  if (p == "/healthz") {
    if (m != "GET") return wrong(p);
    return route(p, [&] {
      auto ok = storage_.ServerSecret();
      return ok.ok() ? reply(200, Json{{"status", "ok"}}) : fromError(ok.error());
    });
  }
  if (p == "/v1/signup") return m == "POST" ? route(p, [&] { return signup(req); }) : wrong(p);
  if (p == "/v1/login/params") {
    return m == "POST" ? route(p, [&] { return loginParams(req); }) : wrong(p);
  }
  if (p == "/v1/login") return m == "POST" ? route(p, [&] { return login(req); }) : wrong(p);
  if (p == "/v1/refresh") return m == "POST" ? route(p, [&] { return refresh(req); }) : wrong(p);
  if (p == "/v1/account") {
    return m == "GET" ? authed(p, [&](const Caller& c) { return account(c); }) : wrong(p);
  }
  if (p == "/v1/vault") {
    if (m == "GET") return authed(p, [&](const Caller& c) { return getVault(req, c); });
    if (m == "PUT") return authed(p, [&](const Caller& c) { return putVault(req, c); });
    return wrong(p);
  }
  // The prefix is 10 characters long, so "/v1/vault/12" gives "12". A bare "/v1/vault/" gives an
  // empty string, which getVersion answers with 404.
  if (p.starts_with("/v1/vault/")) {
    std::string n = p.substr(10);
    return m == "GET" ? authed("/v1/vault/{n}",
                               [&](const Caller& c) { return getVersion(c, n); })
                      : wrong("/v1/vault/{n}");
  }
  if (p == "/v1/identity/rotate") {
    return m == "POST" ? authed(p, [&](const Caller& c) { return rotate(req, c); }) : wrong(p);
  }
  if (p == "/v1/devices") {
    if (m == "GET") return authed(p, [&](const Caller& c) { return devices(c); });
    if (m == "POST") return authed(p, [&](const Caller& c) { return enrol(req, c); });
    return wrong(p);
  }
  // The prefix is 12 characters long; what follows is the device id, whose length revoke checks,
  // including the empty case.
  if (p.starts_with("/v1/devices/")) {
    std::string id = p.substr(12);
    return m == "DELETE" ? authed("/v1/devices/{id}",
                                  [&](const Caller& c) { return revoke(c, id); })
                         : wrong("/v1/devices/{id}");
  }
  // Unknown paths share one route name, so arbitrary request paths do not turn into new names.
  return route("other", [] { return errorReply(404, "not found"); });
}

// Called twice per request: first with no e-mail (the client address is counted), then, once
// the body has been read, with the e-mail (only the e-mail is counted).
bool Service::limited(const Request& req, std::string_view email) {
  // True means the request must be refused. The e-mail has to be normalised already, since it is
  // the limiter's key as given.
  if (email.empty()) return !by_address_.Allow(req.remote_addr);
  return !by_email_.Allow(email);
}

// Returns the clear token, which cannot be recovered later because only its hash is stored. Signup
// and login pass an empty device id; refresh passes the device, which lets the storage refuse one
// that was revoked in the meantime.
Result<std::string> Service::issueToken(int64_t account_id, TokenKind kind,
                                        const std::string& device_id) {
  auto raw = CV_TRY(crypto::RandomBytes(kTokenBytes));
  std::string token = crypto::ToHex(raw);
  // Zero stands for no expiry, and authenticate reads it that way. Access tokens get an absolute
  // time in Unix seconds instead.
  int64_t expires = 0;
  if (kind == TokenKind::kAccess) {
    expires = base::Time::Now().UnixSec() + options_.access_ttl.count();
  }
  CV_TRY(storage_.PutToken(tokenHash(token), TokenRow{account_id, kind, device_id, expires}));
  return token;
}

// Every fault of the token itself comes back as ErrForbidden, while storage errors pass through
// CV_TRY unchanged; Handle relies on this difference to choose between 401 and another status.
Result<Service::Caller> Service::authenticate(const Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!req.authorization.starts_with(kBearer)) return forbidden("no token");
  std::string_view token = std::string_view(req.authorization).substr(kBearer.size());
  // The length limit comes before hashing, so an oversized header costs no hash and no lookup.
  if (token.empty() || token.size() > kMaxTokenBytes) return forbidden("bad token");
  auto hash = tokenHash(token);
  auto row = CV_TRY(storage_.FindToken(hash));
  // The lookup is by hash, so timing tells nothing about the token itself.
  if (!row || row->kind != TokenKind::kAccess) return forbidden("unknown token");
  // The expiry second itself is already too late: a token with expires_at 1000 is refused once the
  // clock reads 1000.
  if (row->expires_at != 0 && row->expires_at <= base::Time::Now().UnixSec()) {
    return forbidden("expired token");
  }
  // The hash travels with the caller because enrol passes it on to the storage.
  return Caller{row->account_id, row->device_id, std::move(hash)};
}

// Cheap refusals come first: the address limit, then the body size, then parsing. The e-mail limit
// has to wait until the body has yielded an address. loginParams and login keep the same order.
Response Service::signup(const Request& req) {
  if (limited(req, "")) return errorReply(429, "too many attempts");
  if (req.body.size() > kMaxSmallBody) return errorReply(413, "request body too large");
  auto body = ParseSignup(req.body);
  if (!body.ok()) return fromError(body.error());
  std::string email = normalEmail(body->email);
  if (limited(req, email)) return errorReply(429, "too many attempts");
  AccountRow a;
  a.email = email;
  // Only the SHA-256 of the auth key is kept; login hashes the given key the same way before
  // comparing.
  auto h = crypto::Sha256(body->auth_key);
  a.auth_key_hash.assign(h.begin(), h.end());
  a.kdf_params = body->kdf_params;
  a.wrapped_by_kek = body->wrapped_by_kek;
  a.wrapped_by_recovery = body->wrapped_by_recovery;
  a.verify_key = body->verify_key;
  a.recipient = body->recipient;
  // An address already in use fails with ErrExists, which fromError turns into 409.
  auto id = storage_.CreateAccount(a);
  if (!id.ok()) return fromError(id.error());
  auto token = issueToken(*id, TokenKind::kAccess, "");
  if (!token.ok()) return fromError(token.error());
  Response r = reply(201, Json{{"access_token", *token},
                               {"expires_in", options_.access_ttl.count()}});
  r.account_id = *id;
  return r;
}

// Gives a client the parameters it needs before it can log in. Known and unknown addresses both
// get a 200 with the same field, so the reply does not say whether an account exists.
Response Service::loginParams(const Request& req) {
  if (limited(req, "")) return errorReply(429, "too many attempts");
  if (req.body.size() > kMaxSmallBody) return errorReply(413, "request body too large");
  auto email = ParseEmail(req.body);
  if (!email.ok()) return fromError(email.error());
  std::string e = normalEmail(*email);
  if (limited(req, e)) return errorReply(429, "too many attempts");
  auto account = storage_.FindAccount(e);
  if (!account.ok()) return fromError(account.error());
  if (*account) return reply(200, Json{{"kdf_params", parsed((*account)->kdf_params)}});
  // An unknown address gets the parameters a new account would have, with a salt that is the
  // same at every ask and that nobody without the server secret can tell from a random one.
  auto mac = crypto::HmacSha256(secret_, crypto::AsBytes("kdf salt\n" + e));
  // The salt is the first kSaltSize bytes of the 32-byte HMAC, so kSaltSize must not exceed 32.
  // The cost values must stay equal to those new accounts use, or the made-up answer would stand
  // out.
  sync::keys::KDFParams fake{sync::keys::kDefaultMemoryKiB, sync::keys::kDefaultPasses,
                             sync::keys::kDefaultLanes,
                             crypto::Bytes(mac.begin(), mac.begin() + sync::keys::kSaltSize)};
  return reply(200, Json{{"kdf_params", Json::parse(fake.Marshal())}});
}

Response Service::login(const Request& req) {
  if (limited(req, "")) return errorReply(429, "too many attempts");
  if (req.body.size() > kMaxSmallBody) return errorReply(413, "request body too large");
  auto body = ParseLogin(req.body);
  if (!body.ok()) return fromError(body.error());
  std::string e = normalEmail(body->email);
  if (limited(req, e)) return errorReply(429, "too many attempts");
  auto account = storage_.FindAccount(e);
  if (!account.ok()) return fromError(account.error());
  auto given = crypto::Sha256(body->auth_key);
  // Unknown addresses compare against a value no auth key hashes to, at the same cost.
  crypto::Bytes stored = *account ? (*account)->auth_key_hash : crypto::Bytes(32, 0);
  // The comparison stands left of && so that it runs for unknown addresses too; swapped, the
  // missing account would skip it and change the timing. The has_value test still makes an unknown
  // address fail whatever the comparison says, and guards the dereference below.
  bool match = crypto::ConstantTimeEqual(given, stored) && account->has_value();
  if (!match) return errorReply(401, "wrong e-mail or auth key");
  int64_t id = (*account)->id;
  // The state is loaded before the token is issued, so a failed load leaves no unused token
  // behind.
  auto state = storage_.LoadState(id);
  if (!state.ok()) return fromError(state.error());
  auto token = issueToken(id, TokenKind::kAccess, "");
  if (!token.ok()) return fromError(token.error());
  Json out{{"access_token", *token}, {"expires_in", options_.access_ttl.count()}};
  Json fields = accountJSON(*state);
  // Copies the account fields to the top level beside the token. A field named access_token or
  // expires_in in accountJSON would overwrite the value set above.
  for (auto& [k, v] : fields.items()) out[k] = v;
  Response r = reply(200, out);
  r.account_id = id;
  return r;
}

// Trades a refresh token plus a device signature for a new access token, without a bearer token.
// Both proofs are needed: the stored token names the account and device, and the signature shows
// possession of that device's key. Most refusals share one message, so the client is not told
// which check failed.
Response Service::refresh(const Request& req) {
  if (limited(req, "")) return errorReply(429, "too many attempts");
  if (req.body.size() > kMaxSmallBody) return errorReply(413, "request body too large");
  auto body = ParseRefresh(req.body);
  if (!body.ok()) return fromError(body.error());
  auto refused = [] { return errorReply(401, "refresh refused"); };
  // The skew is positive when the client's time lies in the past and negative when it is ahead,
  // hence the two comparisons. With a limit of five minutes, a request stamped exactly five
  // minutes off still passes and anything further is refused.
  auto skew = base::Time::Now().Sub(body->ts);
  auto limit = std::chrono::duration_cast<base::Duration>(options_.refresh_skew);
  if (skew > limit || skew < -limit) return errorReply(401, "refresh time is too far off");
  auto row = storage_.FindToken(tokenHash(body->refresh_token));
  if (!row.ok()) return fromError(row.error());
  // The kind is checked as well as existence, so an access token cannot be used to obtain further
  // access tokens.
  if (!*row || (*row)->kind != TokenKind::kRefresh) return refused();
  int64_t id = (*row)->account_id;
  const std::string& device = (*row)->device_id;
  auto state = storage_.LoadState(id);
  if (!state.ok()) return fromError(state.error());
  if (state->revoked.contains(device)) return refused();
  // The loop has no break on purpose: the last match wins, which depends on LoadState listing
  // enrolments oldest first. The pointer refers into state, which must stay alive and unchanged
  // until the signature is checked.
  const EnrolmentRow* enrolled = nullptr;
  for (const auto& e : state->enrolments) {
    if (e.device_id == device) enrolled = &e;  // the newest enrolment holds the key in use
  }
  if (enrolled == nullptr) return refused();
  // The signed message is built from both the token and the time, so a captured signature cannot
  // be reused with a fresher timestamp.
  auto message = sync::blob::refreshCanonical(body->refresh_token, body->ts);
  if (!crypto::Ed25519Verify(enrolled->public_key, crypto::AsBytes(message), body->sig)) {
    return refused();
  }
  // Revoked since the state was read: the storage refuses to store the token.
  auto token = issueToken(id, TokenKind::kAccess, device);
  // Without this case the ErrNotFound would reach the client as a 404 instead of the usual
  // refusal.
  if (!token.ok() && base::Is(token.error(), ErrNotFound)) return refused();
  if (!token.ok()) return fromError(token.error());
  (void)storage_.TouchDevice(id, device, nowText());
  // Only an access token is returned; the client goes on using the refresh token it has.
  Response r = reply(200, Json{{"access_token", *token},
                               {"expires_in", options_.access_ttl.count()}});
  r.account_id = id;
  return r;
}

Response Service::account(const Caller& c) {
  auto state = storage_.LoadState(c.account_id);
  if (!state.ok()) return fromError(state.error());
  return reply(200, accountJSON(*state));
}

Response Service::getVault(const Request& req, const Caller& c) {
  auto latest = storage_.LatestNumber(c.account_id);
  if (!latest.ok()) return fromError(latest.error());
  // Lets a client that is up to date avoid the blob: with If-None-Match "5" and latest version 5
  // the reply is an empty 304. A tag that does not parse is ignored and the full reply follows.
  if (!req.if_none_match.empty()) {
    auto known = ParseVersionTag(req.if_none_match);
    // The test for more than 0 keeps an account without versions out of the 304 path, even if the
    // client sends "0"; it gets the 204 below.
    if (known.ok() && *known == *latest && *latest > 0) {
      Response r;
      r.status = 304;
      r.etag = etag(*latest);
      return r;
    }
  }
  auto v = storage_.Latest(c.account_id);
  if (!v.ok()) return fromError(v.error());
  if (!*v) {
    Response r;
    r.status = 204;
    return r;
  }
  Response r = reply(200, versionJSON(**v));
  // The tag comes from the row being sent, not from the number read earlier, since a push may have
  // landed between the two reads.
  r.etag = etag((*v)->version);
  return r;
}

Response Service::getVersion(const Caller& c, std::string_view n) {
  auto num = ParseDecimal(n);
  // The number is part of the path, so a malformed one is an unknown resource (404) and not a bad
  // request.
  if (!num.ok()) return errorReply(404, "not found");
  auto v = storage_.Version(c.account_id, *num);
  if (!v.ok()) return fromError(v.error());
  return reply(200, versionJSON(*v));
}

Response Service::putVault(const Request& req, const Caller& c) {
  if (req.body.size() > kMaxLargeBody) return errorReply(413, "request body too large");
  // A push must say which version it builds on; without that, a client could replace a version it
  // has never seen.
  if (req.if_match.empty()) return errorReply(428, "If-Match is required");
  auto base = ParseVersionTag(req.if_match);
  if (!base.ok()) return errorReply(400, "If-Match must name a version");
  auto body = ParsePush(req.body);
  if (!body.ok()) return fromError(body.error());
  // Passed to Push rather than called here, because the account state comes from the storage. It
  // captures the body and base by reference, so it may only run while this call is in progress.
  auto check = [&](const AccountState& s) {
    auto devices = sync::blob::Devices(enrolmentsOf(s), s.revoked, s.account.verify_key);
    return checkVersion(s, *body, devices);
  };
  auto w = storage_.Push(c.account_id, *base, check, versionRow(*body));
  if (!w.ok()) return fromError(w.error());
  // The base was no longer the latest version. If the client sent "4" and the latest is 6, it gets
  // a 409 with ETag "6" and can fetch, merge and try again.
  if (!w->ok) {
    Response r = errorReply(409, fmt::format("the latest version is {}", w->version));
    r.etag = etag(w->version);
    return r;
  }
  Response r = reply(200, Json{{"version", w->version}});
  r.etag = etag(w->version);
  return r;
}

Response Service::rotate(const Request& req, const Caller& c) {
  if (req.body.size() > kMaxLargeBody) return errorReply(413, "request body too large");
  if (req.if_match.empty()) return errorReply(428, "If-Match is required");
  auto base = ParseVersionTag(req.if_match);
  if (!base.ok()) return errorReply(400, "If-Match must name a version");
  auto body = ParseRotate(req.body);
  if (!body.ok()) return fromError(body.error());
  auto& e = body->enrolment.enrolment;
  // The enrolment is checked against the new verify key from the same body, not the account's
  // current one. This needs no account state, so it is done before the storage is involved.
  auto enrolled = sync::blob::VerifyEnrolment(body->verify_key, e);
  if (!enrolled.ok()) return errorReply(403, enrolled.error().message());
  auto check = [&](const AccountState& s) -> base::Status {
    // A valid enrolment under the new key is not enough, since the caller supplies that key too.
    // The device must already be on the account and not revoked.
    bool known = false;
    for (const auto& row : s.enrolments) known = known || row.device_id == e.DeviceID;
    if (!known) return forbidden("the rotating device is not enrolled");
    if (s.revoked.contains(e.DeviceID)) return forbidden("the rotating device is revoked");
    // After the rotation only this enrolment verifies against the new key, so it alone may
    // sign the version that carries the rotation.
    auto devices = sync::blob::Devices({e}, s.revoked, body->verify_key);
    return checkVersion(s, body->push, devices);
  };
  Rotation rot{body->wrapped_by_kek, body->wrapped_by_recovery, body->verify_key, body->recipient,
               EnrolmentRow{e.DeviceID, e.Name, e.PublicKey, e.EnrolledAt.FormatFixed(6),
                            body->enrolment.json}};
  // The new keys, the enrolment and the first version signed under them go to the storage in one
  // call, together with the check, so they are accepted or refused as a unit.
  auto w = storage_.Rotate(c.account_id, *base, check, rot, versionRow(body->push));
  if (!w.ok()) return fromError(w.error());
  if (!w->ok) {
    Response r = errorReply(409, fmt::format("the latest version is {}", w->version));
    r.etag = etag(w->version);
    return r;
  }
  Response r = reply(200, Json{{"version", w->version}});
  r.etag = etag(w->version);
  return r;
}

Response Service::enrol(const Request& req, const Caller& c) {
  if (req.body.size() > kMaxSmallBody) return errorReply(413, "request body too large");
  auto body = ParseEnrol(req.body);
  if (!body.ok()) return fromError(body.error());
  const auto& e = body->enrolment;
  // A revoked device id cannot return through a new enrolment, even a correctly signed one. The
  // signature is checked against the verify key in the state the storage supplies, so an enrolment
  // made under a key since rotated away fails.
  auto check = [&](const AccountState& s) -> base::Status {
    if (s.revoked.contains(e.DeviceID)) return forbidden("device is revoked");
    auto ok = sync::blob::VerifyEnrolment(s.account.verify_key, e);
    if (!ok.ok()) return forbidden(ok.error().message());
    return base::Ok();
  };
  // The token is made here and not by issueToken, because Enrol takes the device row and the token
  // row together; issueToken would store the token on its own.
  auto raw = crypto::RandomBytes(kTokenBytes);
  if (!raw.ok()) return fromError(raw.error());
  std::string token = crypto::ToHex(*raw);
  EnrolmentRow row{e.DeviceID, e.Name, e.PublicKey, e.EnrolledAt.FormatFixed(6), body->json};
  // The refresh token is bound to this device and has expiry 0, meaning none; refresh turns it
  // down once the device is revoked.
  auto ok = storage_.Enrol(c.account_id, check, row, tokenHash(token),
                           TokenRow{c.account_id, TokenKind::kRefresh, e.DeviceID, 0},
                           c.token_hash);
  if (!ok.ok()) return fromError(ok.error());
  return reply(201, Json{{"refresh_token", token}});
}

Response Service::devices(const Caller& c) {
  auto list = storage_.ListDevices(c.account_id);
  if (!list.ok()) return fromError(list.error());
  Json out = Json::array();
  for (const auto& d : *list) {
    Json j{{"device_id", d.device_id}, {"name", d.name}};
    // A revoked_at of 0 means the device is not revoked. The field is then left out, as is
    // last_seen when empty, so clients must treat both as optional.
    if (d.revoked_at != 0) j["revoked_at_version"] = d.revoked_at;
    j["enrolled_at"] = d.enrolled_at;
    if (!d.last_seen.empty()) j["last_seen"] = d.last_seen;
    out.push_back(std::move(j));
  }
  return reply(200, out);
}

Response Service::revoke(const Caller& c, std::string_view device_id) {
  // Ids that are empty or longer than a device id can be are answered as unknown without asking
  // the storage.
  if (device_id.empty() || device_id.size() > sync::blob::kMaxDeviceIDBytes) {
    return errorReply(404, "not found");
  }
  auto at = storage_.Revoke(c.account_id, device_id);
  if (!at.ok()) return fromError(at.error());
  return reply(200, Json{{"device_id", device_id}, {"revoked_at_version", *at}});
}

}  // namespace cv::syncd
