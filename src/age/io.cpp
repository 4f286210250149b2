/*
 * Implements the stream adapters over memory and file descriptors, plus a loop that gathers short
 * reads into a full buffer.
 */
#include "age/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cv::age {

base::Result<size_t> ReadFull(Reader& in, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // An error returns at once and drops the count, though bytes may already be in out. Reads of
    // 4, 4 and 0 into 10 bytes return 8.
    size_t n = CV_TRY(in.Read(out.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

base::Result<size_t> BytesReader::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size());
  if (n > 0) std::memcpy(out.data(), data_.data(), n);
  data_ = data_.subspan(n);
  return n;
}

base::Status BytesWriter::Write(ByteView data) {
  out_->insert(out_->end(), data.begin(), data.end());
  return base::Ok();
}

base::Result<size_t> FdReader::Read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::ErrnoError("read", errno);
  }
}

base::Status FdWriter::Write(ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    // write may accept only part of the data, so the loop continues with what is left.
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace cv::age
