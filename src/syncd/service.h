#pragma once
// The sync API as plain request and response values, independent of the HTTP library: parse and
// check the request, call the storage, map errors to statuses. The HTTP layer (http.h) only
// moves bytes in and out of these records.

#include <chrono>
#include <cstdint>
#include <string>

#include "crypto/bytes.h"
#include "syncd/ratelimit.h"
#include "syncd/storage.h"

namespace cv::syncd {

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string if_match;       ///< empty when absent
  std::string if_none_match;  ///< empty when absent
  std::string remote_addr;
};

struct Response {
  int status = 200;
  std::string body;  ///< JSON, or empty
  std::string etag;  ///< "\"N\"" when set
  /// For the log line: the path with ids replaced ("/v1/vault/{n}") and the account served
  /// (0 when none).
  std::string route;
  int64_t account_id = 0;
};

struct Options {
  std::chrono::seconds access_ttl{3600};
  /// How far a refresh's "ts" may be from the server's clock.
  std::chrono::seconds refresh_skew{300};
  /// Requests per minute on signup, login, login/params and refresh, per client address and
  /// per e-mail (0 = no limit).
  double limit_per_address = 60;
  double limit_per_email = 10;
};

/// Thread-safe: Handle is called from every request thread.
class Service {
 public:
  Service(Storage& storage, Options options);

  /// Loads the server secret; call once before Handle.
  [[nodiscard]] base::Status Init();

  [[nodiscard]] Response Handle(const Request& req);

 private:
  struct Caller {
    int64_t account_id = 0;
    std::string device_id;
    crypto::Bytes token_hash;
  };

  Response signup(const Request& req);
  Response loginParams(const Request& req);
  Response login(const Request& req);
  Response refresh(const Request& req);
  Response account(const Caller& c);
  Response getVault(const Request& req, const Caller& c);
  Response getVersion(const Caller& c, std::string_view n);
  Response putVault(const Request& req, const Caller& c);
  Response rotate(const Request& req, const Caller& c);
  Response enrol(const Request& req, const Caller& c);
  Response devices(const Caller& c);
  Response revoke(const Caller& c, std::string_view device_id);

  base::Result<Caller> authenticate(const Request& req);
  base::Result<std::string> issueToken(int64_t account_id, TokenKind kind,
                                       const std::string& device_id);
  bool limited(const Request& req, std::string_view email);

  Storage& storage_;
  Options options_;
  crypto::Bytes secret_;
  RateLimiter by_address_;
  RateLimiter by_email_;
};

}  // namespace cv::syncd
