#pragma once
// The age v1 header: the version line, recipient stanzas and the MAC line. Parsing is strict
// (LF only, canonical unpadded base64, 64-column bodies ending in a short line), so the MAC
// computed over the bytes as received equals the MAC of their re-encoding.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "age/errors.h"
#include "age/io.h"
#include "base/result.h"
#include "crypto/bytes.h"

namespace cv::age {

/// One recipient stanza. `args` excludes the type, which is case-sensitive.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac_input;  ///< every header byte up to and including "---"
  Bytes mac;              ///< 32 bytes
};

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";
/// Headers larger than this are refused rather than buffered.
inline constexpr size_t kMaxHeaderSize = size_t{1} << 20;

/// Buffers a Reader so the header can be read by lines and the payload after it in blocks.
class BufferedReader {
 public:
  explicit BufferedReader(Reader& in) : in_(&in) {}

  /// The next line without its LF. Fails at the end of the stream (a line must end in LF) and
  /// for lines longer than `max` bytes.
  [[nodiscard]] base::Result<std::string_view> ReadLine(size_t max);
  /// Fills `out` from the buffer, then the stream; returns the count (short only at the end).
  [[nodiscard]] base::Result<size_t> ReadFull(std::span<uint8_t> out);

 private:
  Reader* in_;
  Bytes buf_;
  size_t pos_ = 0;
};

/// Reads the header through its MAC line; every failure Is(ErrHeader).
[[nodiscard]] base::Result<Header> ReadHeader(BufferedReader& in);
/// The header text of `stanzas` up to and including "---" (what the MAC covers).
[[nodiscard]] std::string EncodeHeaderWithoutMac(const std::vector<Stanza>& stanzas);
/// `EncodeHeaderWithoutMac` followed by " ", the MAC and LF.
[[nodiscard]] std::string EncodeHeader(const std::vector<Stanza>& stanzas, ByteView mac);

}  // namespace cv::age
