/*
 * Measures, cuts and splits UTF-8 text that may hold terminal escape sequences. Cell-based
 * functions go through walk, which hands a callback one grapheme cluster or escape at a time with
 * its width. The Char functions instead step by code point through decode and treat escape bytes
 * as ordinary characters. Both count an invalid byte as one character, so loops advance on
 * malformed input.
 */
#include "tui/kit/width.h"

#include <utf8proc.h>

namespace cv::tui::kit {
namespace {

constexpr char kEsc = '\x1b';

// Decodes the code point at s[i]; an invalid byte decodes as U+FFFD of length 1.
size_t decode(std::string_view s, size_t i, int32_t* cp) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), cp);
  if (n <= 0) {
    *cp = 0xFFFD;
    // A length of 1 rather than 0 keeps the callers' loops moving.
    return 1;
  }
  return static_cast<size_t>(n);
}

int cpWidth(int32_t cp) {
  // Control characters, tab and newline included, count as zero cells.
  if (cp < 0x20 || cp == 0x7f) return 0;
  int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

// Walks `s` one grapheme cluster or escape sequence at a time. `fn(begin, end, cells, escape)`
// returns false to stop.
template <typename Fn>
void walk(std::string_view s, Fn fn) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      size_t n = EscapeLength(s, i);
      if (!fn(i, i + n, 0, true)) return;
      i += n;
      continue;
    }
    size_t start = i;
    int32_t cp = 0;
    i += decode(s, i, &cp);
    int width = cpWidth(cp);
    // Carries context between calls, which clusters such as flag pairs need, so it starts afresh
    // for each cluster.
    utf8proc_int32_t state = 0;
    int32_t prev = cp;
    // Stopping at ESC leaves the sequence to the outer loop, which passes it on as an escape.
    while (i < s.size() && s[i] != kEsc && s[i] != '\n') {
      int32_t next = 0;
      size_t n = decode(s, i, &next);
      if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
      // The first non-zero width stands for the cluster: a thumbs-up with a skin-tone modifier
      // stays at 2 cells, not 4.
      if (width == 0) width = cpWidth(next);
      prev = next;
      i += n;
    }
    if (!fn(start, i, width, false)) return;
  }
}

}  // namespace

size_t EscapeLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  // A lone ESC at the end of the text has length 1.
  if (j >= s.size()) return 1;
  char kind = s[j];
  if (kind == '[') {  // CSI: parameters and intermediates, then one final byte 0x40..0x7e
    for (++j; j < s.size(); ++j) {
      auto c = static_cast<unsigned char>(s[j]);
      // For "\x1b[0m" at index 0 the final byte is at 3, giving length 4.
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
    }
    return s.size() - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_') {  // OSC/DCS/APC: up to BEL or ESC backslash
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      // An ESC without a following backslash does not end the string; the scan goes on.
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  return 2;  // two-byte sequences such as ESC 7
}

int StringWidth(std::string_view s) {
  int total = 0;
  walk(s, [&](size_t, size_t, int cells, bool) {
    total += cells;
    return true;
  });
  return total;
}

int BlockWidth(std::string_view s) {
  int widest = 0;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // As a count, npos takes the rest of the text, which covers the last line.
    int w = StringWidth(s.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (w > widest) widest = w;
    if (nl == std::string_view::npos) return widest;
    start = nl + 1;
  }
}

// Text with n newlines gives n + 1 lines, so JoinLines rebuilds the input exactly.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string TruncateCells(std::string_view line, int width) {
  std::string out;
  out.reserve(line.size());
  int used = 0;
  walk(line, [&](size_t b, size_t e, int cells, bool escape) {
    if (escape) {
      out.append(line.substr(b, e - b));
    } else if (used + cells <= width) {
      out.append(line.substr(b, e - b));
      used += cells;
    } else {
      // Pushing the count past the limit stops narrower text from slipping in after a gap. With
      // width 3, "中文x" keeps the first character, drops the second, and "x" must go too, although
      // one cell is free.
      used = width + 1;  // once full, keep only the escapes that follow
    }
    return true;
  });
  return out;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  walk(s, [&](size_t b, size_t e, int, bool escape) {
    if (!escape) out.append(s.substr(b, e - b));
    return true;
  });
  return out;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    int32_t cp = 0;
    i += decode(s, i, &cp);
  }
  return n;
}

// Scans from the start, so the cost grows with n. For "aé中" and n = 2 it adds 1 and 2 bytes and
// returns 3.
size_t CharOffset(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    int32_t cp = 0;
    i += decode(s, i, &cp);
  }
  return i;
}

std::string_view CharPrefix(std::string_view s, size_t n) { return s.substr(0, CharOffset(s, n)); }

std::string_view CharSuffix(std::string_view s, size_t n) {
  size_t total = CharCount(s);
  // Also keeps total - n from wrapping below zero.
  if (n >= total) return s;
  return s.substr(CharOffset(s, total - n));
}

}  // namespace cv::tui::kit
