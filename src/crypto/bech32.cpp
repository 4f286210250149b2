/*
 * Turns bytes into checksummed Bech32 text and back, in two layers. Encoding regroups bytes into
 * 5-bit values with ConvertBits, then Bech32Encode computes a checksum and maps the values to
 * characters. Decoding runs these steps backwards and verifies the checksum before any value is
 * returned. Both directions fold the prefix to lower case first, because the checksum covers its
 * letters.
 */
#include "crypto/bech32.h"

#include <array>

namespace cv::crypto {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Runs the checksum over 5-bit values with a 30-bit state. Passing an earlier result as `chk`
// continues that run, so checksumOf needs no joined copy of prefix and data.
uint32_t polymod(ByteView values, uint32_t chk = 1) {
  constexpr std::array<uint32_t, 5> kGen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Puts the high bits of all characters first, then a zero, then their low five bits: "a" (0x61)
// becomes 3, 0, 1.
Bytes hrpExpand(std::string_view hrp) {
  Bytes out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

uint32_t checksumOf(std::string_view hrp, ByteView values) {
  return polymod(values, polymod(hrpExpand(hrp)));
}

int charsetIndex(char c) {
  size_t i = kCharset.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

base::Result<std::string> Bech32Encode(std::string_view hrp, ByteView values) {
  if (hrp.empty() || hrp.size() > 83) return base::Errorf("bech32: invalid human-readable part");
  std::string lower_hrp;
  for (char c : hrp) {
    if (c < 33 || c > 126) return base::Errorf("bech32: invalid human-readable part");
    lower_hrp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  Bytes all(values.begin(), values.end());
  for (uint8_t v : values) {
    if (v > 31) return base::Errorf("bech32: value {} does not fit in 5 bits", v);
  }
  // Six zeros stand where the checksum will go. The XOR with 1 then yields the six values that
  // make the decoder's checksumOf return exactly 1.
  all.insert(all.end(), 6, 0);
  uint32_t mod = checksumOf(lower_hrp, all) ^ 1;
  std::string out = lower_hrp + "1";
  for (uint8_t v : values) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

base::Result<Bech32Data> Bech32Decode(std::string_view text, size_t max_length) {
  if (max_length != 0 && text.size() > max_length) {
    return base::Errorf("bech32: string is {} characters, at most {}", text.size(), max_length);
  }
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return base::Errorf("bech32: invalid character");
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
  }
  if (lower && upper) return base::Errorf("bech32: mixed case");
  // The prefix may itself contain '1' but the data alphabet does not, so the last one is the
  // separator. At least six characters must follow it, which is what lets the checksum be cut off
  // below.
  size_t sep = text.rfind('1');
  if (sep == std::string_view::npos || sep == 0 || sep + 7 > text.size()) {
    return base::Errorf("bech32: separator misplaced or missing");
  }
  Bech32Data out;
  for (char c : text.substr(0, sep)) {
    out.hrp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (char c : text.substr(sep + 1)) {
    int v = charsetIndex(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (v < 0) return base::Errorf("bech32: invalid data character");
    out.data.push_back(static_cast<uint8_t>(v));
  }
  if (checksumOf(out.hrp, out.data) != 1) return base::Errorf("bech32: invalid checksum");
  out.data.resize(out.data.size() - 6);
  return out;
}

base::Result<Bytes> ConvertBits(ByteView in, int from_bits, int to_bits, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t max_v = (1u << to_bits) - 1;
  Bytes out;
  for (uint8_t v : in) {
    if ((v >> from_bits) != 0) return base::Errorf("bech32: value out of range");
    // Old bits fall off the top of the unsigned accumulator harmlessly; only its lowest `bits`
    // bits are still pending.
    acc = (acc << from_bits) | v;
    bits += from_bits;
    while (bits >= to_bits) {
      bits -= to_bits;
      out.push_back(static_cast<uint8_t>((acc >> bits) & max_v));
    }
  }
  // For 0xff from 8 to 5 bits, 31 is emitted and three 1 bits remain; shifted left by two they
  // become 28. On the way back, 31 and 28 give 0xff and leave two bits, which must be zero.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to_bits - bits)) & max_v));
  } else if (bits >= from_bits) {
    return base::Errorf("bech32: too much padding");
  } else if (((acc << (to_bits - bits)) & max_v) != 0) {
    return base::Errorf("bech32: non-zero padding");
  }
  return out;
}

base::Result<std::string> Bech32EncodeBytes(std::string_view hrp, ByteView bytes) {
  Bytes values = CV_TRY(ConvertBits(bytes, 8, 5, true));
  return Bech32Encode(hrp, values);
}

base::Result<Bech32Bytes> Bech32DecodeBytes(std::string_view text) {
  Bech32Data d = CV_TRY(Bech32Decode(text, 0));
  Bytes bytes = CV_TRY(ConvertBits(d.data, 5, 8, false));
  return Bech32Bytes{std::move(d.hrp), std::move(bytes)};
}

}  // namespace cv::crypto
