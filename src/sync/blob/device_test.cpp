/*
 * Checks device ids, enrolments and refresh signatures, using key pairs made from fixed seeds so
 * that ids and signatures can be compared with known answers. Seed 33 stands for the account and
 * low seeds for devices. The enrolment tests sign with Enrol, or by hand where Enrol would refuse
 * the input, then alter the result and check which error VerifyEnrolment or ParseEnrolment gives.
 * The last tests cover the device map built from several enrolments and the exact message behind a
 * session refresh.
 */
#include "sync/blob/device.h"

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "sync/blob/test_fixtures.h"

namespace cv::sync::blob {
namespace {

using crypto::Bytes;

using fixtures::kWhen;
using fixtures::SeedKey;

TEST(DeviceID, FormAndStability) {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  // The id is fixed by the public key alone, so this value changes only if the hash, its cut
  // length or the hex form changes. The known header in the blob tests holds the same id.
  EXPECT_EQ(DeviceID(key.public_key), "65b60673d6ed884bf01c2c222d82ada0");
  EXPECT_EQ(DeviceID(SeedKey(1).public_key), DeviceID(key.public_key));
  EXPECT_NE(DeviceID(SeedKey(2).public_key), DeviceID(key.public_key));

  auto fresh = NewDeviceKey();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->ID, DeviceID(fresh->Key.public_key));
  ASSERT_EQ(fresh->ID.size(), 32u);
  // No character outside the set is found, so the id is lower-case hex throughout.
  EXPECT_EQ(fresh->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Computed independently (Python and openssl): the device key from seed 1..32, the account key
// from seed 33..64.
TEST(Enrolment, KnownAnswer) {
  const crypto::Ed25519KeyPair device = SeedKey(1);
  const crypto::Ed25519KeyPair account = SeedKey(33);
  auto e = Enrol("laptop", device.public_key, account, kWhen);
  ASSERT_TRUE(e.ok());
  // Both the key order and the absence of spaces matter, since these are the signed bytes. The
  // time ends in 000 because an enrolment holds whole microseconds.
  EXPECT_EQ(e->canonical(),
            "corvane-enrol-v1\n"
            R"({"d":"65b60673d6ed884bf01c2c222d82ada0","n":"laptop",)"
            R"("k":"ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=","t":1767323045123456000})");
  EXPECT_EQ(
      crypto::EncodeBase64(e->Signature),
      "/lg+jecgp2EqYezI4TAKtdzK9zTsI35nkWVScGmlghLgJBkGcyClLNztmI6Ui4GvCbt1KWm3ogBB5KpQA8OSCA==");
  EXPECT_EQ(e->EnrolledAt, *base::Time::Parse("2026-01-02T03:04:05.123456Z"));
  EXPECT_TRUE(VerifyEnrolment(account.public_key, *e).ok());

  auto back = ParseEnrolment(e->Marshal());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, *e);
  // Only the start of the JSON is compared: a reverse search from position 0 can match nowhere
  // else.
  EXPECT_EQ(
      e->Marshal().rfind(R"({"device_id":"65b60673d6ed884bf01c2c222d82ada0","name":"laptop",)", 0),
      0u);
}

TEST(VerifyEnrolment, Tampering) {
  const crypto::Ed25519KeyPair account = SeedKey(33);
  const Enrolment good = *Enrol("laptop", SeedKey(1).public_key, account, kWhen);
  const crypto::Ed25519KeyPair other = SeedKey(2);

  struct Case {
    const char* name;
    // Held by value, so each case has its own edited copy and the good enrolment stays as it was
    // signed.
    Enrolment e;
    const char* want;
  };
  std::vector<Case> cases;
  // The edit is a template parameter, not a function pointer, because some of the lambdas capture
  // the other key.
  auto add = [&](const char* name, auto edit, const char* want) {
    Enrolment e = good;
    edit(e);
    cases.push_back({name, e, want});
  };
  add(
      "name", [](Enrolment& e) { e.Name = "laptop2"; },
      "enrolment: signature is not by the account identity");
  add(
      "time", [](Enrolment& e) { e.EnrolledAt = e.EnrolledAt.Add(std::chrono::microseconds(1)); },
      "enrolment: signature is not by the account identity");
  // The old id no longer fits the new key, so the id check fails before the signature is looked
  // at.
  add(
      "key of another device",
      [&](Enrolment& e) { e.PublicKey.assign(other.public_key.begin(), other.public_key.end()); },
      "enrolment: device id does not match its key");
  // Here the id fits the key again and the id check passes; only the account's signature shows the
  // swap.
  add(
      "key and id of another device",
      [&](Enrolment& e) {
        e.PublicKey.assign(other.public_key.begin(), other.public_key.end());
        e.DeviceID = DeviceID(other.public_key);
      },
      "enrolment: signature is not by the account identity");
  // Puts in a different hex digit whatever the first one was. Here "65b6..." becomes "a5b6...",
  // which has the right form but does not belong to the key.
  add(
      "id", [](Enrolment& e) { e.DeviceID[0] = e.DeviceID[0] == 'a' ? 'b' : 'a'; },
      "enrolment: device id does not match its key");
  // A key of 31 bytes would also give another id, so the message shows that the length is checked
  // first.
  add(
      "short key", [](Enrolment& e) { e.PublicKey.pop_back(); }, "enrolment: key length");
  add(
      "signature", [](Enrolment& e) { e.Signature[0] ^= 1; },
      "enrolment: signature is not by the account identity");
  for (const auto& c : cases) {
    auto st = VerifyEnrolment(account.public_key, c.e);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  // Signed by a key that is not the account's.
  auto st = VerifyEnrolment(other.public_key, good);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "enrolment: signature is not by the account identity");
}

// The signed bytes carry the name's exact bytes and the time as signed 64-bit nanoseconds; what
// they cannot carry exactly is refused, so that no two enrolments share their signed bytes.
TEST(Enrolment, RefusesWhatTheSignedBytesCannotCarry) {
  const crypto::Ed25519KeyPair account = SeedKey(33);
  const crypto::Ed25519KeyPair device = SeedKey(1);
  // Just outside what signed 64-bit nanoseconds can hold: the range ends on 2262-04-11 at 23:47:16
  // and starts on 1677-09-21 at 00:12:43.
  const base::Time beyond = *base::Time::Parse("2262-04-12T00:00:00Z");
  const base::Time before = *base::Time::Parse("1677-09-21T00:00:00Z");

  // The byte 0xff cannot occur in UTF-8. The escape ends before the "t", which is not a hex digit.
  auto bad_name = Enrol("lap\xfftop", device.public_key, account, kWhen);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().message(), "enrolment: name is not valid UTF-8");
  for (base::Time t : {beyond, before}) {
    auto e = Enrol("laptop", device.public_key, account, t);
    ASSERT_FALSE(e.ok()) << t.Format();
    EXPECT_EQ(e.error().message(), "enrolment: time out of range");
  }
  // Names beyond ASCII are accepted as long as they are valid UTF-8.
  EXPECT_TRUE(Enrol("ноутбук", device.public_key, account, kWhen).ok());

  // Enrolments built by hand and signed over whatever canonical() gives.
  auto signed_with = [&](std::string name, base::Time t) {
    // Signs without the checks in Enrol, which gives VerifyEnrolment a genuine account signature
    // over values that Enrol refuses.
    Enrolment e;
    e.DeviceID = DeviceID(device.public_key);
    e.Name = std::move(name);
    e.PublicKey.assign(device.public_key.begin(), device.public_key.end());
    e.EnrolledAt = t;
    auto sig = *crypto::Ed25519Sign(account, crypto::AsBytes(e.canonical()));
    e.Signature.assign(sig.begin(), sig.end());
    return e;
  };
  Enrolment swapped = signed_with("lap\xfftop", kWhen);
  // JSON output would replace either bad byte with the same character, so both names could give
  // the same signed bytes. The signature cannot be relied on to tell them apart; the UTF-8 check
  // has to refuse the name.
  swapped.Name = "lap\xfetop";
  auto st = VerifyEnrolment(account.public_key, swapped);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "enrolment: name is not valid UTF-8");

  Enrolment later = signed_with("laptop", beyond);
  later.EnrolledAt = beyond.Add(std::chrono::hours(1));
  st = VerifyEnrolment(account.public_key, later);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "enrolment: time out of range");

  // The server hands enrolments back as JSON; one dated outside the range is refused there.
  Enrolment good = *Enrol("laptop", device.public_key, account, kWhen);
  std::string json = good.Marshal();
  const std::string when = good.EnrolledAt.Format();
  // Marshal writes the time with the same Format(), so the text is sure to be found. The signature
  // no longer fits after this, but parsing stops at the range before signatures matter.
  json.replace(json.find(when), when.size(), "2262-04-12T00:00:00Z");
  auto parsed = ParseEnrolment(json);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "enrolled_at: out of range");
}

TEST(Devices, VerifiedEnrolmentsWithRevocations) {
  const crypto::Ed25519KeyPair account = SeedKey(33);
  const crypto::Ed25519KeyPair a = SeedKey(1), b = SeedKey(2), c = SeedKey(3);
  // Signed with seed 99 in place of the account key, so this device must be missing from the map.
  Enrolment forged = *Enrol("c", c.public_key, SeedKey(99), kWhen);
  Enrolment first_a = *Enrol("a-old", a.public_key, account, kWhen);
  Enrolment second_a = *Enrol("a-new", a.public_key, account, kWhen.Add(std::chrono::seconds(1)));
  // Both enrolments of the first key share one id and end up as a single entry. The forged one
  // sits between valid ones to show that it is skipped without ending the loop.
  const std::vector<Enrolment> enrolments = {first_a, *Enrol("b", b.public_key, account, kWhen),
                                             forged, second_a};
  const std::string ida = DeviceID(a.public_key), idb = DeviceID(b.public_key);
  // "unknown" has a revocation point but no enrolment, so it must not appear as a device.
  auto devices = Devices(enrolments, {{idb, 7}, {"unknown", 3}}, account.public_key);
  EXPECT_EQ(devices, (std::map<std::string, Device>{{ida, Device{ida, a.public_key, 0}},
                                                    {idb, Device{idb, b.public_key, 7}}}));
}

TEST(SignRefresh, MessageAndSignature) {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  // kWhen has a fraction of .123456 seconds, which the message drops.
  EXPECT_EQ(refreshCanonical("tok-123", kWhen),
            "corvane-refresh-v1\ntok-123\n2026-01-02T03:04:05Z");
  auto sig = SignRefresh(key, "tok-123", kWhen);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(crypto::Ed25519Verify(
      key.public_key, crypto::AsBytes("corvane-refresh-v1\ntok-123\n2026-01-02T03:04:05Z"), *sig));
  // One changed character in the token is enough to make the signature fail.
  EXPECT_FALSE(crypto::Ed25519Verify(
      key.public_key, crypto::AsBytes("corvane-refresh-v1\ntok-124\n2026-01-02T03:04:05Z"), *sig));
  // The same second in another form signs the same message.
  EXPECT_EQ(*SignRefresh(key, "tok-123", *base::Time::Parse("2026-01-02T04:04:05.9+01:00")), *sig);
}

}  // namespace
}  // namespace cv::sync::blob
