#include "syncd/ratelimit.h"

#include <algorithm>

namespace cv::syncd {
namespace {
// Above this many keys, full buckets (which behave exactly like absent ones) are dropped, so a
// flood of distinct addresses cannot grow the map without bound.
constexpr size_t kPruneAbove = 100'000;
}  // namespace

bool RateLimiter::Allow(std::string_view key, Clock::time_point now) {
  if (per_minute_ <= 0) return true;
  std::lock_guard lock(mu_);
  auto refill = [&](Bucket& b) {
    double secs = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(per_minute_, b.tokens + secs * per_minute_ / 60.0);
    b.at = now;
  };
  if (buckets_.size() > kPruneAbove) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second);
      it = it->second.tokens >= per_minute_ ? buckets_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(std::string(key), Bucket{per_minute_, now});
  Bucket& b = it->second;
  if (!fresh) refill(b);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace cv::syncd
