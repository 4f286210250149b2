// The PostgreSQL engine: several cv-syncd processes share one database. A rotation, an enrolment
// and a revocation first lock the account's row, which orders them against each other across
// every process. A push does not lock: it reads in one REPEATABLE READ snapshot, and the primary
// key (account, version) and the row's update refuse it if that snapshot went stale before it
// committed (see write). Either way the If-Match check and the insert of N+1 happen in one
// transaction, and the state the caller's check sees is the state the write is based on. Plain
// reads of several tables run in one REPEATABLE READ snapshot. Each process keeps a small bounded
// pool of connections; a request waits (bounded) for a free one rather than opening more.
//
// Every statement is prepared once per connection, and the statements that do not depend on each
// other's answers go out together in libpq's pipeline mode: a push is the token lookup, then
// BEGIN and the read of the state in one round trip, then, after the caller's check, the insert,
// the update and COMMIT in another; three round trips where there were nine, each a context
// switch on both sides.
//
// All SQL is constant text; every value travels as a parameter (text for numbers and strings,
// binary for bytes). Error messages carry only PostgreSQL's primary message and SQLSTATE, never
// its DETAIL, which can quote the row (an e-mail) that failed.

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "syncd/storage.h"

namespace cv::syncd {

base::Result<std::unique_ptr<Storage>> OpenPostgres(const std::string& conninfo);

namespace {

using base::Errorf;
using base::Result;
using base::Status;

// Connections per process. A push holds one only for its two round trips, but commits wait on
// the WAL flush, and more of them in flight share each flush. Measured by bench/syncd.sh (50
// accounts pushing; alternating runs): one server 286 and 281 pushes/s with 8, 390 and 325 with
// 32; two servers 350 and 346 with 8 each, 440 and 293 with 32. Two processes at 32 stay well
// inside PostgreSQL's default of 100 connections.
constexpr size_t kPoolSize = 32;
// Longer than any transaction should take; a request that cannot get a connection by then
// fails rather than piling up behind a stuck database.
constexpr std::chrono::seconds kAcquireWait{30};
// Held by the process that creates or migrates the schema, so nodes starting together do it once.
constexpr int64_t kMigrationLock = 7201700;

// A value PostgreSQL cannot hold as text (a NUL byte, invalid UTF-8).
const base::Error ErrUnstorable("text cannot be stored");
// A REPEATABLE READ transaction tried to update a row changed since its snapshot.
const base::Error ErrStale("could not serialize access");
// Tries of a push whose snapshot went stale while the version it names is still the latest.
constexpr int kPushTries = 3;

// Schema steps: kMigrations[i] takes the database from version i to i + 1.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE accounts(
  id BIGSERIAL PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  auth_key_hash BYTEA NOT NULL,
  kdf_params TEXT NOT NULL,
  wrapped_by_kek TEXT NOT NULL,
  wrapped_by_recovery TEXT NOT NULL,
  verify_key BYTEA NOT NULL,
  recipient TEXT NOT NULL,
  identity_gen BIGINT NOT NULL,
  latest_version BIGINT NOT NULL);
CREATE TABLE enrolments(
  seq BIGSERIAL PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL,
  name TEXT NOT NULL,
  public_key BYTEA NOT NULL,
  enrolled_at TEXT NOT NULL,
  json TEXT NOT NULL);
CREATE INDEX enrolments_account ON enrolments(account_id, seq);
CREATE TABLE devices(
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL,
  revoked_at BIGINT NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(account_id, device_id));
CREATE TABLE versions(
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  version BIGINT NOT NULL,
  header TEXT NOT NULL,
  blob BYTEA NOT NULL,
  hash BYTEA NOT NULL,
  PRIMARY KEY(account_id, version));
CREATE TABLE tokens(
  hash BYTEA PRIMARY KEY,
  account_id BIGINT NOT NULL REFERENCES accounts(id),
  kind INTEGER NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  expires_at BIGINT NOT NULL);
CREATE INDEX tokens_device ON tokens(account_id, device_id);
CREATE INDEX tokens_expiry ON tokens(expires_at);
)sql",
};

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

int64_t toInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// A query's rows, read as text; bytea columns unescaped.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  [[nodiscard]] PGresult* get() const { return r_.get(); }
  [[nodiscard]] int size() const { return PQntuples(r_.get()); }
  [[nodiscard]] std::string Text(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col))};
  }
  [[nodiscard]] int64_t Int(int row, int col) const { return toInt(Text(row, col)); }
  [[nodiscard]] crypto::Bytes Blob(int row, int col) const {
    size_t n = 0;
    unsigned char* p =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, col)), &n);
    if (p == nullptr) return {};
    crypto::Bytes out(p, p + n);
    PQfreemem(p);
    return out;
  }

 private:
  ResultPtr r_;
};

// Positional parameters $1, $2, ...: text for numbers and strings (owned here), binary for bytes
// (sent straight from the caller's buffer, which outlives the statement: a pushed blob is not
// copied again). Every value has a non-null pointer, even an empty one (null would mean SQL NULL).
class Params {
 public:
  Params& Add(int64_t v) { return text(std::to_string(v)); }
  Params& Add(std::string_view v) {
    // A text parameter is read up to its first NUL, which would silently cut the value.
    if (v.find('\0') != std::string_view::npos) unstorable_ = true;
    return text(std::string(v));
  }
  Params& Add(const char* v) { return Add(std::string_view(v)); }
  Params& Add(const std::string& v) { return Add(std::string_view(v)); }
  Params& Add(crypto::ByteView v) {
    values_.push_back({{}, v, 1});
    return *this;
  }

  [[nodiscard]] bool unstorable() const { return unstorable_; }
  [[nodiscard]] int size() const { return static_cast<int>(values_.size()); }
  [[nodiscard]] std::vector<const char*> Values() const {
    std::vector<const char*> out;
    for (const auto& v : values_) {
      out.push_back(v.format == 0 || v.bytes.empty()
                        ? v.text.c_str()
                        : reinterpret_cast<const char*>(v.bytes.data()));
    }
    return out;
  }
  [[nodiscard]] std::vector<int> Lengths() const {
    std::vector<int> out;
    for (const auto& v : values_) {
      out.push_back(static_cast<int>(v.format == 0 ? v.text.size() : v.bytes.size()));
    }
    return out;
  }
  [[nodiscard]] std::vector<int> Formats() const {
    std::vector<int> out;
    for (const auto& v : values_) out.push_back(v.format);
    return out;
  }

 private:
  struct Value {
    std::string text;
    crypto::ByteView bytes;
    int format = 0;
  };
  Params& text(std::string v) {
    values_.push_back({std::move(v), {}, 0});
    return *this;
  }
  std::vector<Value> values_;
  bool unstorable_ = false;
};

base::Error resultError(const PGresult* r, PGconn* c) {
  if (r == nullptr) return Errorf("postgresql: {}", PQerrorMessage(c));
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string_view code = state != nullptr ? state : "";
  if (code == "23505") return ErrExists;
  if (code == "22021") return ErrUnstorable;
  if (code == "40001") return ErrStale;
  return Errorf("postgresql: {} ({})", primary != nullptr ? primary : "unknown error", code);
}

bool succeeded(const PGresult* r) {
  auto st = PQresultStatus(r);
  return r != nullptr && (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK);
}

// A pooled connection and the statements prepared on it, found by their text: PostgreSQL parses
// and plans each statement once per connection instead of at every call.
class Session {
 public:
  explicit Session(Conn c) : conn_(std::move(c)) {}
  [[nodiscard]] PGconn* get() const { return conn_.get(); }

  // The name `sql` is prepared under on this connection; prepares it on first use.
  Result<const char*> Prepared(const char* sql, int nparams) {
    auto it = names_.find(sql);
    if (it != names_.end()) return it->second.c_str();
    std::string name = "cv" + std::to_string(names_.size() + 1);
    ResultPtr r(PQprepare(get(), name.c_str(), sql, nparams, nullptr));
    if (!succeeded(r.get())) return resultError(r.get(), get());
    return names_.emplace(sql, std::move(name)).first->second.c_str();
  }

 private:
  Conn conn_;
  std::unordered_map<std::string, std::string> names_;  // SQL text -> statement name
};

// One statement with parameters.
Result<Rows> exec(Session& s, const char* sql, const Params& p = {}) {
  if (p.unstorable()) return ErrUnstorable;
  const char* name = CV_TRY(s.Prepared(sql, p.size()));
  auto values = p.Values();
  auto lengths = p.Lengths();
  auto formats = p.Formats();
  Rows rows(
      PQexecPrepared(s.get(), name, p.size(), values.data(), lengths.data(), formats.data(), 0));
  if (!succeeded(rows.get())) return resultError(rows.get(), s.get());
  return rows;
}

struct Stmt {
  const char* sql;
  Params params;
};

// Runs the statements in one round trip (libpq's pipeline mode) and returns the rows of each,
// or the first failure; once one fails, the rest of the batch does not run. A transaction the
// batch opens stays open (or failed) for the caller to end. A batch cut short by a broken
// connection leaves the connection in pipeline mode, which keeps it out of the pool.
Result<std::vector<Rows>> batch(Session& s, const std::vector<Stmt>& stmts) {
  std::vector<const char*> names;
  for (const auto& st : stmts) {
    if (st.params.unstorable()) return ErrUnstorable;
    names.push_back(CV_TRY(s.Prepared(st.sql, st.params.size())));
  }
  PGconn* c = s.get();
  auto broken = [c] { return Errorf("postgresql: {}", PQerrorMessage(c)); };
  if (PQenterPipelineMode(c) != 1) return broken();
  for (size_t i = 0; i < stmts.size(); ++i) {
    const Params& p = stmts[i].params;
    auto values = p.Values();
    auto lengths = p.Lengths();
    auto formats = p.Formats();
    if (PQsendQueryPrepared(c, names[i], p.size(), values.data(), lengths.data(), formats.data(),
                            0) != 1) {
      return broken();
    }
  }
  if (PQpipelineSync(c) != 1) return broken();
  std::vector<Rows> out;
  std::optional<base::Error> failed;
  for (size_t i = 0; i < stmts.size(); ++i) {
    Rows rows(PQgetResult(c));
    if (rows.get() == nullptr) return broken();
    if (!failed && !succeeded(rows.get())) failed = resultError(rows.get(), c);
    // Each statement's results end with a null.
    while (PGresult* more = PQgetResult(c)) PQclear(more);
    out.push_back(std::move(rows));
  }
  ResultPtr sync(PQgetResult(c));
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(c) != 1) {
    return broken();
  }
  if (failed) return *failed;
  return out;
}

// Several statements without parameters (the schema steps); PQexecParams takes only one.
Status execScript(Session& s, const char* sql) {
  ResultPtr r(PQexec(s.get(), sql));
  if (!succeeded(r.get())) return resultError(r.get(), s.get());
  return base::Ok();
}

// Ends with ROLLBACK whatever transaction is still open on the connection when it goes out of
// scope: after an error, a failed check, or a batch cut short before its COMMIT.
class Tx {
 public:
  explicit Tx(Session& s) : s_(s) {}
  ~Tx() {
    PGconn* c = s_.get();
    auto st = PQtransactionStatus(c);
    if (PQpipelineStatus(c) == PQ_PIPELINE_OFF &&
        (st == PQTRANS_INTRANS || st == PQTRANS_INERROR)) {
      (void)exec(s_, "ROLLBACK");
    }
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Status Begin(const char* sql = "BEGIN") {
    CV_TRY(exec(s_, sql));
    return base::Ok();
  }
  Status Commit() {
    CV_TRY(exec(s_, "COMMIT"));
    return base::Ok();
  }

 private:
  Session& s_;
};

AccountRow readAccount(const Rows& r) {
  AccountRow a;
  a.id = r.Int(0, 0);
  a.email = r.Text(0, 1);
  a.auth_key_hash = r.Blob(0, 2);
  a.kdf_params = r.Text(0, 3);
  a.wrapped_by_kek = r.Text(0, 4);
  a.wrapped_by_recovery = r.Text(0, 5);
  a.verify_key = r.Blob(0, 6);
  a.recipient = r.Text(0, 7);
  a.identity_gen = r.Int(0, 8);
  a.latest_version = static_cast<uint64_t>(r.Int(0, 9));
  return a;
}

// Appends the four reads of an account's state (readState takes their rows); `lock` takes the
// account row's write lock first, which every chain-changing write of every process takes too.
// Under that lock, in READ COMMITTED, each later read sees what the previous holder committed;
// without it the caller runs them in one REPEATABLE READ snapshot.
void stateReads(std::vector<Stmt>& out, int64_t id, bool lock) {
  out.push_back({lock ? "SELECT id, email, auth_key_hash, kdf_params, wrapped_by_kek, "
                        "wrapped_by_recovery, verify_key, recipient, identity_gen, "
                        "latest_version FROM accounts WHERE id = $1 FOR UPDATE"
                      : "SELECT id, email, auth_key_hash, kdf_params, wrapped_by_kek, "
                        "wrapped_by_recovery, verify_key, recipient, identity_gen, "
                        "latest_version FROM accounts WHERE id = $1",
                 Params().Add(id)});
  out.push_back(
      {"SELECT device_id, name, public_key, enrolled_at, json FROM enrolments "
       "WHERE account_id = $1 ORDER BY seq",
       Params().Add(id)});
  out.push_back(
      {"SELECT device_id, revoked_at FROM devices WHERE account_id = $1 AND "
       "revoked_at > 0",
       Params().Add(id)});
  out.push_back(
      {"SELECT hash FROM versions WHERE account_id = $1 AND version = "
       "(SELECT latest_version FROM accounts WHERE id = $1)",
       Params().Add(id)});
}

// The state from the rows of stateReads, starting at rows[at].
Result<AccountState> readState(const std::vector<Rows>& rows, size_t at) {
  AccountState s;
  const Rows& a = rows[at];
  if (a.size() == 0) return ErrNotFound;
  s.account = readAccount(a);
  const Rows& e = rows[at + 1];
  for (int i = 0; i < e.size(); ++i) {
    s.enrolments.push_back({e.Text(i, 0), e.Text(i, 1), e.Blob(i, 2), e.Text(i, 3), e.Text(i, 4)});
  }
  const Rows& d = rows[at + 2];
  for (int i = 0; i < d.size(); ++i) s.revoked[d.Text(i, 0)] = static_cast<uint64_t>(d.Int(i, 1));
  if (s.account.latest_version > 0) {
    const Rows& h = rows[at + 3];
    if (h.size() != 1) return Errorf("postgresql: the latest version is missing");
    s.latest_hash = h.Blob(0, 0);
  }
  return s;
}

// BEGIN and the locked read of the state, in one round trip; the transaction stays open.
Result<AccountState> lockState(Session& s, int64_t id) {
  std::vector<Stmt> reads{{"BEGIN", {}}};
  stateReads(reads, id, true);
  auto rows = CV_TRY(batch(s, reads));
  return readState(rows, 1);
}

void enrolmentWrites(std::vector<Stmt>& out, int64_t id, const EnrolmentRow& e) {
  out.push_back(
      {"INSERT INTO enrolments(account_id, device_id, name, public_key, enrolled_at, json) "
       "VALUES($1, $2, $3, $4, $5, $6)",
       Params()
           .Add(id)
           .Add(e.device_id)
           .Add(e.name)
           .Add(crypto::ByteView(e.public_key))
           .Add(e.enrolled_at)
           .Add(e.json)});
  out.push_back({"INSERT INTO devices(account_id, device_id) VALUES($1, $2) ON CONFLICT DO NOTHING",
                 Params().Add(id).Add(e.device_id)});
}

Stmt tokenWrite(crypto::ByteView hash, const TokenRow& t) {
  return {
      "INSERT INTO tokens(hash, account_id, kind, device_id, expires_at) "
      "VALUES($1, $2, $3, $4, $5)",
      Params()
          .Add(hash)
          .Add(t.account_id)
          .Add(static_cast<int64_t>(t.kind))
          .Add(t.device_id)
          .Add(t.expires_at)};
}

Status insertToken(Session& s, crypto::ByteView hash, const TokenRow& t) {
  Stmt st = tokenWrite(hash, t);
  CV_TRY(exec(s, st.sql, st.params));
  return base::Ok();
}

VersionRow readVersion(const Rows& r) {
  return VersionRow{static_cast<uint64_t>(r.Int(0, 0)), r.Text(0, 1), r.Blob(0, 2), r.Blob(0, 3)};
}

class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  Status Open() {
    return with([&](Session& s) -> Status {
      Tx tx(s);
      CV_TRY(tx.Begin());
      CV_TRY(exec(s, "SELECT pg_advisory_xact_lock($1)", Params().Add(kMigrationLock)));
      CV_TRY(
          exec(s, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BYTEA NOT NULL)"));
      auto v = CV_TRY(exec(s, "SELECT value FROM meta WHERE key = 'schema_version'"));
      int64_t have = v.size() == 1 ? toInt(crypto::AsString(v.Blob(0, 0))) : 0;
      if (have > kSchemaVersion) {
        return Errorf("database schema version {} is newer than this server's {}", have,
                      kSchemaVersion);
      }
      for (int64_t i = have; i < kSchemaVersion; ++i) CV_TRY(execScript(s, kMigrations[i]));
      if (have == 0) {
        auto secret = CV_TRY(crypto::RandomBytes(32));
        CV_TRY(exec(s, "INSERT INTO meta(key, value) VALUES('server_secret', $1)",
                    Params().Add(crypto::ByteView(secret))));
      }
      std::string ver = std::to_string(kSchemaVersion);
      CV_TRY(exec(s,
                  "INSERT INTO meta(key, value) VALUES('schema_version', $1) "
                  "ON CONFLICT(key) DO UPDATE SET value = EXCLUDED.value",
                  Params().Add(crypto::AsBytes(ver))));
      return tx.Commit();
    });
  }

  Result<crypto::Bytes> ServerSecret() override {
    return with([&](Session& s) -> Result<crypto::Bytes> {
      auto r = CV_TRY(exec(s, "SELECT value FROM meta WHERE key = 'server_secret'"));
      if (r.size() != 1) return Errorf("postgresql: the server secret is missing");
      return r.Blob(0, 0);
    });
  }

  Result<int64_t> CreateAccount(const AccountRow& a) override {
    return with([&](Session& s) -> Result<int64_t> {
      auto r = CV_TRY(exec(s,
                           "INSERT INTO accounts(email, auth_key_hash, kdf_params, "
                           "wrapped_by_kek, wrapped_by_recovery, verify_key, recipient, "
                           "identity_gen, latest_version) VALUES($1, $2, $3, $4, $5, $6, $7, 1, 0) "
                           "RETURNING id",
                           Params()
                               .Add(a.email)
                               .Add(crypto::ByteView(a.auth_key_hash))
                               .Add(a.kdf_params)
                               .Add(a.wrapped_by_kek)
                               .Add(a.wrapped_by_recovery)
                               .Add(crypto::ByteView(a.verify_key))
                               .Add(a.recipient)));
      return r.Int(0, 0);
    });
  }

  Result<std::optional<AccountRow>> FindAccount(std::string_view email) override {
    return with([&](Session& s) -> Result<std::optional<AccountRow>> {
      auto r = CV_TRY(exec(s,
                           "SELECT id, email, auth_key_hash, kdf_params, wrapped_by_kek, "
                           "wrapped_by_recovery, verify_key, recipient, identity_gen, "
                           "latest_version FROM accounts WHERE email = $1",
                           Params().Add(email)));
      if (r.size() == 0) return std::optional<AccountRow>();
      return std::optional<AccountRow>(readAccount(r));
    });
  }

  Result<AccountState> LoadState(int64_t id) override {
    return with([&](Session& s) -> Result<AccountState> {
      // One snapshot, so the enrolments and revocations belong to the same moment.
      Tx tx(s);
      std::vector<Stmt> stmts{{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}}};
      stateReads(stmts, id, false);
      stmts.push_back({"COMMIT", {}});
      auto rows = CV_TRY(batch(s, stmts));
      return readState(rows, 1);
    });
  }

  Result<std::vector<DeviceRow>> ListDevices(int64_t id) override {
    return with([&](Session& s) -> Result<std::vector<DeviceRow>> {
      // The newest enrolment of each device names it.
      auto r = CV_TRY(exec(s,
                           "SELECT d.device_id, e.name, e.enrolled_at, d.revoked_at, d.last_seen "
                           "FROM devices d JOIN enrolments e ON e.seq = (SELECT MAX(seq) FROM "
                           "enrolments WHERE account_id = d.account_id AND device_id = "
                           "d.device_id) WHERE d.account_id = $1 ORDER BY e.seq",
                           Params().Add(id)));
      std::vector<DeviceRow> out;
      for (int i = 0; i < r.size(); ++i) {
        out.push_back({r.Text(i, 0), r.Text(i, 1), r.Text(i, 2), static_cast<uint64_t>(r.Int(i, 3)),
                       r.Text(i, 4)});
      }
      return out;
    });
  }

  Status PutToken(crypto::ByteView hash, const TokenRow& t) override {
    return with([&](Session& s) -> Status {
      if (t.device_id.empty()) return insertToken(s, hash, t);
      Tx tx(s);
      CV_TRY(tx.Begin());
      // Revoke holds the account row's write lock from its update to its commit, so the token
      // either exists when Revoke deletes the device's tokens, or this sees the revocation.
      CV_TRY(exec(s, "SELECT 1 FROM accounts WHERE id = $1 FOR SHARE", Params().Add(t.account_id)));
      auto r = CV_TRY(exec(s,
                           "SELECT revoked_at FROM devices WHERE account_id = $1 AND "
                           "device_id = $2",
                           Params().Add(t.account_id).Add(t.device_id)));
      if (r.size() == 1 && r.Int(0, 0) != 0) return ErrNotFound;
      CV_TRY(insertToken(s, hash, t));
      return tx.Commit();
    });
  }

  Result<std::optional<TokenRow>> FindToken(crypto::ByteView hash) override {
    return with([&](Session& s) -> Result<std::optional<TokenRow>> {
      auto r = CV_TRY(exec(s,
                           "SELECT account_id, kind, device_id, expires_at FROM tokens "
                           "WHERE hash = $1",
                           Params().Add(hash)));
      if (r.size() == 0) return std::optional<TokenRow>();
      return std::optional<TokenRow>(
          TokenRow{r.Int(0, 0), static_cast<TokenKind>(r.Int(0, 1)), r.Text(0, 2), r.Int(0, 3)});
    });
  }

  Result<Written> Push(int64_t id, uint64_t if_match, const StateCheck& check,
                       const VersionRow& v) override {
    return with([&](Session& s) { return write(s, id, if_match, check, nullptr, v); });
  }

  Result<Written> Rotate(int64_t id, uint64_t if_match, const StateCheck& check,
                         const Rotation& rot, const VersionRow& v) override {
    return with([&](Session& s) { return write(s, id, if_match, check, &rot, v); });
  }

  Status Enrol(int64_t id, const StateCheck& check, const EnrolmentRow& e,
               crypto::ByteView refresh_hash, const TokenRow& refresh,
               crypto::ByteView bind) override {
    return with([&](Session& s) -> Status {
      Tx tx(s);
      auto state = CV_TRY(lockState(s, id));
      CV_TRY(check(state));
      std::vector<Stmt> writes;
      enrolmentWrites(writes, id, e);
      // A device that signs in again gets a new refresh token; the old one has no further use.
      writes.push_back(
          {"DELETE FROM tokens WHERE account_id = $1 AND device_id = $2 AND kind = $3",
           Params().Add(id).Add(e.device_id).Add(static_cast<int64_t>(TokenKind::kRefresh))});
      writes.push_back(tokenWrite(refresh_hash, refresh));
      if (!bind.empty()) {
        writes.push_back({"UPDATE tokens SET device_id = $1 WHERE hash = $2 AND device_id = ''",
                          Params().Add(e.device_id).Add(bind)});
      }
      writes.push_back({"COMMIT", {}});
      CV_TRY(batch(s, writes));
      return base::Ok();
    });
  }

  Result<uint64_t> Revoke(int64_t id, std::string_view device_id) override {
    auto at = with([&](Session& s) -> Result<uint64_t> {
      Tx tx(s);
      CV_TRY(tx.Begin());
      // Rewriting the account row, not only locking it, orders the revocation point against
      // concurrent pushes: a push whose snapshot predates the revocation fails to update the
      // row after it (see write), and one that updated it first is before the revocation.
      auto acct = CV_TRY(exec(s,
                              "UPDATE accounts SET latest_version = latest_version WHERE id = $1 "
                              "RETURNING latest_version",
                              Params().Add(id)));
      if (acct.size() == 0) return ErrNotFound;
      CV_TRY(exec(s,
                  "UPDATE devices SET revoked_at = $1 WHERE account_id = $2 AND device_id = $3 "
                  "AND revoked_at = 0",
                  Params().Add(acct.Int(0, 0) + 1).Add(id).Add(device_id)));
      auto r = CV_TRY(exec(s,
                           "SELECT revoked_at FROM devices WHERE account_id = $1 AND "
                           "device_id = $2",
                           Params().Add(id).Add(device_id)));
      if (r.size() == 0) return ErrNotFound;
      CV_TRY(exec(s, "DELETE FROM tokens WHERE account_id = $1 AND device_id = $2",
                  Params().Add(id).Add(device_id)));
      CV_TRY(tx.Commit());
      return static_cast<uint64_t>(r.Int(0, 0));
    });
    // An id PostgreSQL cannot even hold as text was never enrolled.
    if (!at.ok() && base::Is(at.error(), ErrUnstorable)) return ErrNotFound;
    return at;
  }

  Status TouchDevice(int64_t id, std::string_view device_id, std::string_view now) override {
    return with([&](Session& s) -> Status {
      CV_TRY(exec(s, "UPDATE devices SET last_seen = $1 WHERE account_id = $2 AND device_id = $3",
                  Params().Add(now).Add(id).Add(device_id)));
      return base::Ok();
    });
  }

  Result<std::optional<VersionRow>> Latest(int64_t id) override {
    return with([&](Session& s) -> Result<std::optional<VersionRow>> {
      auto r = CV_TRY(exec(s,
                           "SELECT v.version, v.header, v.blob, v.hash FROM versions v JOIN "
                           "accounts a ON a.id = v.account_id AND a.latest_version = v.version "
                           "WHERE a.id = $1",
                           Params().Add(id)));
      if (r.size() == 0) return std::optional<VersionRow>();
      return std::optional<VersionRow>(readVersion(r));
    });
  }

  Result<VersionRow> Version(int64_t id, uint64_t n) override {
    if (n > static_cast<uint64_t>(INT64_MAX)) return ErrNotFound;
    return with([&](Session& s) -> Result<VersionRow> {
      auto r = CV_TRY(exec(s,
                           "SELECT version, header, blob, hash FROM versions WHERE "
                           "account_id = $1 AND version = $2",
                           Params().Add(id).Add(static_cast<int64_t>(n))));
      if (r.size() == 0) return ErrNotFound;
      return readVersion(r);
    });
  }

  Result<uint64_t> LatestNumber(int64_t id) override {
    return with([&](Session& s) -> Result<uint64_t> {
      auto r =
          CV_TRY(exec(s, "SELECT latest_version FROM accounts WHERE id = $1", Params().Add(id)));
      if (r.size() == 0) return ErrNotFound;
      return static_cast<uint64_t>(r.Int(0, 0));
    });
  }

  Status DeleteExpiredTokens(int64_t now) override {
    return with([&](Session& s) -> Status {
      CV_TRY(exec(s, "DELETE FROM tokens WHERE expires_at > 0 AND expires_at < $1",
                  Params().Add(now)));
      return base::Ok();
    });
  }

 private:
  // A push reads the state without locking the account row, in one REPEATABLE READ snapshot,
  // and is refused by the database if that snapshot went stale before it commits: version N+1
  // exists already (the primary key refuses the insert), or the account row changed (the update
  // fails to serialise; every push and rotation updates it, and so does a revocation for this
  // reason). The push is then answered from the latest version: 409 if it moved, otherwise the
  // whole transaction again. A rotation, rare, locks the row before reading, as an enrolment does.
  //
  // Row lock or constraint, measured by bench/syncd.sh (50 accounts pushing 64 KiB blobs with the
  // right If-Match; two alternating runs of each on one busy 2-core machine), pushes/s with one
  // and with two servers: SELECT ... FOR UPDATE first 349, 337 and 320, 287; this 380, 397 and
  // 362, 327. The lock costs a WAL record and a write of the account's tuple before the update
  // that writes it again.
  Result<Written> write(Session& s, int64_t id, uint64_t if_match, const StateCheck& check,
                        const Rotation* rot, const VersionRow& v) {
    if (rot != nullptr) return writeOnce(s, id, if_match, check, rot, v);
    for (int i = 0; i < kPushTries; ++i) {
      auto w = writeOnce(s, id, if_match, check, nullptr, v);
      if (w.ok() || !(base::Is(w.error(), ErrExists) || base::Is(w.error(), ErrStale))) return w;
      auto r =
          CV_TRY(exec(s, "SELECT latest_version FROM accounts WHERE id = $1", Params().Add(id)));
      if (r.size() == 0) return ErrNotFound;
      auto latest = static_cast<uint64_t>(r.Int(0, 0));
      if (latest != if_match) return Written{false, latest};
    }
    return Errorf("postgresql: the push kept meeting concurrent changes");
  }

  Result<Written> writeOnce(Session& s, int64_t id, uint64_t if_match, const StateCheck& check,
                            const Rotation* rot, const VersionRow& v) {
    Tx tx(s);
    AccountState state;
    if (rot != nullptr) {
      state = CV_TRY(lockState(s, id));
    } else {
      std::vector<Stmt> reads{{"BEGIN ISOLATION LEVEL REPEATABLE READ", {}}};
      stateReads(reads, id, false);
      auto rows = CV_TRY(batch(s, reads));
      state = CV_TRY(readState(rows, 1));
    }
    uint64_t latest = state.account.latest_version;
    if (latest != if_match) return Written{false, latest};
    CV_TRY(check(state));
    auto next = static_cast<int64_t>(latest + 1);
    std::vector<Stmt> writes;
    writes.push_back(
        {"INSERT INTO versions(account_id, version, header, blob, hash) "
         "VALUES($1, $2, $3, $4, $5)",
         Params()
             .Add(id)
             .Add(next)
             .Add(v.header)
             .Add(crypto::ByteView(v.blob))
             .Add(crypto::ByteView(v.hash))});
    if (rot != nullptr) {
      writes.push_back(
          {"UPDATE accounts SET latest_version = $1, wrapped_by_kek = $2, "
           "wrapped_by_recovery = $3, verify_key = $4, recipient = $5, "
           "identity_gen = identity_gen + 1 WHERE id = $6",
           Params()
               .Add(next)
               .Add(rot->wrapped_by_kek)
               .Add(rot->wrapped_by_recovery)
               .Add(crypto::ByteView(rot->verify_key))
               .Add(rot->recipient)
               .Add(id)});
      enrolmentWrites(writes, id, rot->enrolment);
    } else {
      writes.push_back(
          {"UPDATE accounts SET latest_version = $1 WHERE id = $2", Params().Add(next).Add(id)});
    }
    writes.push_back({"COMMIT", {}});
    CV_TRY(batch(s, writes));
    return Written{true, static_cast<uint64_t>(next)};
  }

  // Runs `fn` on a pooled connection. The connection goes back to the pool only when it is
  // healthy, outside any transaction and out of pipeline mode, so no aborted transaction or
  // unread result reaches the next request.
  template <typename Fn>
  auto with(Fn&& fn) -> decltype(fn(std::declval<Session&>())) {
    auto s = acquire();
    if (!s.ok()) return s.error();
    auto out = fn(**s);
    PGconn* c = (*s)->get();
    bool reusable = PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE &&
                    PQpipelineStatus(c) == PQ_PIPELINE_OFF;
    release(std::move(s).value(), reusable);
    return out;
  }

  Result<std::unique_ptr<Session>> acquire() {
    {
      std::unique_lock lock(mu_);
      bool free = available_.wait_for(lock, kAcquireWait,
                                      [&] { return !idle_.empty() || open_ < kPoolSize; });
      if (!free) return Errorf("postgresql: no free connection after {} s", kAcquireWait.count());
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
      ++open_;
    }
    Conn c(PQconnectdb(conninfo_.c_str()));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
      std::string why = c ? PQerrorMessage(c.get()) : "out of memory";
      while (!why.empty() && why.back() == '\n') why.pop_back();
      release(std::make_unique<Session>(std::move(c)), false);
      return Errorf("postgresql: cannot connect: {}", why);
    }
    return std::make_unique<Session>(std::move(c));
  }

  void release(std::unique_ptr<Session> s, bool reusable) {
    {
      std::lock_guard lock(mu_);
      if (reusable) {
        idle_.push_back(std::move(s));
      } else {
        --open_;
      }
    }
    available_.notify_one();
    // A connection not kept closes here, outside the lock.
  }

  std::string conninfo_;
  std::mutex mu_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Session>> idle_;  // guarded by mu_
  size_t open_ = 0;  // guarded by mu_: idle plus in use, at most kPoolSize
};

}  // namespace

base::Result<std::unique_ptr<Storage>> OpenPostgres(const std::string& conninfo) {
  auto s = std::make_unique<PostgresStorage>(conninfo);
  CV_TRY(s->Open());
  return std::unique_ptr<Storage>(std::move(s));
}

}  // namespace cv::syncd
