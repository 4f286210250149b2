// The sync API as a device relies on it, over real HTTP against a real cv-syncd, once per storage
// engine: every endpoint's success and refusals, the version precondition, rotation,
// revocation, refresh proofs, limits on rate and size, and what a stranger can learn.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "tests/support/process.h"
#include "tests/syncd/engines.h"
#include "tests/syncd/fixture.h"

namespace cv::syncdtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using ContractTest = ServerTest;

// `body` is kept as sent and only its address is changed later, so the comparisons after login
// hold the server to the very JSON it was given at signup.
TEST_P(ContractTest, SignupLoginAndParams) {
  TestAccount a = NewAccount("Someone@Example.org");
  Json body = a.SignupBody();
  auto r = Call("POST", url("/v1/signup"), body.dump() + "\n");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string token = r.json().value("access_token", "");
  EXPECT_EQ(token.size(), 64u);  // 256 bits in hex

  // The same address again, in any case, is taken.
  body["email"] = "someone@example.ORG";
  EXPECT_EQ(Call("POST", url("/v1/signup"), body.dump()).status, 409);

  // Known address: the parameters stored at signup, as sent.
  r = Call("POST", url("/v1/login/params"), R"({"email":"someone@example.org"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["kdf_params"], body["kdf_params"]);

  // Login only with the auth key stored at signup.
  Json login{{"auth_key", crypto::EncodeBase64(a.auth_key)}, {"email", a.email}};
  r = Call("POST", url("/v1/login"), login.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json acct = r.json();
  EXPECT_EQ(acct["access_token"].get<std::string>().size(), 64u);
  // Each sign-in issues a token of its own, and the login must not invalidate the one from signup:
  // the loop further down uses both.
  EXPECT_NE(acct["access_token"], token);
  EXPECT_EQ(acct["identity_gen"], 1);
  // Zero stands for an account with no snapshot yet, and it is also the version that a first push
  // names in If-Match.
  EXPECT_EQ(acct["latest_version"], 0);
  EXPECT_EQ(acct["wrapped_by_kek"], body["wrapped_by_kek"]);
  EXPECT_EQ(acct["wrapped_by_recovery"], body["wrapped_by_recovery"]);
  EXPECT_EQ(acct["verify_key"], body["verify_key"]);
  EXPECT_EQ(acct["recipient"], body["recipient"]);
  // Signup alone enrols no device, so the list is empty. `revoked` is an object keyed by device
  // id, hence {} and not [].
  EXPECT_EQ(acct["enrolments"], Json::array());
  EXPECT_EQ(acct["revoked"], Json::object());

  // A wrong key and an unknown address must give the same 401, or the status would tell which
  // addresses have accounts.
  auto other_key = crypto::RandomBytes(32).value();
  login["auth_key"] = crypto::EncodeBase64(other_key);
  EXPECT_EQ(Call("POST", url("/v1/login"), login.dump()).status, 401);
  login["email"] = "nobody@example.org";
  EXPECT_EQ(Call("POST", url("/v1/login"), login.dump()).status, 401);

  // Both tokens open the account.
  for (const auto& t : {token, acct["access_token"].get<std::string>()}) {
    r = Call("GET", url("/v1/account"), "", {Bearer(t)});
    EXPECT_EQ(r.status, 200) << r.body;
    // The account view has the fields of the login answer but not the token, which is handed out
    // only when it is issued.
    EXPECT_FALSE(r.json().contains("access_token"));
  }
  // 64 hex digits is the length of a real token, so a check of the length alone would let this one
  // through.
  EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(std::string(64, 'a'))}).status, 401);
  EXPECT_EQ(Call("GET", url("/v1/account")).status, 401);
}

// An unknown address gets made-up parameters in place of an error. They have to pass for real
// ones, so the test compares a registered address with a ghost field by field.
TEST_P(ContractTest, LoginParamsDoNotRevealAccounts) {
  TestAccount a = NewAccount("real@example.org");
  signup(a);
  auto params = [&](const std::string& email) {
    auto r = Call("POST", url("/v1/login/params"), Json{{"email", email}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["kdf_params"];
  };
  Json real = params("real@example.org");
  Json ghost = params("ghost@example.org");
  // Same shape and defaults as a real account, the same at every ask, different per address.
  ASSERT_TRUE(ghost.is_object());
  // An extra or missing field in either answer would tell the two kinds of address apart, so the
  // lists of key names must be equal.
  std::vector<std::string> real_keys, ghost_keys;
  for (auto& [k, v] : real.items()) real_keys.push_back(k);
  for (auto& [k, v] : ghost.items()) ghost_keys.push_back(k);
  EXPECT_EQ(real_keys, ghost_keys);
  EXPECT_EQ(ghost["m"], real["m"]);
  EXPECT_EQ(ghost["t"], real["t"]);
  EXPECT_EQ(ghost["p"], real["p"]);
  // The salt is checked by its decoded length, since its value has to differ from address to
  // address while the cost parameters are equal.
  EXPECT_EQ(crypto::DecodeBase64(ghost["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(params("ghost@example.org"), ghost);
  EXPECT_EQ(params("GHOST@example.org"), ghost);
  // If all unknown addresses shared one salt, asking for two of them would give both away.
  EXPECT_NE(params("ghost2@example.org")["salt"], ghost["salt"]);
  // A restarted server (same database) gives the same answer.
  server_.reset();
  // The ghost's salt must not rest on anything that lives only in the process: a value picked at
  // startup would change here, while a real account's stored salt would not.
  StartServer();
  EXPECT_EQ(params("ghost@example.org"), ghost);
}

// Apart from the first three, each case changes one thing in a valid signup body, so a 400 can be
// put down to that one thing.
TEST_P(ContractTest, MalformedBodiesAreRefused) {
  TestAccount a = NewAccount("strict@example.org");
  Json good = a.SignupBody();
  struct Case {
    const char* what;
    std::string body;
  };
  // Both helpers work on a copy. `good` stays valid for the signup at the end, and one case's
  // change does not leak into the next.
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j.dump();
  };
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j.dump();
  };
  std::string dup = good.dump();
  // The second "email" goes in as text right after the opening brace, because a Json object cannot
  // hold the same key twice.
  dup.insert(1, R"("email":"x@y.z",)");
  // The lengths are near misses: 31 bytes is one short of 32, and 16 is half an Ed25519 public
  // key. The weak KDF case keeps the good salt, so only the costs are at fault.
  std::vector<Case> cases = {
      {"not JSON", "{"},
      {"not an object", "[1,2]"},
      {"empty", ""},
      {"unknown key", with("extra", 1)},
      {"missing key", without("verify_key")},
      {"duplicate key", dup},
      {"wrong type", with("email", 5)},
      {"bad base64", with("auth_key", "***")},
      {"short auth key", with("auth_key", crypto::EncodeBase64(crypto::Bytes(31, 1)))},
      {"short verify key", with("verify_key", crypto::EncodeBase64(crypto::Bytes(16, 1)))},
      {"bad recipient", with("recipient", "age1nope")},
      {"weak kdf params",
       with("kdf_params",
            Json{{"m", 1024}, {"t", 1}, {"p", 1}, {"salt", good["kdf_params"]["salt"]}})},
      {"wrapped is text", with("wrapped_by_kek", "x")},
      {"email without @", with("email", "nobody")},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", url("/v1/signup"), c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_TRUE(r.json().contains("error")) << c.what;
  }
  // Nothing was created along the way.
  EXPECT_EQ(Call("POST", url("/v1/signup"), good.dump()).status, 201);

  // A real session is needed for the push cases: without one the answer would be about the token
  // and not about the body.
  auto s = newSetup("strict2@example.org");
  // Only the body matters here, so the header and blob members of Pushed stay empty. "null" is
  // valid JSON but no object, and must be refused like the rest.
  for (const char* body :
       {"{}", R"({"blob":"AA==","header":{}})", R"({"blob":1,"header":{}})", "null"}) {
    EXPECT_EQ(push(s.token, 0, Pushed{Json::parse(body), {}, {}}).status, 400) << body;
  }
  // A refresh that lacks its other fields is malformed and gets 400; a complete one with a bad
  // proof gets 401, as the refresh test shows.
  EXPECT_EQ(Call("POST", url("/v1/refresh"), R"({"refresh_token":"x"})").status, 400);
  EXPECT_EQ(Call("POST", url("/v1/login/params"), R"({"email":"a@b","x":1})").status, 400);
}

// Both pushes here, refused and accepted, name version 0. The last one can succeed only if nothing
// before it was stored.
TEST_P(ContractTest, OversizedBodiesAreRefused) {
  auto s = newSetup("big@example.org");
  // A blob over the snapshot limit, in an otherwise well-formed push.
  auto p = MakePush({}, s.device, sync::blob::kMaxBlobBytes + 1);
  // One byte over the limit gives 400 and not 413: the body as a whole still fits under the cap,
  // and it is the decoded blob that is too large.
  auto r = push(s.token, 0, p);
  EXPECT_EQ(r.status, 400) << r.body;
  // A body over the cap is cut off before it is read.
  std::string huge(3 * 1024 * 1024, ' ');
  r = Call("PUT", url("/v1/vault"), huge, {Bearer(s.token), IfMatch(0)});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.json().value("error", ""), "request body too large");
  // A body of blanks is not JSON either, so getting 413 and not 400 shows that size is judged
  // before content.
  r = Call("POST", url("/v1/login/params"), std::string(100 * 1024, ' '));
  EXPECT_EQ(r.status, 413);
  // The largest blob still goes through.
  p = MakePush({}, s.device, sync::blob::kMaxBlobBytes);
  EXPECT_EQ(push(s.token, 0, p).status, 200);
}

// Follows one chain from empty to version 2. MakePush builds and signs the version after the given
// chain, and Next() gives the chain as it stands once that push is stored.
TEST_P(ContractTest, PushPullAndThePrecondition) {
  auto s = newSetup("chain@example.org");
  auto r = Call("GET", url("/v1/vault"), "", {Bearer(s.token)});
  // An empty vault is no error, so it answers 204 without a body; 404 is kept for a numbered
  // version that does not exist.
  EXPECT_EQ(r.status, 204);

  auto p1 = MakePush({}, s.device);
  r = push(s.token, 0, p1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["version"], 1);

  r = Call("GET", url("/v1/vault"), "", {Bearer(s.token)});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["version"], 1);
  // Compared as parsed JSON, so spacing in the stored or returned text cannot fail the test, while
  // a changed value does.
  EXPECT_EQ(r.json()["header"], Json::parse(p1.header.Marshal()));
  EXPECT_EQ(r.json()["blob"], crypto::EncodeBase64(p1.blob));
  // If-None-Match names the version the device already has. "1" is the latest, so there is nothing
  // to send; "0" is behind, so the snapshot comes in full.
  EXPECT_EQ(Call("GET", url("/v1/vault"), "", {Bearer(s.token), "If-None-Match: \"1\""}).status,
            304);
  EXPECT_EQ(Call("GET", url("/v1/vault"), "", {Bearer(s.token), "If-None-Match: \"0\""}).status,
            200);

  // The same signed push is sent four times: with If-Match 0, with 7, with none, and with 1. Only
  // the precondition differs, so only it can decide, and the last send proves that the refusals
  // stored nothing.
  auto p2 = MakePush(p1.Next(), s.device);
  // Based on a version that is not the latest: 409 naming the latest.
  r = push(s.token, 0, p2);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.etag, "\"1\"");
  // A number ahead of the latest conflicts just like one behind it: the test is for equality, not
  // for being at least as new.
  EXPECT_EQ(push(s.token, 7, p2).status, 409);
  // Sent through Call without an If-Match header. A push that names no base gets 428, so a device
  // that forgot the header can tell this from losing a race.
  r = Call("PUT", url("/v1/vault"), p2.body.dump(), {Bearer(s.token)});
  EXPECT_EQ(r.status, 428);
  r = push(s.token, 1, p2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["version"], 2);
  EXPECT_EQ(r.etag, "\"2\"");

  r = Call("GET", url("/v1/vault/1"), "", {Bearer(s.token)});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["header"], Json::parse(p1.header.Marshal()));
  // A version past the latest and a path that is no number look the same to the caller.
  EXPECT_EQ(Call("GET", url("/v1/vault/3"), "", {Bearer(s.token)}).status, 404);
  EXPECT_EQ(Call("GET", url("/v1/vault/x"), "", {Bearer(s.token)}).status, 404);

  // Another account sees none of it.
  auto t = newSetup("other@example.org");
  EXPECT_EQ(Call("GET", url("/v1/vault"), "", {Bearer(t.token)}).status, 204);
  EXPECT_EQ(Call("GET", url("/v1/vault/1"), "", {Bearer(t.token)}).status, 404);
}

// Every bad push here goes out with If-Match 1, the true latest version, so the precondition
// passes and the refusal comes from the header, the signature or the enrolment. A signature that
// cannot be accepted gives 403, a header that does not fit the chain gives 400.
TEST_P(ContractTest, PushedVersionsAreChecked) {
  auto s = newSetup("checks@example.org");
  auto p1 = MakePush({}, s.device);
  ASSERT_EQ(push(s.token, 0, p1).status, 200);
  Chain c1 = p1.Next();

  // This device is signed for by an unrelated identity and never enrolled, so the account does not
  // know its key.
  TestDevice stranger = NewDevice(sync::keys::NewIdentity()->Sign);
  struct Case {
    const char* what;
    Pushed p;
    long status;
  };
  std::vector<Case> cases;
  cases.push_back({"not enrolled", MakePush(c1, stranger), 403});
  {
    Pushed p = MakePush(c1, s.device);
    // The blob is swapped after signing. The new one is valid base64, so the body parses and only
    // the match between header and blob fails.
    p.body["blob"] = crypto::EncodeBase64(crypto::Bytes(200, 7));
    cases.push_back({"blob does not match", p, 403});
  }
  {
    Pushed p = MakePush(c1, s.device);
    // The timestamp is covered by the signature, so changing it alone has to break the push.
    p.body["header"]["ts"] = "2020-01-01T00:00:00Z";
    cases.push_back({"signature broken", p, 403});
  }
  // Both of the next cases are properly signed. Here the version is right, 2 after 1, but the
  // previous hash is 32 bytes that belong to no stored version.
  cases.push_back(
      {"prev hash of another chain", MakePush(Chain{1, crypto::Bytes(32, 9)}, s.device), 400});
  // Chain{2, ...} makes a header for version 3 while the server stands at 1. The previous hash is
  // the right one, so only the number is wrong.
  cases.push_back({"skips a version", MakePush(Chain{2, c1.hash}, s.device), 400});
  for (const auto& c : cases) {
    auto r = push(s.token, 1, c.p);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  auto r = Call("GET", url("/v1/account"), "", {Bearer(s.token)});
  EXPECT_EQ(r.json()["latest_version"], 1);
  // A correct version 2 still goes through, so the refused pushes left neither a version nor a
  // changed hash behind.
  EXPECT_EQ(push(s.token, 1, MakePush(c1, s.device)).status, 200);
}

// A push body means the same in every JSON spelling. Devices write {"blob":"...","header":...},
// which the server reads without lexing the blob; every other spelling, and every fault in that
// one, goes through the general parser, so both readers are exercised here.
TEST_P(ContractTest, PushBodiesMeanTheSameInAnySpelling) {
  // One account serves all cases in turn, so each accepted spelling adds a version and each
  // refused one must leave the chain as it was.
  auto s = newSetup("spelling@example.org");
  using Spell = std::string (*)(const std::string& blob, const std::string& header);
  struct Case {
    const char* what;
    Spell spell;
    long status;
  };
  // The bodies are spliced together as text, because dumping a Json object would even out the very
  // differences under test: key order, spaces, escapes and repeated keys.
  const Case cases[] = {
      {"as devices write it",
       [](auto& b, auto& h) { return R"({"blob":")" + b + R"(","header":)" + h + "}\n"; }, 200},
      {"header first",
       [](auto& b, auto& h) { return R"({"header":)" + h + R"(,"blob":")" + b + "\"}"; }, 200},
      {"spaces",
       [](auto& b, auto& h) { return R"({ "blob" : ")" + b + R"(" , "header" : )" + h + " }"; },
       200},
      {"first blob character escaped",
       [](auto& b, auto& h) {
         return R"({"blob":"\u00)" + fmt::format("{:02x}", b[0]) + b.substr(1) + R"(","header":)" +
                h + "}";
       },
       200},
      {"blob twice",
       [](auto& b, auto& h) {
         // Both blobs are equal, so it is the repeated key that is refused and not a contradiction
         // between two values.
         return R"({"blob":")" + b + R"(","blob":")" + b + R"(","header":)" + h + "}";
       },
       400},
      {"trailing garbage",
       [](auto& b, auto& h) { return R"({"blob":")" + b + R"(","header":)" + h + "}x"; }, 400},
      {"unknown key",
       [](auto& b, auto& h) { return R"({"blob":")" + b + R"(","header":)" + h + R"(,"x":1})"; },
       400},
      {"not base64",
       [](auto& b, auto& h) { return R"({"blob":"*)" + b.substr(1) + R"(","header":)" + h + "}"; },
       400},
      {"tab in the blob",
       [](auto& b, auto& h) { return R"({"blob":")" + b + "\t" + R"(","header":)" + h + "}"; },
       400},
      {"no header", [](auto& b, auto&) { return R"({"blob":")" + b + R"("})"; }, 400},
  };
  Chain chain;
  for (const auto& c : cases) {
    Pushed p = MakePush(chain, s.device);
    auto r =
        Call("PUT", url("/v1/vault"), c.spell(crypto::EncodeBase64(p.blob), p.header.Marshal()),
             {Bearer(s.token), IfMatch(chain.version)});
    // Fatal on purpose: after a wrong status `chain` no longer matches the server, and the later
    // cases would fail for that reason alone.
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 200) continue;
    // Only an accepted push moves the chain on. Had a refused one been stored after all, the next
    // case would meet a 409 here. The four accepted spellings leave it at version 4.
    chain = p.Next();
    r = Call("GET", url("/v1/vault/" + std::to_string(chain.version)), "", {Bearer(s.token)});
    EXPECT_EQ(r.json()["blob"], crypto::EncodeBase64(p.blob)) << c.what;
    EXPECT_EQ(r.json()["header"], Json::parse(p.header.Marshal())) << c.what;
  }
  auto r = Call("GET", url("/v1/account"), "", {Bearer(s.token)});
  EXPECT_EQ(r.json()["latest_version"], chain.version);
}

TEST_P(ContractTest, EnrolmentsAreKeptAsSentAndChecked) {
  auto s = newSetup("devices@example.org");
  // Quotes and a non-ASCII letter in the name show that it survives JSON escaping and storage
  // unchanged; a rewritten name would no longer match its signature.
  TestDevice phone = NewDevice(s.account.identity.Sign, "phone \"x\" ü");
  enrol(s.token, phone);
  auto r = Call("GET", url("/v1/account"), "", {Bearer(s.token)});
  ASSERT_EQ(r.status, 200);
  // Two, because newSetup has already enrolled the account's first device. The phone is therefore
  // at index 1 here and in the device list.
  ASSERT_EQ(r.json()["enrolments"].size(), 2u);
  EXPECT_EQ(r.json()["enrolments"][1], Json::parse(phone.enrolment.Marshal()));

  r = Call("GET", url("/v1/devices"), "", {Bearer(s.token)});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json().size(), 2u);
  EXPECT_EQ(r.json()[1]["device_id"], phone.key.ID);
  EXPECT_EQ(r.json()[1]["name"], "phone \"x\" ü");
  // A device that is not revoked lacks the key altogether; there is no null or zero for a reader
  // to mistake for a version.
  EXPECT_FALSE(r.json()[1].contains("revoked_at_version"));
  EXPECT_TRUE(r.json()[0].contains("last_seen"));  // the first device refreshed

  // Signed by another identity, or altered after signing: refused.
  TestDevice forged = NewDevice(sync::keys::NewIdentity()->Sign);
  // This enrolment is valid in itself, but the identity that signed it is not the account's.
  r = Call("POST", url("/v1/devices"), forged.enrolment.Marshal(), {Bearer(s.token)});
  EXPECT_EQ(r.status, 403) << r.body;
  Json altered = Json::parse(phone.enrolment.Marshal());
  // The name is part of what was signed, so editing it breaks the signature even though the device
  // is a genuine one.
  altered["name"] = "evil";
  r = Call("POST", url("/v1/devices"), altered.dump(), {Bearer(s.token)});
  EXPECT_EQ(r.status, 403) << r.body;
}

// A refresh needs three things at once: a known refresh token, a signature by the device's own
// key, and a time near the server's. Each call but the one that succeeds gets one of them wrong.
TEST_P(ContractTest, RefreshNeedsTheDeviceSignatureAndAFreshTime) {
  auto s = newSetup("refresh@example.org");
  auto other = crypto::Ed25519Generate().value();
  EXPECT_EQ(refresh(s.device, other).status, 401);  // wrong key
  auto now = base::Time::Now();
  // Ten minutes off is refused on either side, so a proof can neither be kept for later nor dated
  // ahead. One minute off passes, which leaves room for clocks that disagree a little.
  EXPECT_EQ(refresh(s.device, s.device.key.Key, now.Add(-std::chrono::minutes(10))).status, 401);
  EXPECT_EQ(refresh(s.device, s.device.key.Key, now.Add(std::chrono::minutes(10))).status, 401);
  EXPECT_EQ(refresh(s.device, s.device.key.Key, now.Add(-std::chrono::minutes(1))).status, 200);
  // Now the signing key is right and the token has the proper length, but it was never issued.
  EXPECT_EQ(refreshWith(std::string(64, 'f'), s.device.key.Key).status, 401);
  // An access token is no refresh token.
  EXPECT_EQ(refreshWith(s.token, s.device.key.Key).status, 401);
  // A refresh token is no access token.
  EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(s.device.refresh_token)}).status, 401);
}

TEST_P(ContractTest, RevocationKillsTokensAndSignatures) {
  auto s = newSetup("revoke@example.org");
  // Builds up everything a device can hold: the login token it enrolled with, an access token from
  // a refresh, and a signed version. Revoking it has to end the first two and leave the third
  // readable.
  TestDevice lost = NewDevice(s.account.identity.Sign, "lost");
  // The lost device enrols with a login token; that token becomes the device's.
  Json login{{"auth_key", crypto::EncodeBase64(s.account.auth_key)}, {"email", s.account.email}};
  std::string login_token = Call("POST", url("/v1/login"), login.dump()).json()["access_token"];
  enrol(login_token, lost);
  auto lr = refresh(lost, lost.key.Key);
  ASSERT_EQ(lr.status, 200);
  std::string lost_token = lr.json()["access_token"];

  auto p1 = MakePush({}, lost);
  ASSERT_EQ(push(lost_token, 0, p1).status, 200);

  auto r = Call("DELETE", url("/v1/devices/" + lost.key.ID), "", {Bearer(s.token)});
  ASSERT_EQ(r.status, 200) << r.body;
  // The revocation point is the first version that the device may no longer sign. The latest is 1,
  // which it signed itself, so the point is 2.
  EXPECT_EQ(r.json()["revoked_at_version"], 2);
  // Ids no device can have, down to bytes a database cannot hold as text.
  for (const char* id : {"nosuchdevice", "%FF%FE", "a%00b"}) {
    // %FF%FE is not valid UTF-8 and a%00b holds a NUL byte. Both must end as an ordinary 404, not
    // as an error from the storage engine.
    EXPECT_EQ(Call("DELETE", url(std::string("/v1/devices/") + id), "", {Bearer(s.token)}).status,
              404)
        << id;
  }

  // Every token of the device is dead at once, and its refresh token too.
  EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(lost_token)}).status, 401);
  EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(login_token)}).status, 401);
  EXPECT_EQ(refresh(lost, lost.key.Key).status, 401);
  // It may not enrol again, nor sign the next version through another device's token.
  EXPECT_EQ(Call("POST", url("/v1/devices"), lost.enrolment.Marshal(), {Bearer(s.token)}).status,
            403);
  // The session is in order here, as it belongs to another device, and the version and previous
  // hash are right. What is refused is the signature, which is judged apart from the token that
  // carries it.
  EXPECT_EQ(push(s.token, 1, MakePush(p1.Next(), lost)).status, 403);

  r = Call("GET", url("/v1/account"), "", {Bearer(s.token)});
  // The extra parentheses keep the macro from splitting the argument at the comma inside the
  // braces.
  EXPECT_EQ(r.json()["revoked"], (Json{{lost.key.ID, 2}}));
  r = Call("GET", url("/v1/devices"), "", {Bearer(s.token)});
  EXPECT_EQ(r.json()[1]["revoked_at_version"], 2);
  // Versions it signed before stay readable, and others push on.
  EXPECT_EQ(Call("GET", url("/v1/vault/1"), "", {Bearer(s.token)}).status, 200);
  // Builds the same version 2 that the lost device was refused, so that refusal did not use up the
  // number.
  EXPECT_EQ(push(s.token, 1, MakePush(p1.Next(), s.device)).status, 200);
}

// A rotation swaps the account's identity and stores a new snapshot in a single request, so it is
// held both to the push's precondition and to checks of its own.
TEST_P(ContractTest, RotationReplacesTheIdentity) {
  auto s = newSetup("rotate@example.org");
  TestDevice other = NewDevice(s.account.identity.Sign, "other");
  enrol(s.token, other);
  auto p1 = MakePush({}, s.device);
  ASSERT_EQ(push(s.token, 0, p1).status, 200);

  // The lambda below captures `fresh` by reference. Assigning a new identity to it near the end
  // makes the same lambda build the second rotation.
  auto fresh = sync::keys::NewIdentity().value();
  auto kek = sync::keys::KEK{crypto::RandomSecret(32).value()};
  // `signer` is separate from `fresh` so that the test can also build a request whose enrolment is
  // signed by the old identity. The device's own key stays the same; it is only vouched for anew.
  auto rotation = [&](const crypto::Ed25519KeyPair& signer, const Chain& at) {
    auto p = MakePush(at, s.device);
    auto e = sync::blob::Enrol("laptop", s.device.key.Key.public_key, signer).value();
    auto code = sync::keys::NewRecoveryCode().value();
    Json j = Json::object();
    j["wrapped_by_kek"] = Json::parse(sync::keys::Wrap(fresh, kek).value().Marshal());
    j["wrapped_by_recovery"] = Json::parse(sync::keys::WrapRecovery(fresh, code).value().Marshal());
    j["verify_key"] = crypto::EncodeBase64(fresh.VerifyKey());
    j["recipient"] = fresh.Recipient().String();
    j["enrolment"] = Json::parse(e.Marshal());
    j["header"] = p.body["header"];
    j["blob"] = p.body["blob"];
    return j;
  };
  auto post = [&](const Json& body, uint64_t if_match) {
    return Call("POST", url("/v1/identity/rotate"), body.dump(),
                {Bearer(s.token), IfMatch(if_match)});
  };
  // The signatures are good, but version 0 is out of date. The rotation loses like any late push
  // and learns the latest version from the ETag.
  auto r = post(rotation(fresh.Sign, p1.Next()), 0);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.etag, "\"1\"");
  // The enrolment must be signed by the new identity.
  EXPECT_EQ(post(rotation(s.account.identity.Sign, p1.Next()), 1).status, 403);
  Json good = rotation(fresh.Sign, p1.Next());
  r = post(good, 1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["version"], 2);

  r = Call("GET", url("/v1/account"), "", {Bearer(s.token)});
  Json acct = r.json();
  EXPECT_EQ(acct["identity_gen"], 2);
  EXPECT_EQ(acct["latest_version"], 2);
  EXPECT_EQ(acct["verify_key"], good["verify_key"]);
  EXPECT_EQ(acct["recipient"], good["recipient"]);
  EXPECT_EQ(acct["wrapped_by_kek"], good["wrapped_by_kek"]);
  // The new enrolment is added after the earlier ones, so it is found at the end of the list.
  EXPECT_EQ(acct["enrolments"].back(), good["enrolment"]);

  // The device enrolled under the old identity no longer signs; the rotating one does.
  auto other_token = refresh(other, other.key.Key).json().value("access_token", "");
  // The other device is not revoked, and its refresh still works. The 403 below is therefore about
  // its signature and not about its token.
  ASSERT_FALSE(other_token.empty());
  // rotation() returns only the JSON body, so there is no Next() to call. The hash of version 2 is
  // worked out again from the header and blob that were posted.
  auto h2 = sync::blob::ParseHeader(good["header"].dump())
                ->Hash(*crypto::DecodeBase64(good["blob"].get<std::string>()));
  Chain c2{2, crypto::Bytes(h2.begin(), h2.end())};
  r = push(other_token, 2, MakePush(c2, other));
  EXPECT_EQ(r.status, 403) << r.body;
  auto p3 = MakePush(c2, s.device);
  EXPECT_EQ(push(s.token, 2, p3).status, 200);
  // The auth key is unchanged, so login still works.
  Json login{{"auth_key", crypto::EncodeBase64(s.account.auth_key)}, {"email", s.account.email}};
  EXPECT_EQ(Call("POST", url("/v1/login"), login.dump()).status, 200);
  // A second rotation raises the generation by exactly one more.
  fresh = sync::keys::NewIdentity().value();
  // Version 3 is the latest by now, so the rotation is built on p3 and names 3. The account goes
  // from generation 2 to 3.
  ASSERT_EQ(post(rotation(fresh.Sign, p3.Next()), 3).status, 200);
  r = Call("GET", url("/v1/account"), "", {Bearer(s.token)});
  EXPECT_EQ(r.json()["identity_gen"], 3);
}

// The address is registered in mixed case and looked for in both spellings, because the server may
// handle it in lower case.
TEST_P(ContractTest, LogsNameNoSecrets) {
  auto s = newSetup("Private.Person@example.org");
  auto p1 = MakePush({}, s.device);
  ASSERT_EQ(push(s.token, 0, p1).status, 200);
  ASSERT_EQ(Call("GET", url("/v1/vault/1"), "", {Bearer(s.token)}).status, 200);
  // Comes last among the requests, since revoking its own device ends the session that the test is
  // using.
  ASSERT_EQ(Call("DELETE", url("/v1/devices/" + s.device.key.ID), "", {Bearer(s.token)}).status,
            200);
  // The server is stopped before the log is read, so that lines still held back at that moment are
  // written.
  server_->Stop(SIGTERM);
  std::string log = readLog(log_);
  // One line per request, without ids, and never the e-mail, a token, a key or a body.
  EXPECT_THAT(log, HasSubstr("PUT /v1/vault 200 "));
  // The log has the route's pattern in place of the number or id, which is what keeps device ids
  // out of it.
  EXPECT_THAT(log, HasSubstr("GET /v1/vault/{n} 200 "));
  EXPECT_THAT(log, HasSubstr("DELETE /v1/devices/{id} 200 "));
  EXPECT_THAT(log, HasSubstr("POST /v1/signup 201 "));
  // The first 40 characters of the blob are enough to find a body that was logged only in part.
  for (const std::string& secret :
       {std::string("Private.Person"), std::string("private.person"), s.account.token, s.token,
        s.device.refresh_token, s.device.key.ID, crypto::EncodeBase64(s.account.auth_key),
        crypto::EncodeBase64(p1.blob).substr(0, 40)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
  }
}

TEST_P(ContractTest, AccessTokensExpire) {
  server_.reset();
  // Long enough that a loaded machine (sanitizers, parallel tests) still uses each token
  // before it lapses; short enough to wait out.
  StartServer({"--access-ttl", "3s"});
  auto s = newSetup("ttl@example.org");
  EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(s.token)}).status, 200);
  // Bounded wait for the lifetime to pass; then the same token is refused.
  long status = 200;
  // Up to 100 waits of 100 ms, at least 10 seconds against a lifetime of 3. If the token never
  // lapses, the loop still ends, with 200, and the check below fails.
  for (int i = 0; i < 100 && status == 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = Call("GET", url("/v1/account"), "", {Bearer(s.token)}).status;
  }
  EXPECT_EQ(status, 401);
  // A refresh gives a working one again.
  auto r = refresh(s.device, s.device.key.Key);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Call("GET", url("/v1/account"), "", {Bearer(r.json()["access_token"])}).status, 200);
}

TEST_P(ContractTest, SignInRequestsAreRateLimited) {
  server_.reset();
  // No newSetup in this test: its signup would count towards the five requests that the address is
  // allowed.
  StartServer({"--limit-address", "5", "--limit-email", "3"});
  // Per e-mail: the fourth ask for one address is refused, another address still answers.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call("POST", url("/v1/login/params"), R"({"email":"a@x.org"})").status, 200);
  }
  auto r = Call("POST", url("/v1/login/params"), R"({"email":"a@x.org"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(r.json().contains("error"));
  // This is the fifth request from the address: three answered, one refused, and this one. The
  // refused one counts too, or the login that follows would still be within the limit.
  EXPECT_EQ(Call("POST", url("/v1/login/params"), R"({"email":"b@x.org"})").status, 200);
  // Per address: five in all, whatever the endpoint or e-mail.
  EXPECT_EQ(Call("POST", url("/v1/login"), R"({"email":"c@x.org"})").status, 429);
  // These bodies are incomplete and would otherwise give 400, so the 429 shows that the limit is
  // applied before the body is judged.
  EXPECT_EQ(Call("POST", url("/v1/refresh"), "{}").status, 429);
  EXPECT_EQ(Call("POST", url("/v1/signup"), "{}").status, 429);
  // Requests with a session are not counted.
  EXPECT_EQ(Call("GET", url("/healthz")).status, 200);
}

// An unknown path is 404, a known path with the wrong method 405. The DELETE carries no token and
// still gets 405 and not 401, so the method is settled before the session.
TEST_P(ContractTest, MethodsAndPaths) {
  EXPECT_EQ(Call("GET", url("/nope")).status, 404);
  EXPECT_EQ(Call("GET", url("/v1/signup")).status, 405);
  EXPECT_EQ(Call("DELETE", url("/v1/vault")).status, 405);
  auto r = Call("GET", url("/healthz"));
  EXPECT_EQ(r.status, 200);
}

// Operating the process: TLS, where plain HTTP is allowed, and a clean stop.
TEST(SyncdProcess, ServesHttpsWithACertificate) {
  testsupport::TempDir dir;
  auto gen = testsupport::RunProcess(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout",
                           dir.Join("key.pem"), "-out", dir.Join("cert.pem")});
  // The message needs both branches: openssl may have run and failed, leaving its stderr, or may
  // not have started at all, leaving only the error.
  ASSERT_TRUE(gen.ok() && gen->exit_code == 0) << (gen.ok() ? gen->err : gen.error().message());
  auto s = Syncd::Start("sqlite:" + dir.Join("db"), dir.Join("log"),
                        {"--tls-cert", dir.Join("cert.pem"), "--tls-key", dir.Join("key.pem")});
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE((*s)->base().starts_with("https://")) << (*s)->base();
  auto r = Call("GET", (*s)->base() + "/healthz");
  EXPECT_EQ(r.status, 200);
  // Plain HTTP to a TLS port gets no answer.
  std::string plain = "http://" + (*s)->base().substr(8);
  EXPECT_NE(Call("GET", plain + "/healthz").status, 200);
}

TEST(SyncdProcess, PlainHttpOnlyOnLoopback) {
  testsupport::TempDir dir;
  // The wildcard addresses of IPv4 and IPv6, and one reserved for documentation. The expected
  // message shows that the address is refused by rule and not because binding to it failed.
  for (const char* addr : {"0.0.0.0:0", "192.0.2.1:0", "[::]:0"}) {
    auto r = testsupport::RunProcess(SyncdBinary(),
                                     {"--listen", addr, "--db", "sqlite:" + dir.Join("db")});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 1) << addr;
    EXPECT_THAT(r->err, HasSubstr("plain HTTP is allowed only on a loopback address")) << addr;
  }
  // Plain HTTP would be allowed on this address, but a certificate without its key must end the
  // start and not fall back to serving unencrypted.
  auto r = testsupport::RunProcess(SyncdBinary(), {"--listen", "127.0.0.1:0", "--tls-cert", "x"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 1);
}

TEST(SyncdProcess, StopsCleanlyOnSigtermAndSigint) {
  testsupport::TempDir dir;
  // Both rounds share one database, so the second start also shows that the first stop left it in
  // a usable state.
  for (int sig : {SIGTERM, SIGINT}) {
    auto s = Syncd::Start("sqlite:" + dir.Join("db"), dir.Join("log"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(Call("GET", (*s)->base() + "/healthz").status, 200);
    // Zero means that the process ended by itself; one killed by the signal would be reported as
    // the negative signal number.
    EXPECT_EQ((*s)->Stop(sig), 0);
  }
  EXPECT_THAT(readLog(dir.Join("log")), HasSubstr("cv-syncd: stopped"));
}

TEST(SyncdProcess, DefaultDatabaseUnderTheDataDirectory) {
  testsupport::TempDir dir;
  testsupport::ProcessOptions opts;
  // No --db is given, so the server picks its own place. Pointing XDG_DATA_HOME at the temporary
  // directory keeps the test away from the user's real data.
  opts.env["XDG_DATA_HOME"] = dir.path();
  opts.timeout = std::chrono::milliseconds(1500);
  // The process runs until killed by the deadline; it has created its database by then.
  auto r = testsupport::RunProcess(SyncdBinary(), {"--listen", "127.0.0.1:0"}, opts);
  // Running into the deadline is not an error for RunProcess here: the result is still ok and
  // holds what was written to stderr until then.
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->err, HasSubstr("listening on http://127.0.0.1:"));
  EXPECT_TRUE(testsupport::ListDir(dir.Join("corvane")).contains("syncd.db"));
}

// Runs each TEST_P once per storage engine, with the engine's name as the suffix of the test's
// name, so it may hold only letters, digits and underscores. The SyncdProcess tests are plain
// TESTs and run once.
INSTANTIATE_TEST_SUITE_P(Engines, ContractTest, ::testing::ValuesIn(Engines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace cv::syncdtest
