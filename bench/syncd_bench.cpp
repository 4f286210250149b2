// Load generator for cv-syncd, driven by bench/syncd.sh. Each client is one thread with one
// keep-alive connection (a reused libcurl handle) to one of the servers named.
//
//   bench_syncd push URL[,URL...] CLIENTS SECONDS BLOB_BYTES
//     CLIENTS accounts (one device each, signed up first), each pushing BLOB_BYTES blobs with
//     the correct If-Match for SECONDS; client i talks to server i mod the number of URLs.
//   bench_syncd pull URL CLIENTS SECONDS
//     one account with one version; CLIENTS threads ask GET /v1/vault with If-None-Match of the
//     latest version for SECONDS (every answer a 304).
//
// Prints one line: accepted requests, their rate, p50 and p99 latency, and every other answer.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "sync/blob/blob.h"
#include "tests/syncd/harness.h"

namespace {

using cv::syncdtest::Bearer;
using cv::syncdtest::Call;
using cv::syncdtest::Chain;
using cv::syncdtest::IfMatch;
using Clock = std::chrono::steady_clock;

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One keep-alive connection.
class Client {
 public:
  Client() : c_(curl_easy_init()) {
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c_, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  ~Client() { curl_easy_cleanup(c_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status, or 0 when the request failed.
  long Do(const std::string& method, const std::string& url, const std::string& body,
          const std::vector<std::string>& headers) {
    curl_slist* hs = curl_slist_append(nullptr, "Expect:");
    hs = curl_slist_append(hs, "Content-Type: application/json");
    for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
    curl_easy_setopt(c_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, hs);
    if (method == "PUT") {
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    long status = 0;
    CURLcode rc = curl_easy_perform(c_);
    if (rc == CURLE_OK) curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &status);
    failure_ = rc == CURLE_OK ? "" : curl_easy_strerror(rc);
    curl_slist_free_all(hs);
    return status;
  }
  // Why the last request got no answer; empty when it got one.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  CURL* c_;
  std::string failure_;
};

struct Tally {
  std::vector<double> ms;  // latencies of accepted requests
  long other = 0;          // answers other than the expected one
};

// Signed up, enrolled, refreshed: the device's access token.
struct Account {
  cv::syncdtest::TestDevice device;
  std::string token;
};

Account newAccount(const std::string& base, const std::string& email) {
  auto a = cv::syncdtest::NewAccount(email);
  Account out{cv::syncdtest::NewDevice(a.identity.Sign), ""};
  auto s = Call("POST", base + "/v1/signup", a.SignupBody().dump());
  std::string token = s.json().value("access_token", "");
  auto e = Call("POST", base + "/v1/devices", out.device.enrolment.Marshal(), {Bearer(token)});
  std::string refresh = e.json().value("refresh_token", "");
  auto at = cv::base::Time::Now().Truncate(std::chrono::seconds(1));
  auto sig = cv::sync::blob::SignRefresh(out.device.key.Key, refresh, at).value();
  cv::syncdtest::Json body{
      {"refresh_token", refresh}, {"sig", cv::crypto::EncodeBase64(sig)}, {"ts", at.Format()}};
  auto r = Call("POST", base + "/v1/refresh", body.dump());
  out.token = r.json().value("access_token", "");
  if (s.status != 201 || e.status != 201 || r.status != 200 || out.token.empty()) {
    std::fprintf(stderr, "bench_syncd: account set-up failed (%ld %ld %ld)\n", s.status, e.status,
                 r.status);
    std::exit(1);
  }
  return out;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t comma; (comma = s.find(',', at)) != std::string::npos; at = comma + 1) {
    out.push_back(s.substr(at, comma - at));
  }
  out.push_back(s.substr(at));
  return out;
}

void report(const char* what, std::vector<Tally>& tallies, double seconds) {
  std::vector<double> all;
  long other = 0;
  for (auto& t : tallies) {
    all.insert(all.end(), t.ms.begin(), t.ms.end());
    other += t.other;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("%s accepted=%zu rate=%.1f/s p50=%.2fms p99=%.2fms other=%ld\n", what, all.size(),
              static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99), other);
}

int push(const std::vector<std::string>& bases, int clients, int seconds, size_t blob) {
  std::vector<Account> accounts;
  for (int i = 0; i < clients; ++i) {
    accounts.push_back(newAccount(bases[i % bases.size()], "bench" + std::to_string(i) + "@x.org"));
  }
  std::vector<Tally> tallies(clients);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        Client client;
        Chain chain;
        const std::string url = bases[i % bases.size()] + "/v1/vault";
        // One random blob per client, encoded once, under a new signed header at every push:
        // the server checks each push in full, and the generator's own CPU (encrypting and
        // encoding 64 KiB per push) stays off the machine the servers run on. pgbench likewise
        // draws its blobs from a table made beforehand.
        const auto& device = accounts[i].device;
        const auto data = cv::crypto::RandomBytes(blob).value();
        const std::string encoded =
            "{\"blob\":\"" + cv::crypto::EncodeBase64(data) + "\",\"header\":";
        while (Clock::now() < until) {
          auto header = cv::sync::blob::NewHeaderFrom(chain.version, chain.hash, data,
                                                      device.key.ID, device.key.Key)
                            .value();
          std::string body = encoded + header.Marshal() + "}";
          auto start = Clock::now();
          long status =
              client.Do("PUT", url, body, {Bearer(accounts[i].token), IfMatch(chain.version)});
          std::chrono::duration<double, std::milli> took = Clock::now() - start;
          if (status == 200) {
            tallies[i].ms.push_back(took.count());
            auto h = header.Hash(data);
            chain = Chain{header.Version, cv::crypto::Bytes(h.begin(), h.end())};
          } else {
            if (++tallies[i].other == 1) {
              std::fprintf(stderr, "bench_syncd: a push answered %ld %s\n", status,
                           client.failure().c_str());
            }
            if (status == 0) break;  // the server is gone; stop rather than spin
          }
        }
      });
    }
  }
  report("push", tallies, seconds);
  return 0;
}

int pull(const std::string& base, int clients, int seconds) {
  auto account = newAccount(base, "pull@x.org");
  auto p = cv::syncdtest::MakePush(Chain{}, account.device, 1024);
  if (Call("PUT", base + "/v1/vault", p.body.dump(), {Bearer(account.token), IfMatch(0)}).status !=
      200) {
    std::fprintf(stderr, "bench_syncd: the first push failed\n");
    return 1;
  }
  std::vector<Tally> tallies(clients);
  auto until = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        Client client;
        const std::vector<std::string> headers = {Bearer(account.token), "If-None-Match: \"1\""};
        while (Clock::now() < until) {
          auto start = Clock::now();
          long status = client.Do("GET", base + "/v1/vault", "", headers);
          std::chrono::duration<double, std::milli> took = Clock::now() - start;
          if (status == 304) {
            tallies[i].ms.push_back(took.count());
          } else {
            ++tallies[i].other;
            if (status == 0) break;
          }
        }
      });
    }
  }
  report("pull304", tallies, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "push") {
    return push(split(args[1]), std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                static_cast<size_t>(std::atol(args[4].c_str())));
  }
  if (args.size() == 4 && args[0] == "pull") {
    return pull(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  }
  std::fprintf(stderr,
               "usage: bench_syncd push URL[,URL...] CLIENTS SECONDS BLOB_BYTES\n"
               "       bench_syncd pull URL CLIENTS SECONDS\n");
  return 2;
}
