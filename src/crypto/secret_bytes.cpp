#include "crypto/secret_bytes.h"

#include <sodium.h>

#include <cassert>
#include <cstring>
#include <utility>

namespace cv::crypto {

SecretBytes::SecretBytes(size_t n) : buf_(new uint8_t[n == 0 ? 1 : n]()), size_(n), capacity_(n) {}

SecretBytes SecretBytes::CopyOf(ByteView b) {
  SecretBytes s(b.size());
  if (!b.empty()) std::memcpy(s.data(), b.data(), b.size());
  return s;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : buf_(std::move(other.buf_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    buf_ = std::move(other.buf_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::Truncate(size_t n) {
  assert(n <= size_);
  if (n < size_) sodium_memzero(buf_.get() + n, size_ - n);
  size_ = n;
}

void SecretBytes::Wipe() {
  // The whole allocation, not just size(): a truncated tail was wiped already, but wiping the
  // capacity keeps that true even if Truncate's contract changes.
  if (buf_) sodium_memzero(buf_.get(), capacity_);
  buf_.reset();
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return ConstantTimeEqual(a.view(), b.view());
}

}  // namespace cv::crypto
