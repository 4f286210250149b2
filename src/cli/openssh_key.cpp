#include "cli/openssh_key.h"

#include <algorithm>
#include <span>

#include "crypto/base64.h"

namespace cv::cli {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kNone = "none";
// The "none" cipher's block size; the private section is padded to a multiple of it.
constexpr size_t kBlock = 8;
constexpr size_t kLineWidth = 70;

// Writes SSH wire encodings into a buffer sized in advance, so that secret bytes are never left
// behind by a reallocation.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void raw(crypto::ByteView b) {
    std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ += b.size();
  }
  void u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    raw(b);
  }
  void str(crypto::ByteView b) {
    u32(static_cast<uint32_t>(b.size()));
    raw(b);
  }
  void str(std::string_view s) { str(crypto::AsBytes(s)); }
  [[nodiscard]] size_t pos() const { return pos_; }

 private:
  std::span<uint8_t> out_;
  size_t pos_ = 0;
};

size_t strLen(size_t n) { return 4 + n; }

// Clears a buffer in a way the compiler may not drop as a dead store.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

std::string ed25519PublicBlob(const crypto::Ed25519PublicKey& key) {
  std::string blob(strLen(kKeyType.size()) + strLen(key.size()), '\0');
  Writer w({reinterpret_cast<uint8_t*>(blob.data()), blob.size()});
  w.str(kKeyType);
  w.str(crypto::ByteView(key));
  return blob;
}

std::string authorizedKey(const crypto::Ed25519PublicKey& key) {
  return std::string(kKeyType) + " " +
         crypto::EncodeBase64(crypto::AsBytes(ed25519PublicBlob(key)));
}

crypto::SecretBytes marshalPrivateKey(const crypto::Ed25519KeyPair& key, std::string_view comment,
                                      uint32_t check) {
  const std::string pub = ed25519PublicBlob(key.public_key);
  size_t priv_len = 4 + 4 + strLen(kKeyType.size()) + strLen(key.public_key.size()) +
                    strLen(key.private_key.size()) + strLen(comment.size());
  const size_t padding = (kBlock - priv_len % kBlock) % kBlock;
  priv_len += padding;
  const size_t total = kMagic.size() + strLen(kNone.size()) * 2 + strLen(0) + 4 +
                       strLen(pub.size()) + strLen(priv_len);

  crypto::SecretBytes bin(total);
  Writer w(bin.span());
  w.raw(crypto::AsBytes(kMagic));
  w.str(kNone);  // cipher
  w.str(kNone);  // key derivation
  w.str("");     // its options
  w.u32(1);      // one key
  w.str(pub);
  w.u32(static_cast<uint32_t>(priv_len));
  w.u32(check);
  w.u32(check);
  w.str(kKeyType);
  w.str(crypto::ByteView(key.public_key));
  w.str(key.private_key.view());
  w.str(comment);
  for (size_t i = 1; i <= padding; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    w.raw(std::span<const uint8_t>(&b, 1));
  }

  std::string b64 = crypto::EncodeBase64(bin.view());
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
  const size_t lines = (b64.size() + kLineWidth - 1) / kLineWidth;
  crypto::SecretBytes pem(kBegin.size() + b64.size() + lines + kEnd.size());
  Writer out(pem.span());
  out.raw(crypto::AsBytes(kBegin));
  for (size_t at = 0; at < b64.size(); at += kLineWidth) {
    out.raw(crypto::AsBytes(std::string_view(b64).substr(at, kLineWidth)));
    out.raw(crypto::AsBytes("\n"));
  }
  out.raw(crypto::AsBytes(kEnd));
  wipe(b64);
  return pem;
}

}  // namespace cv::cli
