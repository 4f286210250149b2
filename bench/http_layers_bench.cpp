// cv-syncd's service behind either HTTP layer in Debian, to choose between them by measurement:
// cpp-httplib through the server's own front (src/syncd/http.cpp), or libmicrohttpd through the
// small adapter below. Both serve the real service on SQLite in DIR; bench/syncd.sh drives each
// with the same load generator (bench_syncd pull) and prints the rates side by side.
//
//   bench_http_layers httplib|microhttpd DIR
//
// Prints "cv-syncd: listening on http://127.0.0.1:PORT" when ready and serves until SIGTERM.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "syncd/http.h"
#include "syncd/requests.h"
#include "syncd/service.h"
#include "syncd/storage.h"

namespace {

using cv::syncd::Request;
using cv::syncd::Response;
using cv::syncd::Service;

// A request's body as it arrives in pieces.
struct Upload {
  std::string body;
  bool too_large = false;
};

MHD_Result queue(MHD_Connection* conn, const Response& out) {
  MHD_Response* res = MHD_create_response_from_buffer(
      out.body.size(), const_cast<char*>(out.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!out.etag.empty()) MHD_add_response_header(res, "ETag", out.etag.c_str());
  if (!out.body.empty()) MHD_add_response_header(res, "Content-Type", "application/json");
  MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(out.status), res);
  MHD_destroy_response(res);
  return ret;
}

// libmicrohttpd calls this once with the headers, once per piece of body, and once at the end.
MHD_Result serveMhd(void* cls, MHD_Connection* conn, const char* url, const char* method,
                    const char*, const char* data, size_t* size, void** state) {
  auto* up = static_cast<Upload*>(*state);
  if (up == nullptr) {
    *state = new Upload;
    return MHD_YES;
  }
  if (*size != 0) {
    if (up->body.size() + *size > cv::syncd::kMaxLargeBody) {
      up->too_large = true;
    } else {
      up->body.append(data, *size);
    }
    *size = 0;
    return MHD_YES;
  }
  if (up->too_large) {
    Response r;
    r.status = 413;
    r.body = "{\"error\":\"request body too large\"}\n";
    return queue(conn, r);
  }
  auto header = [conn](const char* name) {
    const char* v = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, name);
    return std::string(v != nullptr ? v : "");
  };
  Request r;
  r.method = method;
  r.path = url;
  r.body = std::move(up->body);
  r.authorization = header("Authorization");
  r.if_match = header("If-Match");
  r.if_none_match = header("If-None-Match");
  const auto* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr->sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    r.remote_addr = text;
  }
  return queue(conn, static_cast<Service*>(cls)->Handle(r));
}

void finished(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Upload*>(*state);
  *state = nullptr;
}

int run(const std::string& layer, const std::string& dir) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto storage = cv::syncd::OpenStorage("sqlite:" + dir + "/syncd.db");
  if (!storage.ok()) {
    std::fprintf(stderr, "bench_http_layers: %s\n", storage.error().message().c_str());
    return 1;
  }
  cv::syncd::Options opts;
  opts.limit_per_address = 0;
  opts.limit_per_email = 0;
  Service service(**storage, opts);
  if (!service.Init().ok()) return 1;
  int sig = 0;

  if (layer == "httplib") {
    cv::syncd::HttpConfig hc;
    hc.log = false;
    auto server = cv::syncd::HttpServer::Start(service, hc);
    if (!server.ok()) return 1;
    std::fprintf(stderr, "cv-syncd: listening on http://127.0.0.1:%d\n", (*server)->Port());
    std::thread serving([&] { (*server)->Run(); });
    sigwait(&set, &sig);
    (*server)->Stop();
    serving.join();
    return 0;
  }
  if (layer == "microhttpd") {
    // One epoll loop per core; a handler runs on its connection's loop thread, as a storage
    // call here is short (the SQLite writer is one connection either way).
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, serveMhd, &service,
        MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_LIMIT, 1000U, MHD_OPTION_CONNECTION_TIMEOUT, 30U,
        MHD_OPTION_NOTIFY_COMPLETED, finished, nullptr, MHD_OPTION_END);
    if (d == nullptr) {
      std::fprintf(stderr, "bench_http_layers: libmicrohttpd did not start\n");
      return 1;
    }
    const auto* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    std::fprintf(stderr, "cv-syncd: listening on http://127.0.0.1:%u\n",
                 static_cast<unsigned>(info->port));
    sigwait(&set, &sig);
    MHD_stop_daemon(d);
    return 0;
  }
  std::fprintf(stderr, "usage: bench_http_layers httplib|microhttpd DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_http_layers httplib|microhttpd DIR\n");
    return 2;
  }
  return run(argv[1], argv[2]);
}
