#pragma once
// Token buckets keyed by text (an e-mail, a client address): `per_minute` requests may come at
// once, and the allowance refills evenly over a minute. Each server process keeps its own
// buckets, so N processes behind one address allow up to N times the limit.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cv::syncd {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  /// `per_minute` 0 turns the limit off.
  explicit RateLimiter(double per_minute) : per_minute_(per_minute) {}

  /// True when one more request under `key` is allowed now (and counts it). Thread-safe.
  [[nodiscard]] bool Allow(std::string_view key, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  double per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
};

}  // namespace cv::syncd
