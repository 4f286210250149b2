#pragma once
// Test harness for cv-syncd: runs the real server binary on a loopback port with a database of
// the test's choosing, speaks HTTP to it through libcurl, and builds accounts, devices and
// versions with the real sync core, so that every check the server makes is met (or broken on
// purpose) exactly as a device would.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "crypto/bytes.h"
#include "sync/blob/blob.h"
#include "sync/blob/device.h"
#include "sync/keys/keys.h"

namespace cv::syncdtest {

using Json = nlohmann::ordered_json;

/// One cv-syncd process. Stopped (SIGTERM, then SIGKILL after a bound) when the object dies.
class Syncd {
 public:
  /// Starts `cv-syncd --listen 127.0.0.1:0 --db <db> <extra...>` with its standard error in
  /// `log_path`, and waits (bounded) for the port it reports.
  static base::Result<std::unique_ptr<Syncd>> Start(const std::string& db,
                                                    const std::string& log_path,
                                                    const std::vector<std::string>& extra = {});
  ~Syncd();
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Sends `sig` and waits (bounded) for the exit; the exit status, or -signal.
  int Stop(int sig);

 private:
  pid_t pid_ = -1;
  std::string base_;
};

/// The built cv-syncd binary.
[[nodiscard]] std::string SyncdBinary();

struct HttpResult {
  long status = 0;
  std::string body;
  std::string etag;
  [[nodiscard]] Json json() const;
};

/// One request; headers as "Name: value". A transport failure is status 0.
HttpResult Call(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {});

/// An account with real key material and one or more devices.
struct TestAccount {
  std::string email;
  crypto::Bytes auth_key;
  sync::keys::Identity identity;
  std::string token;  ///< the access token of signup (or the last refresh)

  [[nodiscard]] Json SignupBody() const;
};

struct TestDevice {
  sync::blob::DeviceKey key;
  sync::blob::Enrolment enrolment;
  std::string refresh_token;
};

/// Fresh key material for `email` (not yet signed up).
[[nodiscard]] TestAccount NewAccount(const std::string& email);
/// A device key and its enrolment signed by `account_key`.
[[nodiscard]] TestDevice NewDevice(const crypto::Ed25519KeyPair& account_key,
                                   const std::string& name = "laptop");

/// The chain position a pusher builds on.
struct Chain {
  uint64_t version = 0;
  crypto::Bytes hash;
};

/// A push body for the version after `chain` with `blob`, signed by `device`.
struct Pushed {
  Json body;
  sync::blob::Header header;
  crypto::Bytes blob;
  [[nodiscard]] Chain Next() const;
};
[[nodiscard]] Pushed MakePush(const Chain& chain, const TestDevice& device, size_t blob_size = 200);

[[nodiscard]] std::string Bearer(const std::string& token);
[[nodiscard]] std::string IfMatch(uint64_t v);

}  // namespace cv::syncdtest
