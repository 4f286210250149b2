// Fuzzes age decryption end to end: header parsing, stanza checks, unwrapping and STREAM framing.
// The scrypt identity's limit stays low so that no input can make one run slow.

#include <cstddef>
#include <cstdint>

#include "age/age.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::age;
  static const X25519Identity kX25519 =
      X25519Identity::Parse(
          "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0")
          .value();
  static const ScryptIdentity kScrypt = ScryptIdentity::New("password", 10).value();
  BytesReader in(ByteView(data, size));
  auto dec = Decryptor::Open(in, {&kX25519, &kScrypt});
  if (!dec.ok()) return 0;
  for (;;) {
    auto chunk = dec->NextChunk();
    if (!chunk.ok() || chunk->empty()) break;
  }
  return 0;
}
