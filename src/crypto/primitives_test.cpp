/*
 * Tests password hashing, signatures, key agreement, authenticated encryption and the secret
 * buffer. Published vectors fix the exact output where they exist; the other tests compare two
 * implementations, run round trips or damage one input at a time. Failures are checked as well, in
 * some places down to the error kind, so that a caller can tell a rejected message from a wrong
 * call. Tests with random keys assert relations between results, not fixed bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/aead.h"
#include "crypto/argon2.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/scrypt.h"
#include "crypto/secret_bytes.h"
#include "crypto/x25519.h"

namespace cv::crypto {
namespace {

// For literals in the tests only: value() is taken without looking at the result, so the text must
// be valid hex.
Bytes hex(std::string_view h) { return FromHex(h).value(); }

// RFC 9106 section 5.3: Argon2id with a secret and associated data over 4 lanes.
TEST(Argon2id, Rfc9106Vector) {
  Bytes secret(8, 0x03), ad(12, 0x04);
  // With 32 KiB over 4 lanes, each lane has 8 blocks of 1 KiB, the smallest memory Argon2 accepts
  // for that many lanes.
  Argon2Params p{
      .memory_kib = 32, .passes = 3, .lanes = 4, .secret = secret, .associated_data = ad};
  auto tag = Argon2id(Bytes(32, 0x01), Bytes(16, 0x02), p, 32);
  ASSERT_TRUE(tag.ok()) << tag.error().message();
  EXPECT_EQ(ToHex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, LanesChangeTheKeyAndBadParametersFail) {
  Bytes salt(16, 0x11);
  auto one = Argon2id(AsBytes("pw"), salt, {.memory_kib = 64, .passes = 1, .lanes = 1}, 32);
  auto two = Argon2id(AsBytes("pw"), salt, {.memory_kib = 64, .passes = 1, .lanes = 2}, 32);
  ASSERT_TRUE(one.ok() && two.ok());
  // Lanes are an input of the hash and not just a speed setting, so a key can be derived again
  // only with the same count.
  EXPECT_FALSE(*one == *two);
  EXPECT_FALSE(Argon2id(AsBytes("pw"), salt, {.memory_kib = 64, .passes = 0, .lanes = 1}, 32).ok());
  EXPECT_FALSE(Argon2id(AsBytes("pw"), salt, {.memory_kib = 64, .passes = 1, .lanes = 0}, 32).ok());
  // A salt below the library's 8-byte minimum.
  auto short_salt =
      Argon2id(AsBytes("pw"), Bytes(4), {.memory_kib = 64, .passes = 1, .lanes = 1}, 32);
  ASSERT_FALSE(short_salt.ok());
  // Only the prefix is compared, which ties the message to this function and leaves the rest of
  // its wording free.
  EXPECT_NE(short_salt.error().message().find("argon2id: "), std::string::npos);
}

// RFC 7914 section 12, the first two vectors.
TEST(Scrypt, Rfc7914Vectors) {
  // Both views are empty here, so the password and salt have zero length and may have null data
  // pointers.
  auto a = Scrypt({}, {}, 16, 1, 1, 64);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(ToHex(a->view()),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  auto b = Scrypt(AsBytes("password"), AsBytes("NaCl"), 1024, 8, 16, 64);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ToHex(b->view()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  // Scrypt needs about 128 * r * N bytes, so N = 16384 with r = 8 takes 16 MiB.
  auto c = Scrypt(AsBytes("pleaseletmein"), AsBytes("SodiumChloride"), 16384, 8, 1, 64);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ToHex(c->view()),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
  EXPECT_FALSE(Scrypt({}, {}, 1000, 8, 1, 32).ok());  // N not a power of two
  // A zero block size has to come back as an error, not as a key.
  EXPECT_FALSE(Scrypt({}, {}, 16, 0, 1, 32).ok());
}

// Our ROMix against libsodium's over the shapes the vectors leave out: odd r, several p, output
// lengths that end inside a PBKDF2 block, salts and passwords longer than a hash block.
TEST(Scrypt, AgreesWithLibsodium) {
  // The test calls libsodium directly, so it initialises the library itself. sodium_init returns 0
  // the first time and 1 when already done; only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string long_text(100, 'x');
  // PBKDF2 here yields 32-byte blocks: 33 ends one byte into the second, 100 ends four bytes into
  // the fourth, and 1 cuts the first short. The 100-character text exceeds SHA-256's 64-byte
  // block, so as an HMAC key it is hashed first.
  struct Case {
    std::string password, salt;
    uint64_t n;
    uint32_t r, p;
    size_t out_len;
  } cases[] = {
      {"pw", "salt", 2, 1, 1, 32},
      {"pw", "salt", 64, 3, 2, 33},
      {"", "", 256, 5, 3, 100},
      {long_text, long_text, 128, 2, 1, 1},
      {"age", "0123456789abcdef", 1024, 8, 1, 32},
  };
  for (const auto& c : cases) {
    auto ours = Scrypt(AsBytes(c.password), AsBytes(c.salt), c.n, c.r, c.p, c.out_len);
    ASSERT_TRUE(ours.ok()) << c.n;
    Bytes want(c.out_len);
    // The low-level form takes N, r and p as given, so both sides run with identical parameters.
    ASSERT_EQ(crypto_pwhash_scryptsalsa208sha256_ll(
                  reinterpret_cast<const uint8_t*>(c.password.data()), c.password.size(),
                  reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(), c.n, c.r, c.p,
                  want.data(), want.size()),
              0);
    EXPECT_EQ(ToHex(ours->view()), ToHex(want)) << "N=" << c.n << " r=" << c.r << " p=" << c.p;
  }
}

// RFC 8032 section 7.1, TEST 1 (empty message).
TEST(Ed25519, Rfc8032Test1) {
  auto kp =
      Ed25519FromSeed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(ToHex(kp->public_key),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(*kp, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(ToHex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(kp->public_key, {}, *sig));
  // The bit is flipped in a copy, because `sig` must stay valid for the checks below, where only
  // the message or the key is wrong.
  Ed25519Signature bad = *sig;
  bad[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(kp->public_key, {}, bad));
  EXPECT_FALSE(Ed25519Verify(kp->public_key, AsBytes("x"), *sig));
  // A key one byte short must be refused by its size, before the library reads 32 bytes through
  // the pointer.
  EXPECT_FALSE(Ed25519Verify(ByteView(kp->public_key).first(31), {}, *sig));
  EXPECT_FALSE(Ed25519FromSeed(Bytes(31)).ok());
}

// RFC 7748 section 6.1 key pairs; both sides reach the same secret.
TEST(X25519, Rfc7748KeyAgreement) {
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519Base(alice);
  auto bob_pub = X25519Base(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(ToHex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private scalar with the other side's public key.
  auto k1 = X25519(alice, *bob_pub);
  auto k2 = X25519(bob, *alice_pub);
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_TRUE(*k1 == *k2);
}

TEST(X25519, LowOrderPointsAbort) {
  Bytes scalar(32, 0x42);
  // The all-zero point gives an all-zero shared secret whatever the scalar is, so a key derived
  // from it would be predictable.
  auto zero = X25519(scalar, Bytes(32, 0));
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(base::Is(zero.error(), ErrLowOrderPoint));
  // The point of order 8 from the age vector x25519_low_order.
  auto order8 =
      X25519(scalar, hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"));
  ASSERT_FALSE(order8.ok());
  EXPECT_TRUE(base::Is(order8.error(), ErrLowOrderPoint));
  // The scalar is one byte short here. Any error will do, since this is a size mistake and not a
  // low-order point.
  EXPECT_FALSE(X25519(Bytes(31), Bytes(32, 9)).ok());
}

// One cipher under test, with the nonce length it expects; `name` labels failures through
// SCOPED_TRACE.
struct AeadCase {
  const char* name;
  Aead alg;
  size_t nonce_size;
};

// Seals once, proves that the untouched inputs open, then changes one input at a time. The
// successful open comes first because otherwise the later failures could have some other cause.
TEST(Aead, RoundTripAndEveryTamperFails) {
  for (const AeadCase& c : {AeadCase{"xchacha", Aead::kXChaCha20Poly1305, kXChaChaNonceSize},
                            AeadCase{"chacha", Aead::kChaCha20Poly1305, kChaChaNonceSize}}) {
    SCOPED_TRACE(c.name);
    SecretBytes key = RandomSecret(32).value();
    Bytes nonce = RandomBytes(c.nonce_size).value();
    Bytes ad = ToBytes("label"), pt = ToBytes("the plaintext");
    // The caller sizes the buffers: ciphertext is the plaintext length plus the tag, and the
    // opened text is that much shorter.
    Bytes ct(pt.size() + kAeadTagSize);
    ASSERT_TRUE(AeadSealTo(c.alg, key, nonce, pt, ad, ct).ok());
    Bytes out(pt.size());
    ASSERT_TRUE(AeadOpenTo(c.alg, key, nonce, ct, ad, out).ok());
    EXPECT_EQ(out, pt);

    // Returns true only if opening fails, the error is ErrAuthFailed and the output holds no
    // plaintext.
    auto fails = [&](ByteView k, ByteView n, ByteView text, ByteView a) {
      // The 0xee fill makes an untouched buffer recognisable. The size guard keeps the unsigned
      // subtraction from wrapping when the text is shorter than a tag.
      Bytes o(text.size() >= kAeadTagSize ? text.size() - kAeadTagSize : 0, 0xee);
      base::Status st = AeadOpenTo(c.alg, k, n, text, a, o);
      // A failed open must not leave unauthenticated plaintext in the output: it is either
      // untouched or zeroed.
      bool clean = std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0xee; }) ||
                   std::all_of(o.begin(), o.end(), [](uint8_t b) { return b == 0; });
      return !st.ok() && base::Is(st.error(), ErrAuthFailed) && clean;
    };
    Bytes flipped = ct;
    // Byte 3 lies in the encrypted text, not in the tag, which takes up the last kAeadTagSize
    // bytes.
    flipped[3] ^= 1;
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 1;
    SecretBytes other_key = RandomSecret(32).value();
    EXPECT_TRUE(fails(key, nonce, flipped, ad));
    EXPECT_TRUE(fails(key, nonce, ct, AsBytes("labex")));
    EXPECT_TRUE(fails(key, other_nonce, ct, ad));
    EXPECT_TRUE(fails(other_key, nonce, ct, ad));
    // Text too short to hold a tag counts as a failed authentication, not as a usage error. The
    // output is empty here, so the check on its content passes trivially.
    EXPECT_TRUE(fails(key, nonce, ByteView(ct).first(kAeadTagSize - 1), ad));
    // Wrong key or nonce sizes are usage errors, not authentication failures.
    base::Status bad_key = AeadOpenTo(c.alg, ByteView(key).first(16), nonce, ct, ad, out);
    // `bad_key` comes from a key of 16 bytes instead of 32.
    ASSERT_FALSE(bad_key.ok());
    EXPECT_FALSE(base::Is(bad_key.error(), ErrAuthFailed));
    EXPECT_FALSE(AeadSealTo(c.alg, key, Bytes(c.nonce_size + 1), pt, ad, ct).ok());
  }
}

TEST(Aead, AllocatingFormsAgreeWithEachOther) {
  SecretBytes key = RandomSecret(32).value();
  Bytes nonce = RandomBytes(kXChaChaNonceSize).value();
  auto sealed = XChaCha20Poly1305Seal(key, nonce, AsBytes("dek"), AsBytes("ad"));
  ASSERT_TRUE(sealed.ok());
  // "dek" is three bytes, and the result adds only the tag. The nonce is not stored in it, so the
  // caller must keep the nonce to open the text.
  EXPECT_EQ(sealed->size(), 3 + kAeadTagSize);
  auto opened = XChaCha20Poly1305Open(key, nonce, *sealed, AsBytes("ad"));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->str(), "dek");
  EXPECT_FALSE(XChaCha20Poly1305Open(key, nonce, *sealed, AsBytes("da")).ok());

  // A fixed nonce is acceptable here because this random key seals just one message; reusing a
  // nonce under the same key breaks the cipher.
  Bytes n12(kChaChaNonceSize, 0);
  auto c = ChaCha20Poly1305Seal(key, n12, {}, {});
  ASSERT_TRUE(c.ok());
  // With nothing to encrypt, the result is the tag alone, and opening it must succeed with an
  // empty secret.
  EXPECT_EQ(c->size(), kAeadTagSize);
  auto o = ChaCha20Poly1305Open(key, n12, *c, {});
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->empty());
}

// Follows one secret through copy, move, truncation and wipe. Clone makes an independent copy, so
// `b` still holds the whole secret after `a` is moved from and `c` is shortened.
TEST(SecretBytes, MoveTruncateAndCompare) {
  SecretBytes a = SecretBytes::CopyOf(std::string_view("secret"));
  SecretBytes b = a.Clone();
  EXPECT_TRUE(a == b);
  SecretBytes c = std::move(a);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(c.str(), "secret");
  c.Truncate(3);
  EXPECT_EQ(c.str(), "sec");
  EXPECT_FALSE(b == c);
  // Wiping also drops the size to zero, so a wiped secret looks empty and not like a run of zero
  // bytes.
  b.Wipe();
  EXPECT_TRUE(b.empty());
}

TEST(Random, FreshBytes) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two random 32-byte strings are equal with a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
}

}  // namespace
}  // namespace cv::crypto
