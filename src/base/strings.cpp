/*
 * Converts text and durations to and from Go's notation. Quoting decodes the input one rune at a
 * time and then picks raw bytes or an escape. Duration text is built from right to left in a stack
 * buffer, so the helpers take the current start index and return a lower one. Parsing consumes a
 * string_view from the front through helpers that advance it in place, and adds up unsigned
 * nanoseconds so that the magnitude of the int64 minimum still fits.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <cstdint>
#include <string>

namespace cv::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune the way Go's utf8.DecodeRuneInString does: any invalid or truncated
// sequence (overlong forms and surrogates included) yields (kRuneError, 1).
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  // The first byte is read without a length check, so s must not be empty; Quote's loop ensures
  // that.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The index is tested first, so a sequence cut off by the end of the input fails here instead of
  // reading past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 could only begin overlong forms of ASCII, so they are left out. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0, a second byte below A0 would be an overlong form of a value under 0x800; after ED,
    // one above 9F would give a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 needs at least 90 to reach 0x10000, and F4 at most 8F to stay within 0x10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                    ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on utf8proc numbering letters through symbols without a gap, with unassigned before
  // them and separators, controls and private use after.
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// raw holds the bytes r was decoded from, so printable runes are copied without re-encoding. Quote
// and backslash are printable too and must be handled before that test.
void appendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  if (r == U'"' || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // Returning here for blank input guarantees that find_last_not_of below finds a character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    // A real U+FFFD also decodes to kRuneError but is three bytes wide, so the width tells it from
    // a bad byte.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r, s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

namespace {

// Go's fmtFrac: writes the `prec` low decimal digits of v as a fraction (trailing zeros and a
// bare point omitted) in front of buf[w], returning the new start and v without those digits.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Set at the first non-zero digit from the right, which drops trailing zeros but keeps inner
  // ones. With v = 1500 and prec = 3, two zeros are skipped, then 5 and the point are written and
  // v becomes 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s" for the minimum value, takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;  // also right for the minimum value
  // prec is the number of decimal digits between nanoseconds and the chosen unit: 1100 ns uses 3
  // and becomes "1.1µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte before 's' for the unit's prefix; zero uses it for its digit instead.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      --w;  // "µ" is two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The time package's own quoting for its error texts: every byte outside printable ASCII is
// written as \xNN, which differs from Quote for non-ASCII text.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      appendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// 2^63 is one more than the int64 maximum but is the magnitude of the minimum, so it passes here
// and ParseDuration decides by the sign.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

// Consumes [0-9]*; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Testing before the multiplication keeps x * 10 + 9 at or below 2^63 + 1, so the uint64 can't
    // wrap before the exact test.
    if (x > kOverflowLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kOverflowLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes [0-9]* after a decimal point; past 63 bits it stops gaining precision.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Further digits are still consumed, or they would be left for the unit scan; x and scale stay
    // in step.
    if (overflow) continue;
    if (x > (kOverflowLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kOverflowLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // U+00B5, U+03BC
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Errorf("time: invalid duration {}", timeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well; other numbers need a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // no digits, e.g. ".s"
    // The unit runs up to the next digit or point, so spaces become part of it: "1 s" has the unit
    // " s".
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) i++;
    if (i == 0) return Errorf("time: missing unit in duration {}", timeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return Errorf("time: unknown unit {} in duration {}", timeQuote(u), timeQuote(orig));
    }
    // Dividing avoids overflow in the product: for hours the limit is 2562047, so "3000000h" fails
    // here.
    if (v > kOverflowLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction's contribution is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) return invalid();
    }
    d += v;
    if (d > kOverflowLimit) return invalid();
  }
  // Unsigned negation maps 2^63 onto the int64 minimum, which has no positive counterpart.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kOverflowLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  // Without brackets the host's colons would run into the port's.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace cv::base
