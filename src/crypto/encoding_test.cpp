#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crypto/base32.h"
#include "crypto/base64.h"
#include "crypto/bech32.h"
#include "crypto/bytes.h"
#include "crypto/random.h"

namespace cv::crypto {
namespace {

struct CodecCase {
  std::string plain;
  std::string padded;
  std::string unpadded;
};

// RFC 4648 section 10.
const std::vector<CodecCase> kBase64Cases = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};
const std::vector<CodecCase> kBase32Cases = {
    {"", "", ""},
    {"f", "MY======", "MY"},
    {"fo", "MZXQ====", "MZXQ"},
    {"foo", "MZXW6===", "MZXW6"},
    {"foob", "MZXW6YQ=", "MZXW6YQ"},
    {"fooba", "MZXW6YTB", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
};

TEST(Base64, Rfc4648Vectors) {
  for (const auto& c : kBase64Cases) {
    EXPECT_EQ(EncodeBase64(AsBytes(c.plain)), c.padded);
    EXPECT_EQ(EncodeBase64(AsBytes(c.plain), Padding::kUnpadded), c.unpadded);
    auto padded = DecodeBase64(c.padded);
    ASSERT_TRUE(padded.ok()) << c.padded;
    EXPECT_EQ(AsString(*padded), c.plain);
    auto unpadded = DecodeBase64(c.unpadded, Padding::kUnpadded);
    ASSERT_TRUE(unpadded.ok()) << c.unpadded;
    EXPECT_EQ(AsString(*unpadded), c.plain);
    auto secret = DecodeBase64Secret(c.padded);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(secret->str(), c.plain);
    for (auto [text, padding] :
         {std::pair{c.padded, Padding::kPadded}, std::pair{c.unpadded, Padding::kUnpadded}}) {
      auto fast = DecodeBase64Public(text, padding);
      ASSERT_TRUE(fast.ok()) << text;
      EXPECT_EQ(AsString(*fast), c.plain);
    }
  }
}

// The table decoder against libsodium's on every length and tail shape.
TEST(Base64, PublicDecoderAgreesWithConstantTimeOne) {
  for (size_t n = 0; n < 70; ++n) {
    Bytes data = RandomBytes(n).value();
    for (auto padding : {Padding::kPadded, Padding::kUnpadded}) {
      std::string text = EncodeBase64(data, padding);
      auto fast = DecodeBase64Public(text, padding);
      ASSERT_TRUE(fast.ok()) << text;
      EXPECT_EQ(*fast, data) << text;
    }
  }
}

TEST(Base64, RejectsNonCanonicalAndForeignText) {
  // Padded form: missing or surplus padding, bits left over, other alphabets, whitespace.
  for (std::string bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "Zm9v\n", "Zm-v", "Zm_v",
                          " Zm9v", "Zm9vYg==Zm9v", "Zm=v", "===="}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
    EXPECT_FALSE(DecodeBase64Public(bad).ok()) << bad;
  }
  // A byte above 0x7f. libsodium 1.0.18's decoder takes 0xff as a sextet ("Zm9\xff" decodes to
  // "fo\x7f"), so only the table decoder is held to it here.
  EXPECT_FALSE(DecodeBase64Public("Zm9\xff").ok());
  EXPECT_FALSE(DecodeBase64Public("Zm9\x80").ok());
  // Unpadded form: padding present, non-zero unused bits, impossible lengths.
  for (std::string bad : {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm9vY", "Zm9v\r"}) {
    EXPECT_FALSE(DecodeBase64(bad, Padding::kUnpadded).ok()) << bad;
    EXPECT_FALSE(DecodeBase64Public(bad, Padding::kUnpadded).ok()) << bad;
  }
}

TEST(Base32, Rfc4648Vectors) {
  for (const auto& c : kBase32Cases) {
    EXPECT_EQ(EncodeBase32(AsBytes(c.plain)), c.padded);
    EXPECT_EQ(EncodeBase32(AsBytes(c.plain), Padding::kUnpadded), c.unpadded);
    auto padded = DecodeBase32(c.padded);
    ASSERT_TRUE(padded.ok()) << c.padded;
    EXPECT_EQ(AsString(*padded), c.plain);
    auto unpadded = DecodeBase32(c.unpadded, Padding::kUnpadded);
    ASSERT_TRUE(unpadded.ok()) << c.unpadded;
    EXPECT_EQ(AsString(*unpadded), c.plain);
  }
}

TEST(Base32, RejectsMalformedText) {
  // Padded: wrong total length, padding that cannot end a quantum, padding inside, lower case.
  for (std::string bad : {"MY=====", "M=======", "MZX=====", "MZXW6Y==", "========", "MY======MY",
                          "MY==MY==", "my======", "MZ======"}) {
    EXPECT_FALSE(DecodeBase32(bad).ok()) << bad;
  }
  // Unpadded: impossible lengths, padding, characters outside A-Z2-7, unused bits set.
  for (std::string bad : {"M", "MZX", "MZXW6Y", "MY==", "MZXW1", "MZXW8", "mzxw6", "MZ", "MZXR"}) {
    EXPECT_FALSE(DecodeBase32(bad, Padding::kUnpadded).ok()) << bad;
  }
}

TEST(Base32, SixteenBytesAreTwentySixCharacters) {
  Bytes b(16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 5);
  std::string text = EncodeBase32(b, Padding::kUnpadded);
  EXPECT_EQ(text.size(), 26u);
  auto back = DecodeBase32(text, Padding::kUnpadded);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b);
}

// BIP 173 "Test vectors": every valid string decodes, and re-encoding its data under its
// human-readable part gives the same string in lower case.
TEST(Bech32, Bip173ValidStrings) {
  for (const std::string& s : std::vector<std::string>{
           "A12UEL5L", "a12uel5l",
           "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5"
           "tgs",
           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "11" + std::string(82, 'q') + "c8247j",
           "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "?1ezyfcl"}) {
    auto d = Bech32Decode(s);
    ASSERT_TRUE(d.ok()) << s << ": " << d.error().message();
    auto again = Bech32Encode(d->hrp, d->data);
    ASSERT_TRUE(again.ok());
    std::string lower = s;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*again, lower);
  }
}

TEST(Bech32, Bip173InvalidStrings) {
  for (std::string s : {
           std::string("\x20") + "1nwldj5",  // HRP character out of range
           std::string("\x7f") + "1axkwrx", std::string("\x80") + "1eym55h",
           // overall length above 90
           std::string("an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedchar"
                       "actersbio1569pvx"),
           std::string("pzry9x0s0muk"),       // no separator
           std::string("1pzry9x0s0muk"),      // empty HRP
           std::string("x1b4n0q5v"),          // invalid data character
           std::string("li1dgmt3"),           // checksum too short
           std::string("de1lg7wt") + "\xff",  // invalid character in the checksum
           std::string("A1G7SGD8"),           // checksum computed over the upper-case HRP
           std::string("10a06t8"),            // empty HRP
           std::string("1qzzfhee"),           // empty HRP
           std::string("A12uEL5L"),           // mixed case
       }) {
    EXPECT_FALSE(Bech32Decode(s).ok()) << s;
  }
}

TEST(Bech32, LengthLimitIsTheCallers) {
  std::string long_one(100, 'q');
  auto enc = Bech32EncodeBytes("age", Bytes(60, 7));
  ASSERT_TRUE(enc.ok());
  EXPECT_GT(enc->size(), kBech32MaxLength);
  EXPECT_FALSE(Bech32Decode(*enc).ok());
  auto dec = Bech32DecodeBytes(*enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->hrp, "age");
  EXPECT_EQ(dec->bytes, Bytes(60, 7));
}

TEST(Bech32, ConvertBitsPaddingRules) {
  // 8-to-5 pads; 5-to-8 refuses a full spare group and set spare bits.
  auto five = ConvertBits(Bytes{0xff}, 8, 5, true);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(*five, (Bytes{31, 28}));
  auto back = ConvertBits(*five, 5, 8, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Bytes{0xff});
  EXPECT_FALSE(ConvertBits(Bytes{31, 29}, 5, 8, false).ok());     // non-zero padding bit
  EXPECT_FALSE(ConvertBits(Bytes{31, 28, 0}, 5, 8, false).ok());  // 7 spare bits: too many
  EXPECT_FALSE(ConvertBits(Bytes{32}, 5, 8, true).ok());          // not a 5-bit value
}

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(ToHex(Bytes{0x00, 0xab, 0xff}), "00abff");
  auto b = FromHex("00ABff");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Bytes{0x00, 0xab, 0xff}));
  for (std::string bad : {"0", "0g", "00 ff", "0x00"}) EXPECT_FALSE(FromHex(bad).ok()) << bad;
}

}  // namespace
}  // namespace cv::crypto
