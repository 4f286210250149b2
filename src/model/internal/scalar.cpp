/*
 * Turns arbitrary bytes into the text of a YAML scalar, and converts bytes to base64 and back.
 * AppendScalar tries three spellings in order: IsSafePlain admits a text by its characters and
 * then vetoes reserved words and numbers, IsValidUTF8 lets other text go to the double-quoted
 * form, and the remaining bytes become base64. DecodeRune serves both the validity check and the
 * quoting, so the two agree on where a character ends. No state is kept between calls.
 */
#include "model/internal/scalar.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace cv::model::internal {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only and does not consult the locale; other bytes must match exactly in
// EqualFold.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Words that YAML 1.1 or 1.2 readers resolve to booleans or null.
bool IsReservedWord(std::string_view s) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "y", "n", "yes", "no", "true", "false", "on", "off", "null", "~"};
  for (std::string_view w : kWords) {
    if (EqualFold(s, w)) return true;
  }
  return false;
}

// Anything a reader might resolve to an integer, float, sexagesimal number, infinity, NaN or
// timestamp. Deliberately broad: quoting a text that only looks numeric (an IP address) costs
// two characters, reading a label back as a number would lose it.
bool LooksNumeric(std::string_view s) {
  std::string_view rest = s;
  // One sign is dropped first, so "-.inf" and "+1" are judged as ".inf" and "1".
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (EqualFold(rest, ".inf") || EqualFold(rest, ".nan")) return true;
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return false;
  // The loop below would miss "2026-01-02T03:04:05Z" because of its T and Z. The size test comes
  // first so that rest[1] to rest[4] exist.
  if (rest.size() >= 5 && IsDigit(rest[1]) && IsDigit(rest[2]) && IsDigit(rest[3]) &&
      rest[4] == '-') {
    return true;  // a date or timestamp
  }
  for (char c : rest) {
    // One character outside this set makes the whole text a label: "1password" stops at p, while
    // "1e10" and "12:30:00" pass to the end.
    bool numeric_char = IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                        c == 'x' || c == 'X' || c == 'o' || c == 'O' || c == '_' || c == '.' ||
                        c == ':' || c == '+' || c == '-';
    if (!numeric_char) return false;
  }
  return true;
}

// Narrower than IsPlainChar: '-', '#', '%', '@' and ':' are fine inside a text but can start YAML
// syntax at its head, so "-x" is quoted and "a-x" is not.
bool IsPlainFirst(char c) {
  return IsAlnum(c) || c == '_' || c == '.' || c == '/' || c == '~' || c == '$' || c == '(' ||
         c == '+' || c == '^';
}

// An allow list: a character not named here, such as a line break, a quote, a brace or a byte of
// "é", rules out the plain form.
bool IsPlainChar(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case ' ': case '_': case '-': case '.': case '/': case '~': case '$': case '(': case ')':
    case '+': case '^': case '@': case '=': case ',': case ';': case ':': case '#': case '%':
      return true;
    default:
      return false;
  }
}

// Decodes one code point starting at s[i]; returns its length, 0 when malformed.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  // The lead byte gives the length and the top bits of the value; min is the smallest value that
  // needs this length. C3 A9 starts with 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i + k) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below its min of 0x80, and ED A0 80 decodes to 0xD800, a surrogate, so
  // both are malformed.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Requires valid UTF-8, which AppendScalar checks first: for a malformed sequence DecodeRune
// returns 0 and i would stop advancing.
void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = DecodeRune(s, i, rune);
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      default:
        // Control characters, C1 controls (NEL is a line break to YAML 1.1), the Unicode line
        // and paragraph separators and the byte-order mark would not survive a reader raw.
        if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
          // The escape holds the code point, not the bytes: C2 85 is written as \x85. Two digits
          // are enough, since this branch ends at 0x9F.
          out += fmt::format("\\x{:02X}", rune);
        } else if (rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || rune == 0xFFFE ||
                   rune == 0xFFFF) {
          out += fmt::format("\\u{:04X}", rune);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = DecodeRune(s, i, rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool IsSafePlain(std::string_view s) {
  // These end checks also keep the neighbour lookups in the loop within range. The word and number
  // tests at the end judge the whole text, so "yes" is refused but "yes sir" is not.
  if (s.empty() || !IsPlainFirst(s.front()) || s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!IsPlainChar(c)) return false;
    if (c == ':' && s[i + 1] == ' ') return false;  // i+1 exists: s does not end with ':'
    if (c == '#' && s[i - 1] == ' ') return false;  // i>0: s does not start with '#'
  }
  return !IsReservedWord(s) && !LooksNumeric(s);
}

void AppendScalar(std::string& out, std::string_view s) {
  if (IsSafePlain(s)) {
    out.append(s);
  } else if (IsValidUTF8(s)) {
    AppendDoubleQuoted(out, s);
  } else {
    out += "!!binary ";
    out += Base64Encode(s);
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char prevents sign extension, which would overwrite the neighbouring
  // bytes of v for input from 0x80 up where char is signed.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four indexes from the top: "foo" is 0x666F6F, giving 25,
    // 38, 61 and 47, which spell "Zm9v".
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kB64[(v >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero and '=' fills the group: "f" gives "Zg==" and "fo" gives
    // "Zm8=".
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      ++symbols;
      continue;
    }
    size_t v = kB64.find(c);
    if (v == std::string_view::npos || pad > 0) return std::nullopt;
    // bits counts the low bits of acc not yet written out: at most 6 before a symbol and 12 after
    // it. Older bits may fall off the top, since their bytes are already in out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding counts as symbols, so "Zm9" fails with 3. Empty or blank text has 0 symbols and
  // decodes to an empty string.
  if (symbols % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

}  // namespace cv::model::internal
