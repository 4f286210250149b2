/*
 * Runs cv-syncd as a child process and talks to it over libcurl. Start spawns the binary on a port
 * the system picks and polls the log until the address appears; that address becomes the base URL
 * handed to Call. Stop and the destructor end the child through reap, and pid_ at -1 marks that
 * none is left to signal. The remaining functions build signup, enrolment and push data from fresh
 * random keys, with Pushed::Next linking one push to the following one.
 */
#include "tests/syncd/harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "crypto/base64.h"
#include "crypto/random.h"

extern char** environ;

namespace cv::syncdtest {
namespace {

std::string readFile(const std::string& path) {
  // A file that does not exist reads as an empty string, which Start relies on for a log not yet
  // created.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for the child (bounded); its status in our encoding, or nothing if it is still alive.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // An exit code of 3 comes back as 3, and death by SIGKILL as -9. The child is polled before
    // the clock is checked, so a zero bound still looks at least once.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  // libcurl may deliver a body in several pieces, hence append; returning anything but the full
  // byte count would abort the transfer.
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t header(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
    // Header names are case-insensitive and 5 is the length of "etag:". The quotes stay in the
    // value: `ETag: "7"` is stored as `"7"`.
    auto v = line.substr(5);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    *static_cast<std::string*>(out) = v;
  }
  return size * n;
}

std::once_flag curl_once;

}  // namespace

std::string SyncdBinary() { return CV_BINARY_DIR "/src/syncd/cv-syncd"; }

base::Result<std::unique_ptr<Syncd>> Syncd::Start(const std::string& db,
                                                  const std::string& log_path,
                                                  const std::vector<std::string>& extra) {
  // Length of the log before the spawn. Only text past it is searched, so an address left by an
  // earlier run on the same log is not picked up.
  size_t offset = readFile(log_path).size();
  std::vector<std::string> args = {SyncdBinary(), "--listen", "127.0.0.1:0", "--db", db};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers refer to the strings inside args, which must not change or go away before
  // posix_spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps the earlier output in place, so the offset taken above stays valid.
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto s = std::unique_ptr<Syncd>(new Syncd());
  int rc = posix_spawn(&s->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::ErrnoError("posix_spawn", rc);
  // The port is in the last "listening on" line of the log (the log is appended across
  // restarts).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::string all = readFile(log_path);
    std::string log = all.size() > offset ? all.substr(offset) : std::string();
    auto at = log.rfind("listening on ");
    // The newline is required because the log may be read while the line is only partly written.
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      // 13 is the length of "listening on ". With the match at 0 and the newline at 34, the 21
      // characters from position 13 become the base URL.
      s->base_ = log.substr(at + 13, log.find('\n', at) - at - 13);
      return s;
    }
    if (auto st = reap(s->pid_, std::chrono::milliseconds(0))) {
      // The child has been reaped and its PID may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      return base::Errorf("cv-syncd exited with {}: {}", *st, log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Returning destroys s, whose destructor stops the child that is still running.
  return base::Errorf("cv-syncd did not report its port");
}

int Syncd::Stop(int sig) {
  if (pid_ < 0) return -1;
  kill(pid_, sig);
  auto st = reap(pid_, std::chrono::seconds(20));
  // The child outlived the bound after `sig`, so it is killed outright and reaped again.
  if (!st) {
    kill(pid_, SIGKILL);
    st = reap(pid_, std::chrono::seconds(20));
  }
  pid_ = -1;
  return st.value_or(-1);
}

Syncd::~Syncd() {
  if (pid_ >= 0) Stop(SIGTERM);
}

Json HttpResult::json() const {
  // Parsing without exceptions turns a body that is not JSON into a null value instead of a throw.
  auto j = Json::parse(body, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

HttpResult Call(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResult out;
  CURL* c = curl_easy_init();
  curl_slist* hs = nullptr;
  hs = curl_slist_append(hs, "Content-Type: application/json");
  hs = curl_slist_append(hs, "User-Agent: corvane-sync/1");
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for the
  // answer before a larger body.
  hs = curl_slist_append(hs, "Expect:");
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (!body.empty() || method == "POST" || method == "PUT") {
    // libcurl keeps only the pointer, so body must outlive the perform call. An empty POST or PUT
    // also comes here, to send an explicit zero length. The method name still comes from
    // CURLOPT_CUSTOMREQUEST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.etag);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // On a transport failure status keeps its initial 0, which no HTTP response uses.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return out;
}

Json TestAccount::SignupBody() const {
  auto params = sync::keys::DefaultParams();
  // The KEK and the recovery code are random and dropped on return, so neither wrapped copy can be
  // opened later; the tests use the identity held in memory. Two calls for one account give
  // different bodies.
  auto kek = sync::keys::KEK{crypto::RandomSecret(32).value()};
  auto code = sync::keys::NewRecoveryCode();
  return Json{{"email", email},
              {"auth_key", crypto::EncodeBase64(auth_key)},
              {"kdf_params", Json::parse(params->Marshal())},
              {"wrapped_by_kek", Json::parse(sync::keys::Wrap(identity, kek)->Marshal())},
              {"wrapped_by_recovery", Json::parse(sync::keys::WrapRecovery(identity, *code)->Marshal())},
              {"verify_key", crypto::EncodeBase64(identity.VerifyKey())},
              {"recipient", identity.Recipient().String()}};
}

TestAccount NewAccount(const std::string& email) {
  return TestAccount{email, crypto::RandomBytes(32).value(), sync::keys::NewIdentity().value(),
                     ""};
}

TestDevice NewDevice(const crypto::Ed25519KeyPair& account_key, const std::string& name) {
  TestDevice d;
  d.key = sync::blob::NewDeviceKey().value();
  d.enrolment = sync::blob::Enrol(name, d.key.Key.public_key, account_key).value();
  return d;
}

Chain Pushed::Next() const {
  // The hash covers this push's header and blob, so passing the result to MakePush builds the
  // version that follows it.
  auto h = header.Hash(blob);
  return Chain{header.Version, crypto::Bytes(h.begin(), h.end())};
}

Pushed MakePush(const Chain& chain, const TestDevice& device, size_t blob_size) {
  Pushed p;
  // The blob is random bytes rather than an encrypted vault. The chain is used as given, so an
  // outdated one yields a push built on an old version.
  p.blob = crypto::RandomBytes(blob_size).value();
  p.header = sync::blob::NewHeaderFrom(chain.version, chain.hash, p.blob, device.key.ID,
                                       device.key.Key)
                 .value();
  p.body = Json{{"blob", crypto::EncodeBase64(p.blob)}, {"header", Json::parse(p.header.Marshal())}};
  return p;
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }
// Entity tags are quoted in HTTP: 3 becomes `If-Match: "3"`.
std::string IfMatch(uint64_t v) { return "If-Match: \"" + std::to_string(v) + "\""; }

}  // namespace cv::syncdtest
