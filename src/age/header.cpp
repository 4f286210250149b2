/*
 * Parses an age header from a byte stream and turns stanzas back into header text. ReadHeader
 * takes lines from a BufferedReader and copies what it accepts into mac_input, so the MAC can
 * later be checked over the received bytes. The payload must be read through the same
 * BufferedReader, because looking for a line end may already have buffered payload bytes. Parse
 * failures are wrapped in ErrHeader.
 */
#include "age/header.h"

#include <algorithm>
#include <cstring>

#include "crypto/base64.h"

namespace cv::age {

// A namespace-scope const is local to its source file by default; the extern declarations in the
// included header give these external linkage.
const base::Error ErrHeader("invalid age header");
const base::Error ErrNoMatch("no identity matched any of the recipients");
const base::Error ErrHeaderMac("age header authentication failed");
const base::Error ErrPayload("age payload is damaged or truncated");

namespace {

constexpr size_t kColumns = 64;
constexpr size_t kMacChars = 43;  // 32 bytes in unpadded base64

template <typename... Args>
base::Error headerError(fmt::format_string<Args...> f, Args&&... args) {
  return base::Wrap(ErrHeader, "invalid age header: {}",
                    fmt::format(f, std::forward<Args>(args)...));
}

// Rejects space, control characters and non-ASCII bytes, whether char is signed (they are
// negative) or unsigned (they exceed 0x7e).
bool isVchar(char c) { return c >= 0x21 && c <= 0x7e; }

base::Result<std::vector<std::string>> splitArguments(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    size_t sp = text.find(' ');
    std::string_view arg = text.substr(0, sp);
    // Catches doubled, leading and trailing spaces as well as empty text, so a successful result
    // holds at least one element. ReadHeader relies on that for args[0].
    if (arg.empty()) return headerError("empty stanza argument");
    if (!std::all_of(arg.begin(), arg.end(), isVchar)) {
      return headerError("invalid character in stanza argument");
    }
    out.emplace_back(arg);
    if (sp == std::string_view::npos) return out;
    text.remove_prefix(sp + 1);
  }
}

// Body lines follow the argument line: full 64-column lines, then one shorter (maybe empty) line.
base::Result<Bytes> readBody(BufferedReader& in, std::string& mac_input) {
  std::string text;
  for (;;) {
    auto line = in.ReadLine(kMaxHeaderSize);
    if (!line.ok()) return headerError("stanza body: {}", line.error());
    if (line->size() > kColumns) return headerError("stanza body line longer than 64 columns");
    // The limit covers the whole header so far, not just this body, so many small stanzas cannot
    // add up past it.
    if (mac_input.size() + line->size() + 1 > kMaxHeaderSize) return headerError("too large");
    mac_input.append(*line).push_back('\n');
    text.append(*line);
    // A full line promises another. A 48-byte body encodes to exactly 64 characters, so an empty
    // line must follow; a 32-byte body gives 43 and ends at once.
    if (line->size() < kColumns) break;
  }
  auto body = crypto::DecodeBase64(text, crypto::Padding::kUnpadded);
  if (!body.ok()) return headerError("stanza body is not canonical base64");
  return std::move(*body);
}

}  // namespace

// The returned view points into buf_, so it is valid only until the next call on this reader,
// which may move or overwrite those bytes.
base::Result<std::string_view> BufferedReader::ReadLine(size_t max) {
  size_t scanned = pos_;
  for (;;) {
    auto it = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(scanned), buf_.end(), '\n');
    if (it != buf_.end()) {
      size_t end = static_cast<size_t>(it - buf_.begin());
      if (end - pos_ > max) return base::Errorf("line too long");
      std::string_view line(reinterpret_cast<const char*>(buf_.data()) + pos_, end - pos_);
      pos_ = end + 1;
      return line;
    }
    if (buf_.size() - pos_ > max) return base::Errorf("line too long");
    // Keep only the unread part, then append the next block from the stream.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    // Bytes already searched hold no LF, so the next pass starts at the newly read block.
    scanned = buf_.size();
    size_t old = buf_.size();
    buf_.resize(old + 4096);
    auto n = in_->Read(std::span(buf_).subspan(old));
    buf_.resize(old + (n.ok() ? *n : 0));
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) return base::Errorf("unexpected end of file");
  }
}

base::Result<size_t> BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t from_buf = std::min(out.size(), buf_.size() - pos_);
  if (from_buf > 0) std::memcpy(out.data(), buf_.data() + pos_, from_buf);
  pos_ += from_buf;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  // If the buffer satisfied the request, the remaining span is empty and the stream is not
  // touched.
  size_t rest = CV_TRY(age::ReadFull(*in_, out.subspan(from_buf)));
  return from_buf + rest;
}

base::Result<Header> ReadHeader(BufferedReader& in) {
  Header h;
  auto version = in.ReadLine(kVersionLine.size() + 1);
  if (!version.ok() || *version != kVersionLine) {
    return headerError("missing or unsupported version line");
  }
  h.mac_input.append(kVersionLine).push_back('\n');
  for (;;) {
    auto line = in.ReadLine(kMaxHeaderSize);
    if (!line.ok()) return headerError("{}", line.error());
    if (h.mac_input.size() + line->size() + 1 > kMaxHeaderSize) return headerError("too large");
    if (line->starts_with("-> ")) {
      std::vector<std::string> args = CV_TRY(splitArguments(line->substr(3)));
      // Must come before readBody, whose reads invalidate the view in line.
      h.mac_input.append(*line).push_back('\n');
      Stanza s{std::move(args[0]), {std::make_move_iterator(args.begin() + 1),
                                    std::make_move_iterator(args.end())}, {}};
      s.body = CV_TRY(readBody(in, h.mac_input));
      h.stanzas.push_back(std::move(s));
    } else if (line->starts_with("---")) {
      if (h.stanzas.empty()) return headerError("no recipient stanzas");
      // Checking the length (4 + 43 = 47) first makes index 3 valid.
      if (line->size() != 4 + kMacChars || (*line)[3] != ' ') return headerError("malformed MAC line");
      auto mac = crypto::DecodeBase64(line->substr(4), crypto::Padding::kUnpadded);
      if (!mac.ok() || mac->size() != 32) return headerError("malformed MAC");
      // Only the dashes are covered by the MAC; the space and the MAC text after them stay out, as
      // in EncodeHeaderWithoutMac.
      h.mac_input.append("---");
      h.mac = std::move(*mac);
      return h;
    } else {
      return headerError("unexpected line");
    }
  }
}

std::string EncodeHeaderWithoutMac(const std::vector<Stanza>& stanzas) {
  std::string out(kVersionLine);
  out.push_back('\n');
  for (const Stanza& s : stanzas) {
    out.append("-> ").append(s.type);
    for (const std::string& a : s.args) out.append(" ").append(a);
    out.push_back('\n');
    std::string b64 = crypto::EncodeBase64(s.body, crypto::Padding::kUnpadded);
    // Full lines, then a final shorter line that is empty when the text fills its last line.
    size_t i = 0;
    // The subtraction cannot wrap, since i advances by 64 only when at least 64 characters remain.
    // With 100 characters, one full line is written here and 36 characters are left for the last.
    for (; b64.size() - i >= kColumns; i += kColumns) out.append(b64, i, kColumns).push_back('\n');
    out.append(b64, i).push_back('\n');
  }
  out.append("---");
  return out;
}

std::string EncodeHeader(const std::vector<Stanza>& stanzas, ByteView mac) {
  std::string out = EncodeHeaderWithoutMac(stanzas);
  out.append(" ").append(crypto::EncodeBase64(mac, crypto::Padding::kUnpadded)).push_back('\n');
  return out;
}

}  // namespace cv::age
