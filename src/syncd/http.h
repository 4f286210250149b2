#pragma once
// cv-syncd's HTTP(S) front: cpp-httplib's blocking server on a fixed thread pool. Why this
// library and not libmicrohttpd, with the measurement: http.cpp. Its one trap: a keep-alive
// connection holds a pool thread while it lives, so the pool must be larger than the number of
// concurrent clients expected (--threads, 64 by default); bench/syncd.sh measures the result
// against the load goal (50 concurrent clients).

#include <memory>
#include <string>

#include "base/result.h"
#include "syncd/service.h"

namespace cv::syncd {

struct HttpConfig {
  std::string host = "127.0.0.1";
  int port = 0;  ///< 0 picks a free port
  std::string tls_cert;
  std::string tls_key;
  int threads = 64;
  bool log = true;  ///< one line per request on standard error
};

/// True for 127.0.0.0/8, ::1 and "localhost".
[[nodiscard]] bool IsLoopback(const std::string& host);

class HttpServer {
 public:
  /// Builds the server and binds the port (TLS when a certificate is given).
  static base::Result<std::unique_ptr<HttpServer>> Start(Service& service, HttpConfig config);
  virtual ~HttpServer() = default;
  /// The bound port.
  [[nodiscard]] virtual int Port() const = 0;
  /// Serves until Stop; returns after the requests in flight have been answered.
  virtual void Run() = 0;
  /// Callable from any thread (the signal thread).
  virtual void Stop() = 0;
};

}  // namespace cv::syncd
