/*
 * Checks the hash functions against published answers, then checks properties the vectors do not
 * reach: hashing in pieces, an empty salt, and the longest output HKDF allows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/hash.h"

namespace cv::crypto {
namespace {


// Both ends are included, so range(0x00, 0x0c) is 13 bytes. The int loop variable lets 0xff be an
// end value without wrapping round.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(Sha256, KnownAnswersAndIncremental) {
  EXPECT_EQ(ToHex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(Sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The split falls inside one hash block, so the hasher has to buffer the first piece until
  // Finish.
  Sha256Hasher h;
  h.Update(AsBytes("a"));
  h.Update(AsBytes("bc"));
  EXPECT_EQ(h.Finish(), Sha256(AsBytes("abc")));
}

// RFC 4231 test case 2 (a key shorter than the block).
TEST(HmacSha256, Rfc4231Case2) {
  EXPECT_EQ(ToHex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

struct HkdfCase {
  const char* name;
  Bytes ikm, salt, info;
  size_t length;
  std::string okm;
};

// RFC 5869 appendix A, test cases 1-3 (3 has an empty salt and info).
TEST(HkdfSha256, Rfc5869Cases) {
  // A length of 42 needs two HMAC blocks and 82 needs three, each ending in a partial one. The
  // 80-byte salt of case 2 is longer than HMAC's 64-byte block, so it is hashed before use as a
  // key.
  const std::vector<HkdfCase> cases = {
      {"case 1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok()) << c.name;
    EXPECT_EQ(ToHex(okm->view()), c.okm) << c.name;
  }
}

TEST(HkdfSha256, EmptySaltIsZeroKeyAndLengthIsBounded) {
  auto a = HkdfSha256(AsBytes("ikm"), {}, AsBytes("x"), 32);
  auto b = HkdfSha256(AsBytes("ikm"), Bytes(32, 0), AsBytes("x"), 32);
  ASSERT_TRUE(a.ok() && b.ok());
  // HMAC pads a short key with zeros to 64 bytes, so an empty key and 32 zero bytes become the
  // same key.
  EXPECT_EQ(*a, *b);
  // A shorter output is a prefix of a longer one.
  auto longer = HkdfSha256(AsBytes("ikm"), {}, AsBytes("x"), 255 * 32);
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(ToHex(longer->view().first(32)), ToHex(a->view()));
  // One byte more would need a 256th block, which the one-byte counter cannot number.
  EXPECT_FALSE(HkdfSha256(AsBytes("ikm"), {}, AsBytes("x"), 255 * 32 + 1).ok());
}

}  // namespace
}  // namespace cv::crypto
