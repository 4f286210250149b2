// The HTTP layer is cpp-httplib. libmicrohttpd, the other server library in Debian, was measured
// beside it by bench/syncd.sh (bench_http_layers: the same service on SQLite behind each, 50
// keep-alive clients asking GET /v1/vault answered 304): 6,531/s here against 12,129/s for
// libmicrohttpd with one epoll loop per core (and 5,674/s against 10,554/s in a run on a busier
// machine). libmicrohttpd is faster, but cpp-httplib already meets the goal of 5,000/s, and
// switching is not small: libmicrohttpd's loops run a handler inline, so a push waiting on the
// database (tens of milliseconds under load) would stall every connection on its loop, which
// means a thread per connection or suspending requests onto a worker pool; its TLS is GnuTLS
// while curl, the client side and operators' certificates here are set up for OpenSSL; and its
// body-in-pieces callback puts a state machine in front of every handler. cpp-httplib hands a
// handler the whole request on a pool thread, which fits handlers that are a parse, one storage
// call and a reply.

#include "syncd/http.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>

#include "syncd/requests.h"

namespace cv::syncd {
namespace {

using Clock = std::chrono::steady_clock;

// What the log line of the request being served on this thread needs beyond what httplib's
// logger is given. The logger runs on the thread that handled the request, right after it.
struct RequestTrace {
  Clock::time_point start;
  std::string route = "other";
  int64_t account_id = 0;
};
thread_local RequestTrace trace;

class Server final : public HttpServer {
 public:
  Server(Service& service, HttpConfig config) : service_(service), config_(std::move(config)) {}

  base::Status Init() {
    if (!config_.tls_cert.empty()) {
      auto ssl =
          std::make_unique<httplib::SSLServer>(config_.tls_cert.c_str(), config_.tls_key.c_str());
      if (!ssl->is_valid()) {
        return base::Errorf("cannot load the TLS certificate {} and key {}", config_.tls_cert,
                            config_.tls_key);
      }
      srv_ = std::move(ssl);
    } else {
      srv_ = std::make_unique<httplib::Server>();
    }
    int threads = config_.threads;
    srv_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    srv_->set_payload_max_length(kMaxLargeBody);
    srv_->set_keep_alive_max_count(100'000);
    srv_->set_keep_alive_timeout(5);
    srv_->set_read_timeout(30);
    srv_->set_write_timeout(30);
    srv_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      trace = RequestTrace{Clock::now()};
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    srv_->Get(".*", handler);
    srv_->Post(".*", handler);
    srv_->Put(".*", handler);
    srv_->Delete(".*", handler);
    // Answers httplib gives by itself (413 for a body over the cap, 400 for a request it cannot
    // read) get the same JSON error form as ours.
    srv_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        std::string msg = res.status == 413   ? "request body too large"
                          : res.status == 404 ? "not found"
                                              : "bad request";
        res.set_content("{\"error\":\"" + msg + "\"}\n", "application/json");
      }
    });
    if (config_.log) {
      srv_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - trace.start).count();
        std::string account = trace.account_id ? std::to_string(trace.account_id) : "-";
        // Never the query, the body, a header or a path id: those may name a device or carry
        // a secret.
        std::fprintf(stderr, "%s %s %d %.1fms account=%s\n", req.method.c_str(),
                     trace.route.c_str(), res.status, ms, account.c_str());
      });
    }
    if (config_.port == 0) {
      port_ = srv_->bind_to_any_port(config_.host);
    } else if (srv_->bind_to_port(config_.host, config_.port)) {
      port_ = config_.port;
    }
    if (port_ <= 0) return base::Errorf("cannot listen on {}:{}", config_.host, config_.port);
    return base::Ok();
  }

  int Port() const override { return port_; }
  void Run() override { srv_->listen_after_bind(); }
  void Stop() override { srv_->stop(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    r.if_match = req.get_header_value("If-Match");
    r.if_none_match = req.get_header_value("If-None-Match");
    r.remote_addr = req.remote_addr;
    Response out = service_.Handle(r);
    trace.route = std::move(out.route);
    trace.account_id = out.account_id;
    res.status = out.status;
    if (!out.etag.empty()) res.set_header("ETag", out.etag);
    if (!out.body.empty()) res.set_content(std::move(out.body), "application/json");
  }

  Service& service_;
  HttpConfig config_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = -1;
};

}  // namespace

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Service& service, HttpConfig config) {
  auto s = std::make_unique<Server>(service, std::move(config));
  CV_TRY(s->Init());
  return std::unique_ptr<HttpServer>(std::move(s));
}

}  // namespace cv::syncd
