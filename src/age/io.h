#pragma once
// Byte streams for the age encryptor and decryptor, so files of any size pass through a fixed
// amount of memory. Adapters cover memory buffers and file descriptors.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "crypto/bytes.h"

namespace cv::age {

using crypto::ByteView;
using crypto::Bytes;

class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads up to out.size() bytes; returns how many, 0 only at the end of the stream.
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes all of `data` or fails.
  [[nodiscard]] virtual base::Status Write(ByteView data) = 0;
};

/// Reads until `out` is full or the stream ends; returns the count.
[[nodiscard]] base::Result<size_t> ReadFull(Reader& in, std::span<uint8_t> out);

/// Reads a byte span that outlives the reader.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(ByteView data) : data_(data) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  ByteView data_;
};

/// Appends to a vector that outlives the writer.
class BytesWriter final : public Writer {
 public:
  explicit BytesWriter(Bytes* out) : out_(out) {}
  [[nodiscard]] base::Status Write(ByteView data) override;

 private:
  Bytes* out_;
};

/// Reads a file descriptor it does not own (read(2), retried on EINTR).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  [[nodiscard]] base::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  int fd_;
};

/// Writes to a file descriptor it does not own (write(2) until done, retried on EINTR).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] base::Status Write(ByteView data) override;

 private:
  int fd_;
};

}  // namespace cv::age
