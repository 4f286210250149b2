/*
 * Pins down the signed blob header and the encrypted snapshot from both ends, the side that writes
 * and the side that reads. Header tests start from one fixed header made with a seeded key,
 * compare its bytes with known answers, then edit it field by field and check which error
 * ParseHeader or Verify reports. Snapshot tests run on a fixture with a fresh age identity and
 * pass text through Encrypt and Decrypt, or through raw age encryption where Decrypt must meet
 * text that Encrypt would not write. Error texts are compared exactly in many places, so a
 * reworded message fails here too.
 */
#include "sync/blob/blob.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "age/age.h"
#include "crypto/base64.h"
#include "sync/blob/test_fixtures.h"

namespace cv::sync::blob {
namespace {

using crypto::Bytes;

using fixtures::kWhen;
using fixtures::SeedKey;
// The known answers depend on these exact bytes: a change here alters the blob hash, and through
// it the signature and the header hash.
const std::string kBlob = "example blob";

// The base header for most header tests. The first argument is the previous version, so 4 gives a
// header of version 5, and version 5 must carry the 32-byte previous hash.
Header FixedHeader() {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  auto h = NewHeaderFrom(4, Bytes(32, 0xab), crypto::AsBytes(kBlob), DeviceID(key.public_key), key,
                         kWhen);
  // EXPECT and not ASSERT: ASSERT returns without a value on failure, which does not compile in a
  // function that returns a Header.
  EXPECT_TRUE(h.ok());
  return *h;
}

// A device map with one entry, filed under the id derived from its key, as Verify looks it up. The
// default of 0 for revoked means the device is still active.
std::map<std::string, Device> DevicesOf(const crypto::Ed25519KeyPair& key, uint64_t revoked = 0) {
  const std::string id = DeviceID(key.public_key);
  return {{id, Device{id, key.public_key, revoked}}};
}

// Computed independently (Python and openssl over the documented layout) so that any change to
// the signed message, the tag or the hash breaks here before it breaks between devices.
TEST(Header, KnownAnswer) {
  const Header h = FixedHeader();
  EXPECT_EQ(h.Version, 5u);
  EXPECT_EQ(h.DeviceID, "65b60673d6ed884bf01c2c222d82ada0");
  EXPECT_EQ(h.Timestamp, *base::Time::Parse("2026-01-02T03:04:05.123456Z"));
  // The signed layout, piece by piece: an 18-byte tag ending in a newline, the version as 8
  // big-endian bytes, then three fields each led by a 4-byte length, and 8 bytes of time. Each
  // length here is 0x20, or 32: two raw hashes and the 32 characters of the device id, signed as
  // text and not as the 16 bytes they spell.
  EXPECT_EQ(crypto::ToHex(h.canonical()),
            "636f7276616e652d6865616465722d76310a0000000000000005"
            "00000020abababababababababababababababababababababababababababababababab"
            "000000208e9d628f637ac0abc9bb46c71cf914e5967bc6cfa4d289a47672c26f1970dfea"
            "000000203635623630363733643665643838346266303163326332323264383261646130"
            "1886caf223f1fc00");
  EXPECT_EQ(crypto::ToHex(h.Signature),
            "48c02cb6d0994525506d761b1b6fbe7b89e5cc59cbced381387f355166a001b4"
            "733bdacb54e78c9ab2c5abc714e227e9248085790ee993a5a538720db33a0203");
  EXPECT_EQ(crypto::ToHex(h.Hash(crypto::AsBytes(kBlob))),
            "db55f88373c29d2a8e05636d1fb3a3909c91e2ab649a3bf61ddf7ff7c8878c88");
  // Comparing the whole text fixes the key order, padded base64 for the byte fields, the device id
  // as plain hex and the time in microseconds.
  EXPECT_EQ(
      h.Marshal(),
      R"({"version":5,"prev_hash":"q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=",)"
      R"("blob_hash":"jp1ij2N6wKvJu0bHHPkU5ZZ7xs+k0omkdnLCbxlw3+o=",)"
      R"("device_id":"65b60673d6ed884bf01c2c222d82ada0","ts":"2026-01-02T03:04:05.123456Z",)"
      R"("sig":"SMAsttCZRSVQbXYbG2++e4nlzFnLztOBOH81UWagAbRzO9rLVOeMmrLFq8cU4ifpJICFeQ7pk6WlOHINszoCAw=="})");
  auto back = ParseHeader(h.Marshal());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, h);
}

// A previous version of 0 gives version 1, which has no predecessor. The 32-byte hash passed in is
// dropped and written as null, since ParseHeader refuses a version 1 that carries one. The id
// "dev" is not derived from the key, and neither making nor parsing the header objects to that.
TEST(Header, FirstVersionHasNoPrevHash) {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  auto h = NewHeaderFrom(0, Bytes(32, 1), crypto::AsBytes(kBlob), "dev", key, kWhen);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Version, 1u);
  EXPECT_TRUE(h->PrevHash.empty());
  EXPECT_NE(h->Marshal().find(R"("prev_hash":null)"), std::string::npos);
  EXPECT_TRUE(ParseHeader(h->Marshal()).ok());
}

// What NewHeaderFrom makes, ParseHeader takes back: inputs that would give a header the reader
// refuses are refused when the header is made.
TEST(NewHeaderFrom, RefusesWhatParseHeaderWouldRefuse) {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  const Bytes blob = crypto::ToBytes(kBlob);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t prev;
    Bytes prev_hash;
    std::string device_id;
    base::Time now;
    const char* want;
  };
  // Each limit is tried from both sides where it has two. A previous version of max has no
  // successor, while max - 1 gives max itself, the largest version allowed. A previous version of
  // 1 makes version 2, the first that needs a previous hash, so an empty one fails. An id of 64
  // bytes passes; 65 bytes or none fails.
  const Case cases[] = {
      {"version overflow", max, Bytes(32, 1), "dev", kWhen, "header: version overflow"},
      {"prev hash of 31 bytes", 4, Bytes(31, 1), "dev", kWhen, "header: prev hash length"},
      {"no prev hash after version 1", 1, Bytes(), "dev", kWhen, "header: prev hash length"},
      {"empty device id", 4, Bytes(32, 1), "", kWhen, "header: device id"},
      {"device id of 65 bytes", 4, Bytes(32, 1), std::string(65, 'd'), kWhen,
       "header: device id"},
      {"time beyond the signed range", 4, Bytes(32, 1), "dev",
       *base::Time::Parse("2300-01-01T00:00:00Z"), "header: timestamp"},
      {"zero time", 4, Bytes(32, 1), "dev", base::Time(), "header: timestamp"},
      {"largest version", max - 1, Bytes(32, 1), std::string(64, 'd'), kWhen, nullptr},
  };
  for (const auto& c : cases) {
    auto h = NewHeaderFrom(c.prev, c.prev_hash, blob, c.device_id, key, c.now);
    // A null message marks an input that must be accepted. It is then marshalled and parsed, which
    // also shows that a version of 2^64 - 1 comes through JSON without loss.
    if (c.want == nullptr) {
      ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().message();
      auto back = ParseHeader(h->Marshal());
      ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
      EXPECT_EQ(*back, *h) << c.name;
    } else {
      ASSERT_FALSE(h.ok()) << c.name;
      EXPECT_EQ(h.error().message(), c.want) << c.name;
    }
  }
}

TEST(Header, LongFieldsAreCutInTheSignedMessage) {
  Header h;
  // Ten bytes over the limit, so the id must lose exactly those ten in the signed message. The
  // other fields keep their defaults and add only their 4-byte zero lengths.
  h.DeviceID = std::string(kMaxFieldBytes + 10, 'd');
  const Bytes c = h.canonical();
  // tag, version, two empty fields, the cut id, timestamp
  EXPECT_EQ(c.size(), 18u + 8 + 4 + 4 + 4 + kMaxFieldBytes + 8);
  // The id's length prefix starts at offset 34, after the tag (18), the version (8) and two empty
  // lengths (4 + 4). It counts the bytes kept, 0x00100000 or 1048576, and not the original length.
  EXPECT_EQ(crypto::ToHex(crypto::ByteView(c).subspan(18 + 8 + 8, 4)), "00100000");
}

TEST(ParseHeader, ChecksInOrder) {
  // Start from a header that parses, so that an error can come only from the edit made to it.
  const auto good = nlohmann::ordered_json::parse(FixedHeader().Marshal());
  const std::string b32 = crypto::EncodeBase64(Bytes(32, 1));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert to it.
    void (*edit)(nlohmann::ordered_json&);
    const char* want;
  };
  // Where a case breaks two fields, the expected message tells which check runs first: version
  // before blob hash, blob hash before previous hash, signature before device id, device id before
  // time. A missing version is reported the same way as version 0.
  const Case cases[] = {
      {"version 0 before a bad blob hash",
       [](auto& j) {
         j["version"] = 0;
         // "AAAA" is valid base64 for three bytes, so it decodes and fails only on its length.
         j["blob_hash"] = "AAAA";
       },
       "header: version 0"},
      {"missing version", [](auto& j) { j.erase("version"); }, "header: version 0"},
      {"blob hash 3 bytes before a bad prev hash",
       [](auto& j) {
         j["blob_hash"] = "AAAA";
         j["prev_hash"] = nullptr;
       },
       "header: blob hash length"},
      {"version 1 with a prev hash", [](auto& j) { j["version"] = 1; }, "header: prev hash length"},
      {"version 2 without a prev hash",
       [](auto& j) {
         // Version 2 is the lowest that must name a previous hash, so null is refused here
         // although version 1 requires it.
         j["version"] = 2;
         j["prev_hash"] = nullptr;
       },
       "header: prev hash length"},
      {"prev hash 31 bytes", [](auto& j) { j["prev_hash"] = crypto::EncodeBase64(Bytes(31, 1)); },
       "header: prev hash length"},
      {"signature 63 bytes before an empty device id",
       [](auto& j) {
         j["sig"] = crypto::EncodeBase64(Bytes(63, 1));
         j["device_id"] = "";
       },
       "header: signature length"},
      {"empty device id before a zero time",
       [](auto& j) {
         j["device_id"] = "";
         j.erase("ts");
       },
       "header: device id"},
      {"device id of 65 bytes", [](auto& j) { j["device_id"] = std::string(65, 'a'); },
       "header: device id"},
      {"zero time", [](auto& j) { j["ts"] = "0001-01-01T00:00:00Z"; }, "header: timestamp"},
      // The signed bytes hold the time as signed 64-bit nanoseconds since 1970; a time outside
      // that range would share its signed bytes with another.
      {"a nanosecond after the last signable time",
       [](auto& j) { j["ts"] = "2262-04-11T23:47:16.854775808Z"; }, "header: timestamp"},
      {"a nanosecond before the first signable time",
       [](auto& j) { j["ts"] = "1677-09-21T00:12:43.145224191Z"; }, "header: timestamp"},
      {"the last signable time", [](auto& j) { j["ts"] = "2262-04-11T23:47:16.854775807Z"; },
       nullptr},
      {"the first signable time", [](auto& j) { j["ts"] = "1677-09-21T00:12:43.145224192Z"; },
       nullptr},
      {"device id of 64 bytes", [](auto& j) { j["device_id"] = std::string(64, 'a'); }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that edits do not pile up. The accepted cases still carry the
    // signature of the unedited header: ParseHeader checks the signature's length, and whether it
    // is valid is left to Verify.
    nlohmann::ordered_json j = good;
    c.edit(j);
    auto h = ParseHeader(j.dump());
    if (c.want == nullptr) {
      EXPECT_TRUE(h.ok()) << c.name << ": " << h.error().message();
    } else {
      ASSERT_FALSE(h.ok()) << c.name;
      EXPECT_EQ(h.error().message(), c.want) << c.name;
    }
  }
}

TEST(ParseHeader, DecodingErrors) {
  const auto good = nlohmann::ordered_json::parse(FixedHeader().Marshal());
  nlohmann::ordered_json extra = good;
  // A header with an unknown key is refused, unlike an enrolment, whose unknown keys are ignored.
  extra["note"] = "x";
  nlohmann::ordered_json negative = good;
  negative["version"] = -1;
  nlohmann::ordered_json bad_b64 = good;
  bad_b64["sig"] = "not base64!";
  // In turn: an unknown key, a negative number for an unsigned field, broken base64, an array in
  // place of an object, JSON cut short, and a version given as a string.
  for (const std::string& text : {extra.dump(), negative.dump(), bad_b64.dump(), std::string("[]"),
                                  std::string("{"), std::string(R"({"version":"1"})")}) {
    auto h = ParseHeader(text);
    ASSERT_FALSE(h.ok()) << text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(h.error().message().rfind("header: ", 0), 0u) << h.error().message();
  }
  EXPECT_EQ(ParseHeader(extra.dump()).error().message(), "header: json: unknown field \"note\"");
}

// Every field is covered by the signature; the signature itself is covered by the hash.
TEST(Verify, TamperingWithAnyPart) {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  const Header good = FixedHeader();
  const Bytes blob = crypto::ToBytes(kBlob);
  auto devices = DevicesOf(key);
  // The untouched header must verify first, or the failures below would prove nothing about the
  // edits.
  ASSERT_TRUE(Verify(good, blob, devices).ok());

  struct Case {
    const char* name;
    void (*edit)(Header&);
  };
  // One message is expected for the whole table. The blob hash edit also makes the header disagree
  // with the blob, yet the signature error is the one reported, so the signature is checked before
  // the blob is compared.
  const Case cases[] = {
      {"version", [](Header& h) { h.Version++; }},
      {"prev hash", [](Header& h) { h.PrevHash[0] ^= 1; }},
      {"blob hash", [](Header& h) { h.BlobHash[31] ^= 1; }},
      {"device id", [](Header& h) { h.DeviceID = "other"; }},
      {"timestamp by a nanosecond",
       [](Header& h) { h.Timestamp = h.Timestamp.Add(base::Duration(1)); }},
      {"signature", [](Header& h) { h.Signature[10] ^= 1; }},
  };
  for (const auto& c : cases) {
    Header h = good;
    c.edit(h);
    auto map = devices;
    map["other"] = Device{"other", key.public_key, 0};  // so that the device id edit is enrolled
    auto st = Verify(h, blob, map);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), "header signature is not valid") << c.name;
  }

  // The signature is not part of the bytes it signs, so flipping a bit in it leaves canonical() as
  // it was but changes the header hash.
  Header resigned = good;
  resigned.Signature[0] ^= 1;
  EXPECT_EQ(resigned.canonical(), good.canonical());
  EXPECT_NE(resigned.Hash(blob), good.Hash(blob));

  Bytes other_blob = blob;
  other_blob.push_back('!');
  EXPECT_EQ(Verify(good, other_blob, devices).error().message(), "blob does not match its header");
  // This map holds only the second key's id, so the lookup fails before a signature can be
  // checked.
  EXPECT_EQ(Verify(good, blob, DevicesOf(SeedKey(2))).error().message(),
            "header signed by a device that is not enrolled");
  // Enrolled under the right id but with another key.
  auto wrong_key = devices;
  wrong_key.begin()->second.PublicKey = SeedKey(2).public_key;
  EXPECT_EQ(Verify(good, blob, wrong_key).error().message(), "header signature is not valid");
}

TEST(Verify, RevocationAppliesFromItsVersion) {
  const crypto::Ed25519KeyPair key = SeedKey(1);
  const std::string id = DeviceID(key.public_key);
  const Bytes blob = crypto::ToBytes(kBlob);
  // The new versions are 6, 7 and 8 against a revocation point of 7. Version 6 verifies; 7 and 8
  // do not, so the revocation point itself is already refused.
  for (uint64_t prev : {5u, 6u, 7u}) {
    auto h = NewHeaderFrom(prev, Bytes(32, 1), blob, id, key, kWhen);
    ASSERT_TRUE(h.ok());
    auto st = Verify(*h, blob, DevicesOf(key, 7));
    if (h->Version < 7) {
      EXPECT_TRUE(st.ok()) << h->Version;
    } else {
      ASSERT_FALSE(st.ok()) << h->Version;
      EXPECT_EQ(st.error().message(), "header signed by a revoked device");
    }
  }
}

// Gives each test its own identity and the recipient that matches it, so what is encrypted to
// recipients_ opens with identity_. If SetUp fails an ASSERT, googletest skips the test body, so
// tests may dereference identity_ without checking it.
class SnapshotCrypt : public testing::Test {
 protected:
  void SetUp() override {
    auto id = age::X25519Identity::Generate();
    ASSERT_TRUE(id.ok());
    identity_.emplace(std::move(id).value());
    recipients_.push_back(identity_->ToRecipient());
  }
  // Optional because the fixture object is built before SetUp has made an identity to put in it.
  std::optional<age::X25519Identity> identity_;
  std::vector<age::X25519Recipient> recipients_;
};

TEST_F(SnapshotCrypt, RoundTrip) {
  Snapshot s;
  s.Vault.Version = 1;
  model::Host h;
  h.ID = "web";
  h.Address = "10.0.0.1";
  h.Env = {{"A", "1"}};
  s.Vault.Hosts.push_back(h);
  s.Secrets["pw_x"] = "hunter2";
  s.Tombstones.push_back({"host", "old", kWhen});

  // Taken before encrypting, as a lower bound for the creation time that Encrypt fills in.
  const base::Time before = base::Time::Now();
  auto blob = Encrypt(recipients_, s);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  auto back = Decrypt(*blob, *identity_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Format, 1);
  EXPECT_GE(back->CreatedAt, before);
  // Encrypt writes the format and creation time into the blob but leaves the caller's snapshot
  // alone, so both are set by hand before comparing.
  Snapshot want = s;
  want.Format = 1;
  want.CreatedAt = back->CreatedAt;
  EXPECT_EQ(*back, want);

  // A creation time already set is kept.
  s.CreatedAt = kWhen;
  EXPECT_EQ(Decrypt(*Encrypt(recipients_, s), *identity_)->CreatedAt, kWhen);
}

TEST_F(SnapshotCrypt, Failures) {
  EXPECT_EQ(Encrypt({}, Snapshot{}).error().message(), "no recipients");

  auto blob = Encrypt(recipients_, Snapshot{});
  ASSERT_TRUE(blob.ok());
  auto other = age::X25519Identity::Generate();
  // The wrong identity and, further down, a single flipped bit both end in ErrCannotDecrypt, so a
  // caller cannot tell a damaged blob from one meant for someone else by the error kind.
  auto wrong = Decrypt(*blob, *other);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrCannotDecrypt));
  EXPECT_EQ(wrong.error().message(), "cannot decrypt snapshot with this identity");

  Bytes damaged = *blob;
  damaged[damaged.size() - 5] ^= 1;
  EXPECT_TRUE(base::Is(Decrypt(damaged, *identity_).error(), ErrCannotDecrypt));

  // These zero bytes are not an age file, yet the result is ErrTooLarge and not ErrCannotDecrypt:
  // the size is checked before decryption is tried.
  Bytes huge(kMaxBlobBytes + 1, 0);
  EXPECT_TRUE(base::Is(Decrypt(huge, *identity_).error(), ErrTooLarge));

  // Encrypts text directly with age, past the checks and the marshalling in Encrypt, so that
  // Decrypt can be given any plaintext.
  auto encrypt_raw = [&](std::string_view text) {
    return *age::Encrypt(crypto::AsBytes(text), recipients_);
  };
  auto future = Decrypt(encrypt_raw(R"({"format":2,"vault":{}})"), *identity_);
  ASSERT_FALSE(future.ok());
  EXPECT_TRUE(base::Is(future.error(), ErrFormatNotSupported));
  EXPECT_EQ(future.error().message(),
            "snapshot format not supported: format 2, this build reads up to 1");
  // Format 0 is still readable, even with no vault in the text; only formats above 1 are refused
  // as too new.
  EXPECT_TRUE(Decrypt(encrypt_raw(R"({"format":0})"), *identity_).ok());

  auto garbage = Decrypt(encrypt_raw("not json"), *identity_);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message().rfind("parse snapshot: ", 0), 0u);

  // Plaintext one byte over the limit, inside a blob that is itself within its limit.
  const std::string big(kMaxSnapshotBytes + 1, ' ');
  Bytes big_blob = encrypt_raw(big);
  // Makes sure that the error below comes from the plaintext limit, as the blob limit would give
  // the same ErrTooLarge.
  ASSERT_LE(big_blob.size(), kMaxBlobBytes);
  EXPECT_TRUE(base::Is(Decrypt(big_blob, *identity_).error(), ErrTooLarge));
}

// Whatever Encrypt hands out, Decrypt reads back: a blob the reader would refuse is refused when
// it is made, so that a device never pushes a version no device can read.
TEST_F(SnapshotCrypt, EncryptNeverMakesWhatDecryptRefuses) {
  Snapshot at_limit;
  // A creation time that is already set is kept by Encrypt, so the length measured below is the
  // length it will write.
  at_limit.CreatedAt = kWhen;
  at_limit.Secrets["pad"] = "";
  Snapshot probe = at_limit;
  // The size is measured with the format Encrypt writes and an empty pad. Each 'a' then adds
  // exactly one byte, as it needs no JSON escape, which brings the text to kMaxSnapshotBytes.
  probe.Format = 1;
  at_limit.Secrets["pad"] = std::string(kMaxSnapshotBytes - MarshalSnapshot(probe).size(), 'a');

  // Enough recipients that the age header pushes a limit-sized snapshot past the blob limit.
  std::vector<age::X25519Recipient> many;
  for (int i = 0; i < 64; ++i) many.push_back(age::X25519Identity::Generate()->ToRecipient());
  // The fixture's own identity must be among the recipients, or Decrypt would fail for the wrong
  // reason.
  many.push_back(identity_->ToRecipient());

  // Times the snapshot text cannot carry: RFC 3339 has four-digit years.
  Snapshot far_future;
  model::Host h;
  h.ID = "web";
  h.UpdatedAt = base::Time::FromUnix(253'402'300'800, 0);  // 10000-01-01
  far_future.Vault.Hosts.push_back(h);
  Snapshot old_tombstone;
  // One second before 0000-01-01T00:00:00Z, so the year would be negative.
  old_tombstone.Tombstones.push_back({"host", "x", base::Time::FromUnix(-62'167'219'201, 0)});

  struct Case {
    const char* name;
    const std::vector<age::X25519Recipient>* recipients;
    const Snapshot* snapshot;
  };
  const Case cases[] = {
      {"limit-sized snapshot to 65 recipients", &many, &at_limit},
      {"record stamp in year 10000", &recipients_, &far_future},
      {"tombstone before year 0", &recipients_, &old_tombstone},
  };
  for (const auto& c : cases) {
    auto blob = Encrypt(*c.recipients, *c.snapshot);
    // Refusing to encrypt is a correct outcome here; only a blob that was handed out must be
    // readable.
    if (!blob.ok()) continue;
    auto back = Decrypt(*blob, *identity_);
    EXPECT_TRUE(back.ok()) << c.name << ": Encrypt made a blob Decrypt refuses: "
                           << back.error().message();
  }
  // The limit-sized snapshot itself stays encryptable to the one recipient the cycle uses.
  EXPECT_TRUE(Encrypt(recipients_, at_limit).ok());
}

// A format beyond the 64-bit signed range is refused, not read as a negative number.
TEST_F(SnapshotCrypt, FormatBeyondTheSignedRange) {
  // The number is 2^63, one more than a signed 64-bit integer can hold. Wrapped to a negative
  // value, it would slip under a check that only refuses formats above 1.
  auto blob = *age::Encrypt(crypto::AsBytes(std::string_view(R"({"format":9223372036854775808})")),
                            recipients_);
  EXPECT_FALSE(Decrypt(blob, *identity_).ok());
}

TEST_F(SnapshotCrypt, SizeLimitIsInclusive) {
  Snapshot s;
  // Format and time are set before measuring, so that Encrypt has nothing left to fill in that
  // could change the length.
  s.Format = 1;
  s.CreatedAt = kWhen;
  s.Secrets["pad"] = "";
  const size_t base_size = MarshalSnapshot(s).size();
  s.Secrets["pad"] = std::string(kMaxSnapshotBytes - base_size, 'a');
  ASSERT_EQ(MarshalSnapshot(s).size(), kMaxSnapshotBytes);
  auto blob = Encrypt(recipients_, s);
  ASSERT_TRUE(blob.ok());
  // With one recipient, the age header and the encryption overhead on a full-sized snapshot still
  // fit within the blob limit.
  EXPECT_LE(blob->size(), kMaxBlobBytes);
  auto back = Decrypt(*blob, *identity_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Secrets["pad"].size(), s.Secrets["pad"].size());

  // One more byte takes the text from exactly at the limit to just over it.
  s.Secrets["pad"] += 'a';
  auto over = Encrypt(recipients_, s);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "snapshot exceeds the size limit");
}

}  // namespace
}  // namespace cv::sync::blob
