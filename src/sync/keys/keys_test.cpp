/*
 * Tests the account keys from their text forms up to a complete signup. Fixed keys and a fixed
 * salt feed the tests that pin exact output, while freshly generated identities feed the round
 * trips and the refusals. Key derivation runs at the lowest accepted cost through MustKEK. Refusal
 * tests are tables in which an entry usually breaks one thing, so a failure points at the check
 * concerned.
 */
#include "sync/keys/keys.h"

#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/base64.h"
#include "sync/keys/labels.h"

namespace cv::sync::keys {
namespace {

using crypto::Bytes;

// Bytes 0xa0 to 0xaf: every byte differs, so a swapped or dropped one changes the result.
SecretKey FixedSecretKey() {
  SecretKey k;
  for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}

// Bytes 0 to 31, again all different.
RecoveryCode FixedRecoveryCode() {
  RecoveryCode c;
  for (size_t i = 0; i < c.bytes.size(); ++i) c.bytes[i] = static_cast<uint8_t>(i);
  return c;
}

// The smallest parameters DeriveKEK accepts, so that tests stay fast.
KDFParams SmallParams() { return {8192, 1, 1, crypto::ToBytes("saltsaltsaltsalt")}; }

// Uses EXPECT because a fatal ASSERT can only be used in a function returning void. A failed
// derivation is recorded here, but the line after it still takes the value, so pass only inputs
// that DeriveKEK accepts.
KEK MustKEK(std::string_view password, const KDFParams& p, const SecretKey& k) {
  auto kek = DeriveKEK(password, p, k);
  EXPECT_TRUE(kek.ok()) << kek.error().message();
  return std::move(kek).value();
}

// Pinned so that a change to the text form, the tag or the alphabet cannot slip through: every
// device must read what another printed.
TEST(TextForm, KnownAnswers) {
  // The first bytes 0xa0 0xa1 begin with the bits 10100 00010, values 20 and 2, hence "UC". The
  // final "4" carries the three bits left over after 25 characters, padded with zeros.
  EXPECT_EQ(FixedSecretKey().String(), "K1-UCQ2F-I5EUW-TKPKF-JVKV2-ZLNOV-4");
  EXPECT_EQ(FixedRecoveryCode().String(),
            "R1-AAAQE-AYEAU-DAOCA-JBIFQ-YDIOB-4IBCE-QTCQK-RMFYY-DENBW-HA5DY-PQ");
  auto fresh = NewSecretKey();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->String().size(), 34u);
  auto code = NewRecoveryCode();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->String().size(), 65u);
  // Two draws must differ; equal keys would mean that the random source is not being used.
  EXPECT_NE(*fresh, *NewSecretKey());
}

// The replacements also change the dash after the tag, so these cases pass only if separators are
// dropped before the tag is compared. The last entry has no separators at all.
TEST(ParseSecretKey, AcceptsWhatUsersType) {
  const std::string text = FixedSecretKey().String();
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = text, underscored = text;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  for (const std::string& typed :
       {text, lower, spaced, underscored, " \t" + text + "\n", std::string("K1UCQ2FI5EUWTKPKFJVKV2ZLNOV4")}) {
    auto k = ParseSecretKey(typed);
    ASSERT_TRUE(k.ok()) << typed << ": " << k.error().message();
    EXPECT_EQ(*k, FixedSecretKey()) << typed;
  }
}

TEST(ParseSecretKey, Refusals) {
  struct Case {
    const char* text;
    const char* inner;  // the shared parser's reason
  };
  // The prefix is judged first, so a complete Recovery Code fails on its tag and not on its
  // length. The payload should be 26 characters; 25 or 27 cannot give exactly 16 bytes. A "1" or a
  // "." is not a separator, reaches the base32 decoder, and is reported as a bad length too.
  const Case cases[] = {
      {"", "wrong prefix"},
      {"UCQ2F-I5EUW-TKPKF-JVKV2-ZLNOV-4", "wrong prefix"},
      {"R1-UCQ2F-I5EUW-TKPKF-JVKV2-ZLNOV-4", "wrong prefix"},
      {"R1-AAAQE-AYEAU-DAOCA-JBIFQ-YDIOB-4IBCE-QTCQK-RMFYY-DENBW-HA5DY-PQ", "wrong prefix"},
      {"K1-UCQ2F-I5EUW-TKPKF-JVKV2-ZLNOV", "bad length"},      // a group short
      {"K1-UCQ2F-I5EUW-TKPKF-JVKV2-ZLNOV-4A", "bad length"},  // a character long
      {"K1-UCQ2F-I5EUW-TKPKF-JVKV2-ZLNO1-4", "bad length"},   // 1 is not base32
      {"K1-UCQ2F.I5EUW-TKPKF-JVKV2-ZLNOV-4", "bad length"},
  };
  for (const auto& c : cases) {
    // The internal parser is called directly because the public message does not say which check
    // refused the text.
    auto inner = internal::parse(c.text, kSecretKeyTag, kSecretKeySize);
    ASSERT_FALSE(inner.ok()) << c.text;
    EXPECT_EQ(inner.error().message(), c.inner) << c.text;
    auto k = ParseSecretKey(c.text);
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error().message(), "secret key is not in the expected format");
  }
  // The Recovery Code reads back under its own tag and length.
  auto code = internal::parse(FixedRecoveryCode().String(), kRecoveryCodeTag, kRecoveryCodeSize);
  ASSERT_TRUE(code.ok());
  const RecoveryCode fixed = FixedRecoveryCode();
  EXPECT_EQ(Bytes(code->view().begin(), code->view().end()),
            Bytes(fixed.bytes.begin(), fixed.bytes.end()));
}

TEST(KDFParams, DefaultsAndJSON) {
  auto p = DefaultParams();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Memory, 262144u);
  EXPECT_EQ(p->Time, 3u);
  EXPECT_EQ(p->Threads, 4u);
  EXPECT_EQ(p->Salt.size(), 16u);
  // A second call must bring a new salt, or accounts would share one.
  EXPECT_NE(p->Salt, DefaultParams()->Salt);

  // Pins the member order and the padded base64, not just the values.
  EXPECT_EQ(SmallParams().Marshal(), R"({"m":8192,"t":1,"p":1,"salt":"c2FsdHNhbHRzYWx0c2FsdA=="})");
  auto back = ParseKDFParams(SmallParams().Marshal());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, SmallParams());

  // One refusal each: not an object, negative, one above the uint8_t maximum of 255, a string in
  // place of a number, bad base64, one above the uint32_t maximum (4294967296 is 2^32), and text
  // that is not JSON.
  for (const char* bad : {"[]", "{\"m\":-1}", "{\"p\":256}", "{\"t\":\"3\"}", "{\"salt\":\"*\"}",
                          "{\"m\":4294967296}", "not json"}) {
    EXPECT_FALSE(ParseKDFParams(bad).ok()) << bad;
  }
}

// The first case breaks two rules at once, memory and password, and expects the parameter message;
// swapping the two checks in DeriveKEK would fail it. The other refusals sit just beyond a limit,
// and the last case sits exactly on all of them.
TEST(DeriveKEK, ParameterChecksComeFirst) {
  struct Case {
    const char* name;
    KDFParams params;
    const char* password;
    const char* want;  // nullptr: accepted
  };
  // One salt at the required length and one a byte short.
  const Bytes salt16(16, 7), salt15(15, 7);
  const Case cases[] = {
      {"memory 8191, empty password", {8191, 1, 1, salt16}, "", "kdf params below the minimum"},
      {"no passes", {8192, 0, 1, salt16}, "pw", "kdf params below the minimum"},
      {"no lanes", {8192, 1, 0, salt16}, "pw", "kdf params below the minimum"},
      {"short salt", {8192, 1, 1, salt15}, "pw", "kdf params below the minimum"},
      {"empty password", {8192, 1, 1, salt16}, "", "empty password"},
      {"minimum", {8192, 1, 1, salt16}, "pw", nullptr},
  };
  for (const auto& c : cases) {
    auto kek = DeriveKEK(c.password, c.params, FixedSecretKey());
    if (c.want == nullptr) {
      ASSERT_TRUE(kek.ok()) << c.name << ": " << kek.error().message();
      EXPECT_EQ(kek->bytes.size(), 32u);
    } else {
      ASSERT_FALSE(kek.ok()) << c.name;
      EXPECT_EQ(kek.error().message(), c.want) << c.name;
    }
  }
}

// The expected values were computed outside this code: A with Debian's argon2 tool
// (`argon2 saltsaltsaltsalt -id -t 1 -k 8192 -p 1 -l 32 -r`), B and the auth key with an
// independent RFC 5869 HKDF over the labels. They pin the derivation and the labels.
TEST(DeriveKEK, KnownAnswerAndSensitivity) {
  const KEK kek = MustKEK("correct horse", SmallParams(), FixedSecretKey());
  EXPECT_EQ(crypto::ToHex(kek.bytes),
            "9616c3188feb8ed53402eff5185c946ffbff4a15c349b86d00b422e0f1f71b33");
  EXPECT_EQ(crypto::ToHex(AuthKey(kek)),
            "812f21647566c6b0782c8a84dd0ec51c28d2f5ede11fcf778aff8b3509a125f8");
  EXPECT_EQ(crypto::ToHex(internal::recoveryKey(FixedRecoveryCode())),
            "f61741ee477a635973065c2fbfc89036d46719d4079c23172988202e2b489fd4");

  // The same inputs must give the same KEK, otherwise a second device could not open the wrapped
  // identity. The checks after this one change a single input each.
  EXPECT_EQ(MustKEK("correct horse", SmallParams(), FixedSecretKey()).bytes, kek.bytes);
  SecretKey flipped = FixedSecretKey();
  // Flips the lowest bit of the last byte, 0xaf to 0xae. This input reaches the KEK through the
  // HKDF half alone, so the test fails if that half is not mixed in.
  flipped.bytes[15] ^= 1;
  EXPECT_NE(MustKEK("correct horse", SmallParams(), flipped).bytes, kek.bytes);
  KDFParams other_salt = SmallParams();
  // The salt feeds both halves of the derivation.
  other_salt.Salt[0] ^= 0x80;
  EXPECT_NE(MustKEK("correct horse", other_salt, FixedSecretKey()).bytes, kek.bytes);
  EXPECT_NE(MustKEK("correct horsf", SmallParams(), FixedSecretKey()).bytes, kek.bytes);
  KDFParams two_lanes = SmallParams();
  // Lanes are part of the Argon2id result, so they must be stored with the account and cannot be
  // tuned per device.
  two_lanes.Threads = 2;
  EXPECT_NE(MustKEK("correct horse", two_lanes, FixedSecretKey()).bytes, kek.bytes);
}

TEST(Wrap, RoundTripAndJSON) {
  auto id = NewIdentity();
  ASSERT_TRUE(id.ok());
  const KEK kek = MustKEK("pw", SmallParams(), FixedSecretKey());
  auto w = Wrap(*id, kek);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->V, 1);
  EXPECT_EQ(w->Nonce.size(), 24u);

  const std::string json = w->Marshal();
  // rfind with position 0 can match only at the start, so this is a prefix test; it pins "v" first
  // and "nonce" second.
  EXPECT_EQ(json.rfind(R"({"v":1,"nonce":")", 0), 0u) << json;
  EXPECT_NE(json.find(R"(","box":")"), std::string::npos) << json;
  auto parsed = ParseWrapped(json);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, *w);

  auto back = Unwrap(*parsed, kek);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Age.String(), id->Age.String());
  // Only the seed is stored in the box. The public and private keys compared below were recomputed
  // from it by Unwrap.
  EXPECT_EQ(back->Sign.seed, id->Sign.seed);
  EXPECT_EQ(back->VerifyKey(), id->VerifyKey());
  EXPECT_EQ(back->Sign.private_key, id->Sign.private_key);
  EXPECT_EQ(back->Recipient().String(), id->Recipient().String());
  // Wrapping the same identity under the same KEK again must still draw a new nonce.
  EXPECT_NE(Wrap(*id, kek)->Nonce, w->Nonce);
}

// Covers refusals at each stage of Unwrap: the version and nonce checks, the authenticated
// decryption, and the parsing of the plaintext. All must end in the same error with the same
// message.
TEST(Unwrap, EveryFailureReadsTheSame) {
  auto id = NewIdentity();
  ASSERT_TRUE(id.ok());
  const KEK kek = MustKEK("pw", SmallParams(), FixedSecretKey());
  const Wrapped good = *Wrap(*id, kek);

  // Plaintexts that open but are not a usable identity.
  const std::string age_key = id->Age.String();
  const std::string seed = crypto::EncodeBase64(id->Sign.seed);
  const std::string seed31 = crypto::EncodeBase64(Bytes(31, 1));
  // In order: wrong version, no version, malformed age key, a 31-byte seed, no seed, an array, and
  // text that is not JSON.
  const std::vector<std::string> bad_plaintexts = {
      R"({"v":2,"age":")" + age_key + R"(","sign":")" + seed + R"("})",
      R"({"age":")" + age_key + R"(","sign":")" + seed + R"("})",
      R"({"v":1,"age":"AGE-SECRET-KEY-1XYZ","sign":")" + seed + R"("})",
      R"({"v":1,"age":")" + age_key + R"(","sign":")" + seed31 + R"("})",
      R"({"v":1,"age":")" + age_key + R"("})",
      "[1]",
      "not json",
  };

  std::vector<std::pair<std::string, Wrapped>> cases;
  cases.emplace_back("other KEK", good);
  Wrapped v2 = good;
  v2.V = 2;
  cases.emplace_back("v 2", v2);
  Wrapped damaged = good;
  // One flipped bit in the box is enough for the authentication tag to mismatch.
  damaged.Box[3] ^= 1;
  cases.emplace_back("damaged box", damaged);
  Wrapped short_nonce = good;
  // Leaves 23 bytes, which the size check refuses before the cipher is called.
  short_nonce.Nonce.pop_back();
  cases.emplace_back("short nonce", short_nonce);
  // A well-formed copy whose only mismatch is the key: it was sealed under the Recovery Code, and
  // the loop tries the account KEK.
  Wrapped recovery = *WrapRecovery(*id, FixedRecoveryCode());
  cases.emplace_back("recovery copy", recovery);
  for (const auto& p : bad_plaintexts) {
    // Sealed with the right key and label, so decryption succeeds and the refusal has to come from
    // unmarshalIdentity.
    auto w = internal::seal(crypto::AsBytes(p), kek.bytes);
    ASSERT_TRUE(w.ok());
    cases.emplace_back(p, *w);
  }
  // Sealed without the wrapping label: the associated data is bound.
  Wrapped no_label = good;
  // Key, nonce and plaintext match the good copy, which leaves the missing label as the sole cause
  // of failure.
  no_label.Box = *crypto::XChaCha20Poly1305Seal(kek.bytes, good.Nonce,
                                                id->marshal().view(), {});
  cases.emplace_back("no associated data", no_label);

  const KEK other = MustKEK("pw2", SmallParams(), FixedSecretKey());
  for (const auto& [name, w] : cases) {
    // Just the first case gets the wrong key; the others get the right one, so their failure comes
    // from the copy itself.
    auto got = Unwrap(w, name == "other KEK" ? other : kek);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(base::Is(got.error(), ErrUnwrap)) << name;
    EXPECT_EQ(got.error().message(),
              "cannot unwrap identity: wrong password, secret key or recovery code");
  }
  // The recovery copy is sealed with the key derived from the Recovery Code.
  EXPECT_TRUE(Unwrap(recovery, KEK{internal::recoveryKey(FixedRecoveryCode())}).ok());
}

TEST(Signup, ProducesConsistentAccount) {
  auto acct = Signup("hunter2", SmallParams());
  ASSERT_TRUE(acct.ok()) << acct.error().message();
  EXPECT_EQ(acct->Params, SmallParams());
  // Derives the KEK again from the password and what the account returned, as a later login would,
  // and then checks the auth key and the wrapped copy against it.
  const KEK kek = MustKEK("hunter2", acct->Params, acct->SecretKey);
  EXPECT_EQ(acct->AuthKey, AuthKey(kek));
  EXPECT_EQ(acct->AuthKey.size(), 32u);
  auto id = Unwrap(acct->WrappedByKEK, kek);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Age.String(), acct->Identity.Age.String());
  EXPECT_EQ(id->VerifyKey(), acct->Identity.VerifyKey());
  // The recovery path needs neither the password nor the Secret Key; it must lead to the same
  // identity.
  auto rec = Unwrap(acct->WrappedByRecover, KEK{internal::recoveryKey(acct->RecoveryCode)});
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Age.String(), acct->Identity.Age.String());

  // The parameters are valid, so the error comes from DeriveKEK's password check and Signup passes
  // it on unchanged.
  auto bad = Signup("", SmallParams());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "empty password");
}

}  // namespace
}  // namespace cv::sync::keys
