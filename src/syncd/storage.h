#pragma once
// What cv-syncd keeps, behind one interface with two engines (SQLite, the embedded default, and
// PostgreSQL, which several server processes can share). The storage knows nothing about
// signatures: every operation that changes an account's chain runs in one transaction that
// reads the account's current state, hands it to the caller's check, and writes only when the
// check passes. So the check always sees what the write is based on, even with several
// processes on one database.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "crypto/bytes.h"

namespace cv::syncd {

/// The account's latest version is not the one the request named; Conflict carries it.
extern const base::Error ErrExists;     // "already exists"
extern const base::Error ErrNotFound;   // "not found"

/// The schema version this build creates and migrates to.
inline constexpr int kSchemaVersion = 1;

struct AccountRow {
  int64_t id = 0;
  std::string email;
  crypto::Bytes auth_key_hash;  ///< SHA-256 of the auth key
  std::string kdf_params;       ///< JSON as sent
  std::string wrapped_by_kek;   ///< JSON as sent
  std::string wrapped_by_recovery;
  crypto::Bytes verify_key;  ///< 32 bytes
  std::string recipient;
  int64_t identity_gen = 1;
  uint64_t latest_version = 0;
};

/// One enrolment as the device sent it, with the fields the server reads out of it.
struct EnrolmentRow {
  std::string device_id;
  std::string name;
  crypto::Bytes public_key;
  std::string enrolled_at;  ///< RFC 3339
  std::string json;         ///< the enrolment object as received
};

struct DeviceRow {
  std::string device_id;
  std::string name;
  std::string enrolled_at;
  uint64_t revoked_at = 0;  ///< 0 while active
  std::string last_seen;    ///< RFC 3339, empty when never seen
};

struct VersionRow {
  uint64_t version = 0;
  std::string header;  ///< JSON as pushed
  crypto::Bytes blob;
  crypto::Bytes hash;  ///< the header hash, which the next version names as its predecessor
};

/// Everything a chain check needs, read inside the writing transaction.
struct AccountState {
  AccountRow account;
  std::vector<EnrolmentRow> enrolments;  ///< in the order received
  std::map<std::string, uint64_t> revoked;
  crypto::Bytes latest_hash;  ///< empty when there is no version yet
};

enum class TokenKind { kAccess = 1, kRefresh = 2 };

struct TokenRow {
  int64_t account_id = 0;
  TokenKind kind = TokenKind::kAccess;
  std::string device_id;   ///< empty for a token not tied to a device (signup, login)
  int64_t expires_at = 0;  ///< Unix seconds; 0 = never
};

/// New identity material of a rotation.
struct Rotation {
  std::string wrapped_by_kek;
  std::string wrapped_by_recovery;
  crypto::Bytes verify_key;
  std::string recipient;
  EnrolmentRow enrolment;
};

/// The outcome of a conditional write: ok with the version written, or not ok with the
/// account's latest version (the If-Match precondition failed).
struct Written {
  bool ok = false;
  uint64_t version = 0;
};

/// Run inside a transaction on the state it is about to change; an error aborts the write.
using StateCheck = std::function<base::Status(const AccountState&)>;

/// Thread-safe: one Storage serves every request thread of a process.
class Storage {
 public:
  virtual ~Storage() = default;

  /// A random secret created with the schema and shared by every process on the database.
  [[nodiscard]] virtual base::Result<crypto::Bytes> ServerSecret() = 0;

  /// The new account's id; ErrExists when the e-mail is taken.
  [[nodiscard]] virtual base::Result<int64_t> CreateAccount(const AccountRow& account) = 0;
  /// The account with this e-mail, or nothing.
  [[nodiscard]] virtual base::Result<std::optional<AccountRow>> FindAccount(
      std::string_view email) = 0;
  [[nodiscard]] virtual base::Result<AccountState> LoadState(int64_t account_id) = 0;
  [[nodiscard]] virtual base::Result<std::vector<DeviceRow>> ListDevices(int64_t account_id) = 0;

  /// Stores a token by the hash of its value. A token tied to a device is stored only while the
  /// device is not revoked, ordered against Revoke (so a revocation never misses it);
  /// ErrNotFound when the device is revoked.
  [[nodiscard]] virtual base::Status PutToken(crypto::ByteView hash, const TokenRow& token) = 0;
  [[nodiscard]] virtual base::Result<std::optional<TokenRow>> FindToken(crypto::ByteView hash) = 0;

  /// Inserts `version` as latest + 1 when the latest is `if_match` and `check` passes: one
  /// transaction. A latest other than `if_match` is a Written with ok false and that latest.
  [[nodiscard]] virtual base::Result<Written> Push(int64_t account_id, uint64_t if_match,
                                                   const StateCheck& check,
                                                   const VersionRow& version) = 0;
  /// Push plus the new identity material, identity_gen + 1 and the enrolment, in one
  /// transaction.
  [[nodiscard]] virtual base::Result<Written> Rotate(int64_t account_id, uint64_t if_match,
                                            const StateCheck& check, const Rotation& rotation,
                                            const VersionRow& version) = 0;
  /// Adds the enrolment, stores the refresh token and ties the access token `bind` (a hash,
  /// may be empty) to the device, when `check` passes.
  [[nodiscard]] virtual base::Status Enrol(int64_t account_id, const StateCheck& check,
                                           const EnrolmentRow& enrolment,
                                           crypto::ByteView refresh_hash, const TokenRow& refresh,
                                           crypto::ByteView bind) = 0;
  /// Marks the device revoked from latest + 1 on (an earlier revocation stands) and deletes
  /// every token of the device; the revocation point. ErrNotFound for a device never enrolled.
  [[nodiscard]] virtual base::Result<uint64_t> Revoke(int64_t account_id,
                                                      std::string_view device_id) = 0;
  [[nodiscard]] virtual base::Status TouchDevice(int64_t account_id, std::string_view device_id,
                                                 std::string_view now) = 0;

  /// The latest version, or nothing when there is none.
  [[nodiscard]] virtual base::Result<std::optional<VersionRow>> Latest(int64_t account_id) = 0;
  /// Version `n`, or ErrNotFound.
  [[nodiscard]] virtual base::Result<VersionRow> Version(int64_t account_id, uint64_t n) = 0;
  /// The latest version number only (cheap: for conditional reads).
  [[nodiscard]] virtual base::Result<uint64_t> LatestNumber(int64_t account_id) = 0;

  /// Drops tokens that expired before `now` (Unix seconds).
  [[nodiscard]] virtual base::Status DeleteExpiredTokens(int64_t now) = 0;
};

/// Opens "sqlite:PATH" or "postgresql://..." (also "postgres://"), creating or migrating the
/// schema.
[[nodiscard]] base::Result<std::unique_ptr<Storage>> OpenStorage(std::string_view url);

}  // namespace cv::syncd
