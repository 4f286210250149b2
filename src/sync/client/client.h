#pragma once
// The sync server's HTTP API, client side: one operation per endpoint over one libcurl handle,
// so that the requests of a cycle reuse one connection. Every request carries the JSON content
// type, the user agent and, once signed in, the bearer token; statuses map to errors in one
// place (callFull). The access token lives only in memory.
//
// A Client is used by one thread at a time. HTTPS verifies the server against the system's trust
// store; CORVANE_SYNC_CA may name a PEM file of further trusted certificates.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"

namespace cv::sync::client {

extern const base::Error ErrNotFound;      // "not found"
extern const base::Error ErrVaultChanged;  // "vault changed on the server"

/// Longest response body read; the rest is dropped.
inline constexpr size_t kMaxResponseBytes = 2'097'152;
/// The per-request timeout; the caller's deadline shortens it.
inline constexpr std::chrono::seconds kRequestTimeout{30};

/// What signup sends. The three key-material texts are JSON objects embedded as they are.
struct SignupRequest {
  std::string Email;
  crypto::Bytes AuthKey;
  std::string KDFParams;
  std::string WrappedByKEK;
  std::string WrappedByRecovery;
  crypto::Bytes VerifyKey;
  std::string Recipient;
};

/// The account as login and the account endpoint return it. JSON objects stay raw text until
/// the caller parses them.
struct Account {
  std::string AccessToken;
  std::string KDFParams;
  std::string WrappedByKEK;
  std::string WrappedByRecovery;
  crypto::Bytes VerifyKey;
  std::string Recipient;
  int64_t IdentityGen = 0;
  std::vector<std::string> Enrolments;
  std::map<std::string, uint64_t> Revoked;
  uint64_t LatestVersion = 0;
};

/// One version: its header (raw JSON) and blob.
struct Version {
  uint64_t Number = 0;
  std::string Header;
  crypto::Bytes Blob;
};

/// One row of the device list.
struct Device {
  std::string DeviceID;
  std::string Name;
  uint64_t RevokedAtVersion = 0;  ///< 0 while active
  base::Time EnrolledAt;
  base::Time LastSeen;  ///< zero when the server has none
};

struct RotateRequest {
  std::string WrappedByKEK;
  std::string WrappedByRecovery;
  crypto::Bytes VerifyKey;
  std::string Recipient;
  std::string Enrolment;  ///< JSON object
  std::string Header;     ///< JSON object
  crypto::Bytes Blob;
};

/// GetVault's three outcomes: a version (200), none yet (204), or the known one is still the
/// latest (304).
struct VaultAnswer {
  int Status = 0;
  std::optional<client::Version> Version;
};

class Client {
 public:
  /// `base` without a trailing "/" (the caller strips it).
  explicit Client(std::string base, std::chrono::milliseconds timeout = kRequestTimeout);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] const std::string& Base() const { return base_; }
  /// The access token; empty until signup, login or refresh succeeds.
  std::string Token;

  /// Each operation is bounded by `ctx` and by the request timeout, whichever ends first.
  [[nodiscard]] base::Result<std::string> Signup(const base::Context& ctx, const SignupRequest& r);
  /// The raw "kdf_params" object.
  [[nodiscard]] base::Result<std::string> LoginParams(const base::Context& ctx,
                                                      const std::string& email);
  [[nodiscard]] base::Result<Account> Login(const base::Context& ctx, const std::string& email,
                                            crypto::ByteView auth_key);
  /// Sends the token with the device's signature over it and `at` (whole seconds, UTC).
  [[nodiscard]] base::Status Refresh(const base::Context& ctx, const std::string& refresh_token,
                                     crypto::ByteView sig, base::Time at);
  [[nodiscard]] base::Result<Account> GetAccount(const base::Context& ctx);
  [[nodiscard]] base::Result<VaultAnswer> GetVault(const base::Context& ctx, uint64_t known);
  [[nodiscard]] base::Result<Version> GetVersion(const base::Context& ctx, uint64_t n);
  /// The number the server assigned. On 409 `*current` is the server's version from the ETag
  /// (0 when absent or unreadable) and the error Is ErrVaultChanged.
  [[nodiscard]] base::Result<uint64_t> PutVault(const base::Context& ctx, uint64_t if_match,
                                                crypto::ByteView blob, const std::string& header,
                                                uint64_t* current = nullptr);
  [[nodiscard]] base::Result<uint64_t> Rotate(const base::Context& ctx, uint64_t if_match,
                                              const RotateRequest& r);
  /// The refresh token issued for the enrolled device.
  [[nodiscard]] base::Result<std::string> Enrol(const base::Context& ctx,
                                                const std::string& enrolment_json);
  [[nodiscard]] base::Result<std::vector<Device>> Devices(const base::Context& ctx);
  [[nodiscard]] base::Status Revoke(const base::Context& ctx, const std::string& device_id);

  /// One request: body (JSON text, or empty for none), extra headers "Name: value"; the decoded
  /// body goes to `*out` when asked and non-empty, the ETag to `*etag`. Returns the status.
  struct Call {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    std::string* out = nullptr;
    std::string* etag = nullptr;
  };
  [[nodiscard]] base::Result<int> callFull(const base::Context& ctx, const Call& call);

 private:
  struct Handle;
  std::string base_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Handle> h_;
};

/// The server's message in an error body: a JSON "error" text when present and non-empty, else
/// the trimmed body, cut to 200 bytes and "…".
[[nodiscard]] std::string message(std::string_view body);

}  // namespace cv::sync::client
