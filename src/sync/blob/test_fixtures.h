#pragma once
// Fixed keys and times shared by the version-chain and device tests, so that their known-answer
// bytes stay reproducible.

#include <cstdint>

#include "base/time.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace cv::sync::blob::fixtures {

/// The Ed25519 key whose seed is first, first+1, ..., first+31.
inline crypto::Ed25519KeyPair SeedKey(uint8_t first) {
  crypto::Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
  return *crypto::Ed25519FromSeed(seed);
}

inline const base::Time kWhen = *base::Time::Parse("2026-01-02T03:04:05.123456789Z");

}  // namespace cv::sync::blob::fixtures
