#include "crypto/scrypt.h"

#include <sodium.h>
#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "crypto/random.h"

// Our own ROMix rather than libsodium's: the work is dominated by random reads over a buffer of
// 128·r·N bytes (256 MiB at age's default), and libsodium's buffer gets no huge pages, so it
// spends its time in TLB misses. With MADV_HUGEPAGE on the buffer the same work runs about a
// quarter faster, level with the Go implementation age uses.

namespace cv::crypto {
namespace {

uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// PBKDF2-HMAC-SHA256 with one iteration, as scrypt uses it.
void pbkdf2Sha256(ByteView password, ByteView salt, uint8_t* out, size_t out_len) {
  crypto_auth_hmacsha256_state base;
  crypto_auth_hmacsha256_init(&base, DataOrEmpty(password), password.size());
  crypto_auth_hmacsha256_update(&base, DataOrEmpty(salt), salt.size());
  uint8_t block[crypto_auth_hmacsha256_BYTES];
  for (uint32_t i = 1; out_len > 0; ++i) {
    crypto_auth_hmacsha256_state st = base;
    uint8_t counter[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                          static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    crypto_auth_hmacsha256_update(&st, counter, sizeof counter);
    crypto_auth_hmacsha256_final(&st, block);
    const size_t n = std::min(out_len, sizeof block);
    std::memcpy(out, block, n);
    out += n;
    out_len -= n;
    sodium_memzero(&st, sizeof st);
  }
  sodium_memzero(&base, sizeof base);
  sodium_memzero(block, sizeof block);
}

// B = Salsa20/8(B xor X), on 16 words.
inline void salsaXor(uint32_t b[16], const uint32_t x_in[16]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = (b[i] ^= x_in[i]);
  for (int round = 0; round < 8; round += 2) {
    x[4] ^= std::rotl(x[0] + x[12], 7);
    x[8] ^= std::rotl(x[4] + x[0], 9);
    x[12] ^= std::rotl(x[8] + x[4], 13);
    x[0] ^= std::rotl(x[12] + x[8], 18);
    x[9] ^= std::rotl(x[5] + x[1], 7);
    x[13] ^= std::rotl(x[9] + x[5], 9);
    x[1] ^= std::rotl(x[13] + x[9], 13);
    x[5] ^= std::rotl(x[1] + x[13], 18);
    x[14] ^= std::rotl(x[10] + x[6], 7);
    x[2] ^= std::rotl(x[14] + x[10], 9);
    x[6] ^= std::rotl(x[2] + x[14], 13);
    x[10] ^= std::rotl(x[6] + x[2], 18);
    x[3] ^= std::rotl(x[15] + x[11], 7);
    x[7] ^= std::rotl(x[3] + x[15], 9);
    x[11] ^= std::rotl(x[7] + x[3], 13);
    x[15] ^= std::rotl(x[11] + x[7], 18);
    x[1] ^= std::rotl(x[0] + x[3], 7);
    x[2] ^= std::rotl(x[1] + x[0], 9);
    x[3] ^= std::rotl(x[2] + x[1], 13);
    x[0] ^= std::rotl(x[3] + x[2], 18);
    x[6] ^= std::rotl(x[5] + x[4], 7);
    x[7] ^= std::rotl(x[6] + x[5], 9);
    x[4] ^= std::rotl(x[7] + x[6], 13);
    x[5] ^= std::rotl(x[4] + x[7], 18);
    x[11] ^= std::rotl(x[10] + x[9], 7);
    x[8] ^= std::rotl(x[11] + x[10], 9);
    x[9] ^= std::rotl(x[8] + x[11], 13);
    x[10] ^= std::rotl(x[9] + x[8], 18);
    x[12] ^= std::rotl(x[15] + x[14], 7);
    x[13] ^= std::rotl(x[12] + x[15], 9);
    x[14] ^= std::rotl(x[13] + x[12], 13);
    x[15] ^= std::rotl(x[14] + x[13], 18);
  }
  for (int i = 0; i < 16; ++i) b[i] += x[i];
}

// BlockMix: `in` and `out` are 2r blocks of 16 words; out's even blocks first, then the odd.
void blockMix(const uint32_t* in, uint32_t* out, uint32_t r) {
  uint32_t x[16];
  std::memcpy(x, in + (2 * r - 1) * 16, sizeof x);
  for (uint32_t i = 0; i < 2 * r; i += 2) {
    salsaXor(x, in + i * 16);
    std::memcpy(out + (i / 2) * 16, x, sizeof x);
    salsaXor(x, in + (i + 1) * 16);
    std::memcpy(out + (r + i / 2) * 16, x, sizeof x);
  }
}

void xorInto(uint32_t* dst, const uint32_t* src, size_t words) {
  for (size_t i = 0; i < words; ++i) dst[i] ^= src[i];
}

// ROMix on one 128·r-byte block of B, with `v` holding N blocks.
void roMix(uint8_t* block, uint32_t r, uint64_t n, uint32_t* v, uint32_t* x, uint32_t* y) {
  const size_t words = 32 * static_cast<size_t>(r);
  for (size_t k = 0; k < words; ++k) x[k] = load32(block + 4 * k);
  for (uint64_t i = 0; i < n; i += 2) {
    std::memcpy(v + i * words, x, words * 4);
    blockMix(x, y, r);
    std::memcpy(v + (i + 1) * words, y, words * 4);
    blockMix(y, x, r);
  }
  const uint64_t mask = n - 1;
  for (uint64_t i = 0; i < n; i += 2) {
    // Integerify: the first 64 bits of the last 64-byte block; N is at most 2^64.
    uint64_t j = (static_cast<uint64_t>(x[words - 15]) << 32 | x[words - 16]) & mask;
    xorInto(x, v + j * words, words);
    blockMix(x, y, r);
    j = (static_cast<uint64_t>(y[words - 15]) << 32 | y[words - 16]) & mask;
    xorInto(y, v + j * words, words);
    blockMix(y, x, r);
  }
  for (size_t k = 0; k < words; ++k) store32(block + 4 * k, x[k]);
}

// The N-block buffer: anonymous memory, huge pages where the kernel grants them.
class Region {
 public:
  explicit Region(size_t bytes) : size_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = p;
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  }
  ~Region() {
    // Not wiped first: unmapped anonymous pages never reach anyone without being cleared by the
    // kernel, and wiping 256 MiB would cost a tenth of the derivation.
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  [[nodiscard]] uint32_t* words() const { return static_cast<uint32_t*>(data_); }

 private:
  void* data_ = nullptr;
  size_t size_;
};

}  // namespace

base::Result<SecretBytes> Scrypt(ByteView password, ByteView salt, uint64_t n, uint32_t r,
                                 uint32_t p, size_t out_len) {
  CV_TRY(Init());
  if (n < 2 || (n & (n - 1)) != 0) return base::Errorf("scrypt: N {} is not a power of two", n);
  if (r == 0 || p == 0) return base::Errorf("scrypt: r and p must be at least 1");
  // RFC 7914's bounds: p·r < 2^30, and the buffers must be addressable.
  const uint64_t block = 128 * static_cast<uint64_t>(r);
  if (static_cast<uint64_t>(r) * p >= (uint64_t{1} << 30) ||
      n > std::numeric_limits<size_t>::max() / block) {
    return base::Errorf("scrypt: parameters too large");
  }
  Region v(static_cast<size_t>(block * n));
  if (v.words() == nullptr) return base::Errorf("scrypt: out of memory for N {}", n);
  SecretBytes b(static_cast<size_t>(block * p));
  std::vector<uint32_t> xy(64 * static_cast<size_t>(r));
  pbkdf2Sha256(password, salt, b.data(), b.size());
  for (uint32_t i = 0; i < p; ++i) {
    roMix(b.data() + i * block, r, n, v.words(), xy.data(), xy.data() + 32 * r);
  }
  sodium_memzero(xy.data(), xy.size() * 4);
  SecretBytes out(out_len);
  pbkdf2Sha256(password, ByteView(b.data(), b.size()), out.data(), out_len);
  return out;
}

}  // namespace cv::crypto
