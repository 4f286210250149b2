// The embedded engine: one SQLite file in WAL mode. Readers never block the writer; writes of one
// process go through one mutex (SQLite has a single writer anyway, and queuing on a mutex is
// fair where the busy handler's sleep-and-retry is not), and the busy timeout covers another
// process on the same file. Every version is written with synchronous=FULL, so an acknowledged
// push survives a crash of the process and of the machine.

#include "syncd/sqlite_storage.h"

#include <sqlite3.h>

#include <mutex>
#include <vector>

#include "crypto/random.h"

namespace cv::syncd {
namespace {

using base::Errorf;
using base::Result;
using base::Status;

// Upper limit on the wait for a lock another process holds: ten seconds, after which the call
// fails with SQLITE_BUSY and the operation returns an error.
constexpr int kBusyTimeoutMs = 10'000;
// Bounds the idle connections, not the open ones. With 50 operations at once and an empty pool, 50
// connections are opened; as they come back, 8 stay and the others are closed.
constexpr size_t kPoolSize = 8;

// Schema steps: kMigrations[i] takes the database from version i to i + 1.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  auth_key_hash BLOB NOT NULL,
  kdf_params TEXT NOT NULL,
  wrapped_by_kek TEXT NOT NULL,
  wrapped_by_recovery TEXT NOT NULL,
  verify_key BLOB NOT NULL,
  recipient TEXT NOT NULL,
  identity_gen INTEGER NOT NULL,
  latest_version INTEGER NOT NULL);
CREATE TABLE enrolments(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL,
  name TEXT NOT NULL,
  public_key BLOB NOT NULL,
  enrolled_at TEXT NOT NULL,
  json TEXT NOT NULL);
CREATE INDEX enrolments_account ON enrolments(account_id, seq);
CREATE TABLE devices(
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL,
  revoked_at INTEGER NOT NULL DEFAULT 0,
  last_seen TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(account_id, device_id));
CREATE TABLE versions(
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  version INTEGER NOT NULL,
  header TEXT NOT NULL,
  blob BLOB NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY(account_id, version));
CREATE TABLE tokens(
  hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  kind INTEGER NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  expires_at INTEGER NOT NULL);
CREATE INDEX tokens_device ON tokens(account_id, device_id);
CREATE INDEX tokens_expiry ON tokens(expires_at);
)sql",
};

// One connection and its prepared statements' lifetime; statements are prepared per use (cached
// by SQLite's own statement parser cost is small next to the fsync of a write).
class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  // sqlite3_close_v2 accepts a null handle, so a Conn may wrap the result of a failed open.
  ~Conn() { sqlite3_close_v2(db_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_;
};

// Reads the message of the connection's most recent call, so it has to run straight after the
// failure. In a return statement it does: the error is built before the destructors finalise
// statements or roll back, which could replace the message.
base::Error sqlError(sqlite3* db, std::string_view what) {
  return Errorf("sqlite {}: {}", what, sqlite3_errmsg(db));
}

// A prepared statement with positional binding; finalised on every path.
class Stmt {
 public:
  // A failed prepare doesn't throw; it leaves st_ null and the code in rc_. Callers either test
  // prepared() themselves or hand the statement to run(), which does. Binding before that test
  // does no harm, since SQLite answers a bind on a null statement with an error code.
  Stmt(sqlite3* db, std::string_view sql) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  [[nodiscard]] bool prepared() const { return rc_ == SQLITE_OK; }
  // Each Bind fills the next placeholder, so calls must follow the order of the ? marks in the
  // SQL. The increment comes first because SQLite numbers parameters from 1, while the columns
  // read by Int, Text and Blob count from 0.
  Stmt& Bind(int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Stmt& Bind(std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may be
    // gone by the time Step runs.
    sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Without this overload a string literal would convert equally well to string_view and to
  // std::string, and the call would be ambiguous.
  Stmt& Bind(const char* v) { return Bind(std::string_view(v)); }
  Stmt& Bind(const std::string& v) { return Bind(std::string_view(v)); }
  Stmt& Bind(crypto::ByteView v) {
    // A null data pointer would bind SQL NULL instead of an empty blob, and the BLOB NOT NULL
    // columns would refuse it; hence the detour through DataOrEmpty.
    sqlite3_bind_blob(st_, ++n_, crypto::DataOrEmpty(v), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }
  int64_t Int(int col) { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) {
    // The text is fetched before its length: sqlite3_column_bytes then reports the size of the
    // UTF-8 form just produced. Using that length keeps embedded NUL characters, and an SQL NULL
    // becomes an empty string.
    const auto* p = sqlite3_column_text(st_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }
  crypto::Bytes Blob(int col) {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become empty
    // Bytes.
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    return p == nullptr ? crypto::Bytes()
                        : crypto::Bytes(p, p + sqlite3_column_bytes(st_, col));
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
  int n_ = 0;
};

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before being freed. It can be null even
    // on failure, for instance when memory ran out.
    std::string text = msg != nullptr ? msg : "unknown error";
    sqlite3_free(msg);
    return Errorf("sqlite: {}", text);
  }
  return base::Ok();
}

// Runs a statement that returns no rows.
Status run(sqlite3* db, Stmt& st, std::string_view what) {
  // An UPDATE or DELETE that matches no row also ends in SQLITE_DONE and counts as success. A
  // caller that must know whether the row exists has to look for itself, as Revoke does.
  if (!st.prepared()) return sqlError(db, what);
  int rc = st.Step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqlError(db, what);
  return base::Ok();
}

// A write transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    // Statements declared after the Tx are finalised before this runs, and a mutex locked before
    // it is still held. The result of the rollback is ignored because a destructor has nobody to
    // report it to.
    if (open_) (void)exec(db_, "ROLLBACK");
  }
  Status Begin() {
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take it at the first write, so
    // another process could change the rows between the state read and the write based on it, and
    // the write would then fail.
    CV_TRY(exec(db_, "BEGIN IMMEDIATE"));
    // Set only after BEGIN succeeded, so a failed Begin leaves nothing to roll back. Commit clears
    // it the same way, after success, so a failed COMMIT still ends in a ROLLBACK.
    open_ = true;
    return base::Ok();
  }
  Status Commit() {
    CV_TRY(exec(db_, "COMMIT"));
    open_ = false;
    return base::Ok();
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Column numbers follow the order of kAccountColumns, so the two must change together:
// wrapped_by_kek is fifth in the list and therefore read as column 4. Expects a statement that has
// just returned SQLITE_ROW.
AccountRow readAccount(Stmt& st) {
  AccountRow a;
  a.id = st.Int(0);
  a.email = st.Text(1);
  a.auth_key_hash = st.Blob(2);
  a.kdf_params = st.Text(3);
  a.wrapped_by_kek = st.Text(4);
  a.wrapped_by_recovery = st.Text(5);
  a.verify_key = st.Blob(6);
  a.recipient = st.Text(7);
  a.identity_gen = st.Int(8);
  a.latest_version = static_cast<uint64_t>(st.Int(9));
  return a;
}

constexpr const char* kAccountColumns =
    "id, email, auth_key_hash, kdf_params, wrapped_by_kek, wrapped_by_recovery, verify_key, "
    "recipient, identity_gen, latest_version";

class SqliteStorage;

// A pooled connection on loan to one operation. Declared before the operation's statements, it
// outlives them: the connection goes back to the pool only after every statement on it has been
// finalised, so no other thread ever gets a connection that is still in use (a connection
// handed back early was finalised into by its old owner while its new one worked on it: a
// double free under 50 concurrent clients). Only a Keep()-marked connection goes back; one that
// saw an error is closed, so that no half-finished transaction reaches the next request.
class Lease {
 public:
  Lease(SqliteStorage* owner, std::unique_ptr<Conn> conn)
      : owner_(owner), conn_(std::move(conn)) {}
  // Defined below SqliteStorage, because it calls release() and needs the complete class.
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn* operator->() { return conn_.get(); }
  // Called once nothing on the connection can fail any more. A path that returns earlier, through
  // CV_TRY or an explicit error, leaves keep_ false and the connection is closed.
  void Keep() { keep_ = true; }

 private:
  SqliteStorage* owner_;
  std::unique_ptr<Conn> conn_;
  bool keep_ = false;
};

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(std::string path) : path_(std::move(path)) {}

  // WAL is switched on before migrate() begins its transaction, since SQLite can't change to or
  // from WAL inside one. On success the connection becomes the first entry of the pool.
  Status Open() {
    Lease conn(this, CV_TRY(connect()));
    sqlite3* db = conn->db();
    CV_TRY(exec(db, "PRAGMA journal_mode=WAL;"));
    CV_TRY(migrate(db));
    conn.Keep();
    return base::Ok();
  }

  Result<crypto::Bytes> ServerSecret() override {
    Lease conn(this, CV_TRY(acquire()));
    Stmt st(conn->db(), "SELECT value FROM meta WHERE key = 'server_secret'");
    if (!st.prepared() || st.Step() != SQLITE_ROW) return sqlError(conn->db(), "server secret");
    auto v = st.Blob(0);
    conn.Keep();
    return v;
  }

  // The id, identity_gen and latest_version of `a` are ignored: SQLite assigns the id, and a new
  // account starts at generation 1 and version 0. A single INSERT is its own transaction, so the
  // mutex is enough and no Tx is needed.
  Result<int64_t> CreateAccount(const AccountRow& a) override {
    Lease conn(this, CV_TRY(acquire()));
    sqlite3* db = conn->db();
    std::lock_guard lock(write_mu_);
    Stmt st(db,
            "INSERT INTO accounts(email, auth_key_hash, kdf_params, wrapped_by_kek, "
            "wrapped_by_recovery, verify_key, recipient, identity_gen, latest_version) "
            "VALUES(?,?,?,?,?,?,?,1,0)");
    if (!st.prepared()) return sqlError(db, "create account");
    st.Bind(a.email).Bind(a.auth_key_hash).Bind(a.kdf_params).Bind(a.wrapped_by_kek);
    st.Bind(a.wrapped_by_recovery).Bind(a.verify_key).Bind(a.recipient);
    int rc = st.Step();
    // Relies on the UNIQUE constraint on email instead of a lookup first, so two simultaneous
    // signups can't both succeed. The failed INSERT undoes itself and leaves no transaction open,
    // which is why the connection can be kept.
    if (rc == SQLITE_CONSTRAINT) {
      conn.Keep();
      return ErrExists;
    }
    if (rc != SQLITE_DONE) return sqlError(db, "create account");
    // The last rowid is kept per connection, and this one is on loan to this call, so an insert by
    // another thread can't change it.
    int64_t id = sqlite3_last_insert_rowid(db);
    conn.Keep();
    return id;
  }

  // The comparison is byte for byte, so addresses that differ in case are different accounts here.
  // One Step is enough because email is unique; no row gives an empty optional, not an error.
  Result<std::optional<AccountRow>> FindAccount(std::string_view email) override {
    Lease conn(this, CV_TRY(acquire()));
    Stmt st(conn->db(), fmt::format("SELECT {} FROM accounts WHERE email = ?", kAccountColumns));
    if (!st.prepared()) return sqlError(conn->db(), "find account");
    st.Bind(email);
    std::optional<AccountRow> out;
    int rc = st.Step();
    if (rc == SQLITE_ROW) out = readAccount(st);
    else if (rc != SQLITE_DONE) return sqlError(conn->db(), "find account");
    conn.Keep();
    return out;
  }

  Result<AccountState> LoadState(int64_t account_id) override {
    Lease conn(this, CV_TRY(acquire()));
    auto state = CV_TRY(loadState(conn->db(), account_id));
    conn.Keep();
    return state;
  }

  // Sorting by the newest enrolment moves a device that enrolled again to the end. With enrolments
  // 1 phone, 2 laptop, 3 phone, the result is laptop, then phone with the name and time of
  // enrolment 3.
  Result<std::vector<DeviceRow>> ListDevices(int64_t account_id) override {
    Lease conn(this, CV_TRY(acquire()));
    sqlite3* db = conn->db();
    // The newest enrolment of each device names it.
    Stmt st(db,
            "SELECT d.device_id, e.name, e.enrolled_at, d.revoked_at, d.last_seen "
            "FROM devices d JOIN enrolments e ON e.seq = (SELECT MAX(seq) FROM enrolments "
            "WHERE account_id = d.account_id AND device_id = d.device_id) "
            "WHERE d.account_id = ? ORDER BY e.seq");
    if (!st.prepared()) return sqlError(db, "list devices");
    st.Bind(account_id);
    std::vector<DeviceRow> out;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      out.push_back({st.Text(0), st.Text(1), st.Text(2), static_cast<uint64_t>(st.Int(3)),
                     st.Text(4)});
    }
    if (rc != SQLITE_DONE) return sqlError(db, "list devices");
    conn.Keep();
    return out;
  }

  Status PutToken(crypto::ByteView hash, const TokenRow& t) override {
    Lease conn(this, CV_TRY(acquire()));
    sqlite3* db = conn->db();
    std::lock_guard lock(write_mu_);
    Tx tx(db);
    // The revocation test and the insert share one write transaction, so Revoke runs wholly before
    // or wholly after. Before, revoked_at is non-zero and the token is refused; after, Revoke's
    // DELETE finds the stored token.
    CV_TRY(tx.Begin());
    if (!t.device_id.empty()) {
      Stmt st(db, "SELECT revoked_at FROM devices WHERE account_id = ? AND device_id = ?");
      if (!st.prepared()) return sqlError(db, "store token");
      st.Bind(t.account_id).Bind(t.device_id);
      int rc = st.Step();
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlError(db, "store token");
      // A device without a row in devices passes, as only a recorded revocation blocks the token.
      // On refusal the Tx rolls back.
      if (rc == SQLITE_ROW && st.Int(0) != 0) return ErrNotFound;
    }
    CV_TRY(insertToken(db, hash, t));
    CV_TRY(tx.Commit());
    conn.Keep();
    return base::Ok();
  }

  // Expiry is not tested here: an expired token is still returned until DeleteExpiredTokens
  // removes it, and expires_at goes along so the caller can decide.
  Result<std::optional<TokenRow>> FindToken(crypto::ByteView hash) override {
    Lease conn(this, CV_TRY(acquire()));
    Stmt st(conn->db(),
            "SELECT account_id, kind, device_id, expires_at FROM tokens WHERE hash = ?");
    if (!st.prepared()) return sqlError(conn->db(), "find token");
    st.Bind(hash);
    std::optional<TokenRow> out;
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      out = TokenRow{st.Int(0), static_cast<TokenKind>(st.Int(1)), st.Text(2), st.Int(3)};
    } else if (rc != SQLITE_DONE) {
      return sqlError(conn->db(), "find token");
    }
    conn.Keep();
    return out;
  }

  Result<Written> Push(int64_t account_id, uint64_t if_match, const StateCheck& check,
                       const VersionRow& version) override {
    return conditionalWrite(account_id, if_match, check, nullptr, version);
  }

  Result<Written> Rotate(int64_t account_id, uint64_t if_match, const StateCheck& check,
                         const Rotation& rotation, const VersionRow& version) override {
    return conditionalWrite(account_id, if_match, check, &rotation, version);
  }

  Status Enrol(int64_t account_id, const StateCheck& check, const EnrolmentRow& e,
               crypto::ByteView refresh_hash, const TokenRow& refresh,
               crypto::ByteView bind) override {
    Lease conn(this, CV_TRY(acquire()));
    sqlite3* db = conn->db();
    std::lock_guard lock(write_mu_);
    Tx tx(db);
    CV_TRY(tx.Begin());
    // The state is read before the new enrolment is inserted, so check sees the chain as it was.
    // There is no separate test of revoked_at as in PutToken; state.revoked carries that
    // information to check.
    auto state = CV_TRY(loadState(db, account_id));
    CV_TRY(check(state));
    CV_TRY(insertEnrolment(db, account_id, e));
    // A device that signs in again gets a new refresh token; the old one has no further use.
    Stmt del(db, "DELETE FROM tokens WHERE account_id = ? AND device_id = ? AND kind = ?");
    del.Bind(account_id).Bind(e.device_id).Bind(static_cast<int64_t>(TokenKind::kRefresh));
    CV_TRY(run(db, del, "enrol"));
    CV_TRY(insertToken(db, refresh_hash, refresh));
    // Only a token not yet tied to a device is bound; one that already names a device keeps it,
    // and the UPDATE then matches no row without failing. Access tokens survive the DELETE above,
    // which is limited to refresh tokens.
    if (!bind.empty()) {
      Stmt up(db, "UPDATE tokens SET device_id = ? WHERE hash = ? AND device_id = ''");
      up.Bind(e.device_id).Bind(bind);
      CV_TRY(run(db, up, "enrol"));
    }
    CV_TRY(tx.Commit());
    conn.Keep();
    return base::Ok();
  }

  Result<uint64_t> Revoke(int64_t account_id, std::string_view device_id) override {
    Lease conn(this, CV_TRY(acquire()));
    sqlite3* db = conn->db();
    std::lock_guard lock(write_mu_);
    Tx tx(db);
    CV_TRY(tx.Begin());
    Stmt up(db,
            "UPDATE devices SET revoked_at = (SELECT latest_version + 1 FROM accounts WHERE id = ?)"
            " WHERE account_id = ? AND device_id = ? AND revoked_at = 0");
    // account_id is bound twice: first for the subquery that reads latest_version, then for the
    // device row. With latest version 4 the device gets revoked_at 5. A second call at version 9
    // matches nothing because of revoked_at = 0, and the SELECT below returns 5 again. The value
    // is at least 1, so it can't be confused with the 0 of an active device.
    up.Bind(account_id).Bind(account_id).Bind(device_id);
    CV_TRY(run(db, up, "revoke"));
    Stmt get(db, "SELECT revoked_at FROM devices WHERE account_id = ? AND device_id = ?");
    get.Bind(account_id).Bind(device_id);
    if (!get.prepared()) return sqlError(db, "revoke");
    int rc = get.Step();
    // The UPDATE can't tell an unknown device from one already revoked, as both change no row. The
    // SELECT can: no row means the device is unknown.
    if (rc == SQLITE_DONE) return ErrNotFound;
    if (rc != SQLITE_ROW) return sqlError(db, "revoke");
    auto at = static_cast<uint64_t>(get.Int(0));
    Stmt del(db, "DELETE FROM tokens WHERE account_id = ? AND device_id = ?");
    del.Bind(account_id).Bind(device_id);
    CV_TRY(run(db, del, "revoke"));
    CV_TRY(tx.Commit());
    conn.Keep();
    return at;
  }

  // An unknown device matches no row and still yields success.
  Status TouchDevice(int64_t account_id, std::string_view device_id,
                     std::string_view now) override {
    Lease conn(this, CV_TRY(acquire()));
    std::lock_guard lock(write_mu_);
    Stmt up(conn->db(), "UPDATE devices SET last_seen = ? WHERE account_id = ? AND device_id = ?");
    up.Bind(now).Bind(account_id).Bind(device_id);
    CV_TRY(run(conn->db(), up, "touch device"));
    conn.Keep();
    return base::Ok();
  }

  // The join takes the number and its row in one statement, thus from one snapshot, even while a
  // push commits. Versions start at 1, so an account still at 0 matches nothing and gives an empty
  // optional; an unknown account does the same.
  Result<std::optional<VersionRow>> Latest(int64_t account_id) override {
    Lease conn(this, CV_TRY(acquire()));
    Stmt st(conn->db(),
            "SELECT v.version, v.header, v.blob, v.hash FROM versions v JOIN accounts a "
            "ON a.id = v.account_id AND a.latest_version = v.version WHERE a.id = ?");
    if (!st.prepared()) return sqlError(conn->db(), "latest version");
    st.Bind(account_id);
    std::optional<VersionRow> out;
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
      out = VersionRow{static_cast<uint64_t>(st.Int(0)), st.Text(1), st.Blob(2), st.Blob(3)};
    } else if (rc != SQLITE_DONE) {
      return sqlError(conn->db(), "latest version");
    }
    conn.Keep();
    return out;
  }

  Result<VersionRow> Version(int64_t account_id, uint64_t n) override {
    Lease conn(this, CV_TRY(acquire()));
    Stmt st(conn->db(),
            "SELECT version, header, blob, hash FROM versions WHERE account_id = ? AND version = ?");
    if (!st.prepared()) return sqlError(conn->db(), "version");
    // A number above the int64_t range turns negative in the cast, matches no stored version and
    // ends as ErrNotFound.
    st.Bind(account_id).Bind(static_cast<int64_t>(n));
    int rc = st.Step();
    if (rc == SQLITE_DONE) {
      conn.Keep();
      return ErrNotFound;
    }
    if (rc != SQLITE_ROW) return sqlError(conn->db(), "version");
    VersionRow v{static_cast<uint64_t>(st.Int(0)), st.Text(1), st.Blob(2), st.Blob(3)};
    conn.Keep();
    return v;
  }

  Result<uint64_t> LatestNumber(int64_t account_id) override {
    Lease conn(this, CV_TRY(acquire()));
    Stmt st(conn->db(), "SELECT latest_version FROM accounts WHERE id = ?");
    if (!st.prepared()) return sqlError(conn->db(), "latest number");
    st.Bind(account_id);
    int rc = st.Step();
    if (rc == SQLITE_DONE) return ErrNotFound;
    if (rc != SQLITE_ROW) return sqlError(conn->db(), "latest number");
    auto n = static_cast<uint64_t>(st.Int(0));
    conn.Keep();
    return n;
  }

  Status DeleteExpiredTokens(int64_t now) override {
    Lease conn(this, CV_TRY(acquire()));
    std::lock_guard lock(write_mu_);
    // Tokens with expires_at 0 never expire and are left out explicitly, since 0 is less than any
    // current time. The comparison is strict: a token whose expiry equals `now` stays until a
    // later run.
    Stmt del(conn->db(), "DELETE FROM tokens WHERE expires_at > 0 AND expires_at < ?");
    del.Bind(now);
    CV_TRY(run(conn->db(), del, "expire tokens"));
    conn.Keep();
    return base::Ok();
  }

 private:
  // Opens with NOMUTEX, so SQLite does no locking per connection and only one thread may use it at
  // a time; the Lease provides that. synchronous and foreign_keys belong to the connection, not
  // the file, so they are set on each new one.
  Result<std::unique_ptr<Conn>> connect() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // Wrapped before rc is checked, because sqlite3_open_v2 usually returns a handle even on
    // failure and that handle must be closed too.
    auto conn = std::make_unique<Conn>(db);
    if (rc != SQLITE_OK) return Errorf("open {}: {}", path_, sqlite3_errstr(rc));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // journal_mode is not set here: WAL stays with the file once Open has set it, and setting it
    // on every new connection while other connections work was seen to spin in sqlite3_exec
    // (a request thread at 100% CPU that never returned, under 50 keep-alive clients).
    CV_TRY(exec(db, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"));
    return conn;
  }

  Result<std::unique_ptr<Conn>> acquire() {
    {
      // The inner block releases pool_mu_ before connect(), so opening a file doesn't hold up
      // threads that only want to take or return a connection.
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        auto c = std::move(pool_.back());
        pool_.pop_back();
        return c;
      }
    }
    return connect();
  }

  friend class Lease;
  void release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(pool_mu_);
    // When the pool is full, c still owns the connection and closes it on the way out.
    if (pool_.size() < kPoolSize) pool_.push_back(std::move(c));
  }

  // The version check, the schema steps and the new version number form one transaction. A failed
  // step leaves the database as it was, and a second process starting on the same file waits, then
  // reads the finished version and runs no step.
  Status migrate(sqlite3* db) {
    Tx tx(db);
    CV_TRY(tx.Begin());
    CV_TRY(exec(db, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL)"));
    int64_t have = 0;
    {
      Stmt st(db, "SELECT value FROM meta WHERE key = 'schema_version'");
      if (!st.prepared()) return sqlError(db, "schema version");
      // No row leaves have at 0, the state of a new database. The value column has BLOB affinity,
      // which stores the bound integer unchanged, so Int reads it back.
      if (st.Step() == SQLITE_ROW) have = st.Int(0);
    }
    if (have > kSchemaVersion) {
      return Errorf("database schema version {} is newer than this server's {}", have,
                    kSchemaVersion);
    }
    // From version 0 to a kSchemaVersion of 1 this runs kMigrations[0] alone; a database already
    // at 1 runs nothing. Raising kSchemaVersion requires one more entry in kMigrations, or the
    // index passes the end of the array.
    for (int64_t v = have; v < kSchemaVersion; ++v) CV_TRY(exec(db, kMigrations[v]));
    // The secret is made only with a new database, so later migrations keep it. The plain INSERT
    // would fail on an existing key instead of replacing it.
    if (have == 0) {
      auto secret = CV_TRY(crypto::RandomBytes(32));
      Stmt st(db, "INSERT INTO meta(key, value) VALUES('server_secret', ?)");
      st.Bind(crypto::ByteView(secret));
      CV_TRY(run(db, st, "server secret"));
    }
    Stmt st(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('schema_version', ?)");
    st.Bind(static_cast<int64_t>(kSchemaVersion));
    CV_TRY(run(db, st, "schema version"));
    return tx.Commit();
  }

  static Status insertToken(sqlite3* db, crypto::ByteView hash, const TokenRow& t) {
    Stmt st(db, "INSERT INTO tokens(hash, account_id, kind, device_id, expires_at) "
                "VALUES(?,?,?,?,?)");
    st.Bind(hash).Bind(t.account_id).Bind(static_cast<int64_t>(t.kind)).Bind(t.device_id);
    st.Bind(t.expires_at);
    return run(db, st, "store token");
  }

  static Status insertEnrolment(sqlite3* db, int64_t account_id, const EnrolmentRow& e) {
    Stmt st(db, "INSERT INTO enrolments(account_id, device_id, name, public_key, enrolled_at, "
                "json) VALUES(?,?,?,?,?,?)");
    st.Bind(account_id).Bind(e.device_id).Bind(e.name).Bind(crypto::ByteView(e.public_key));
    st.Bind(e.enrolled_at).Bind(e.json);
    CV_TRY(run(db, st, "enrol"));
    // OR IGNORE keeps the row of a device that enrols again, including its revoked_at and
    // last_seen; a new enrolment therefore doesn't lift a revocation.
    Stmt dev(db, "INSERT OR IGNORE INTO devices(account_id, device_id) VALUES(?,?)");
    dev.Bind(account_id).Bind(e.device_id);
    return run(db, dev, "enrol");
  }

  // Does not open a transaction itself. Enrol and writeLocked call it after Begin, so the account,
  // enrolments, revocations and latest hash all come from the state their write will change.
  static Result<AccountState> loadState(sqlite3* db, int64_t account_id) {
    AccountState s;
    {
      Stmt st(db, fmt::format("SELECT {} FROM accounts WHERE id = ?", kAccountColumns));
      if (!st.prepared()) return sqlError(db, "load account");
      st.Bind(account_id);
      int rc = st.Step();
      if (rc == SQLITE_DONE) return ErrNotFound;
      if (rc != SQLITE_ROW) return sqlError(db, "load account");
      s.account = readAccount(st);
    }
    {
      Stmt st(db, "SELECT device_id, name, public_key, enrolled_at, json FROM enrolments "
                  "WHERE account_id = ? ORDER BY seq");
      if (!st.prepared()) return sqlError(db, "load enrolments");
      st.Bind(account_id);
      int rc;
      while ((rc = st.Step()) == SQLITE_ROW) {
        s.enrolments.push_back({st.Text(0), st.Text(1), st.Blob(2), st.Text(3), st.Text(4)});
      }
      if (rc != SQLITE_DONE) return sqlError(db, "load enrolments");
    }
    {
      Stmt st(db, "SELECT device_id, revoked_at FROM devices WHERE account_id = ? AND "
                  "revoked_at > 0");
      if (!st.prepared()) return sqlError(db, "load revocations");
      st.Bind(account_id);
      int rc;
      while ((rc = st.Step()) == SQLITE_ROW) s.revoked[st.Text(0)] = st.Int(1);
      if (rc != SQLITE_DONE) return sqlError(db, "load revocations");
    }
    // Version 0 means nothing was pushed yet, and latest_hash stays empty. Above 0 the row must
    // exist, so its absence is an error and not a normal result.
    if (s.account.latest_version > 0) {
      Stmt st(db, "SELECT hash FROM versions WHERE account_id = ? AND version = ?");
      if (!st.prepared()) return sqlError(db, "load latest hash");
      st.Bind(account_id).Bind(static_cast<int64_t>(s.account.latest_version));
      if (st.Step() != SQLITE_ROW) return sqlError(db, "load latest hash");
      s.latest_hash = st.Blob(0);
    }
    return s;
  }

  Result<Written> conditionalWrite(int64_t account_id, uint64_t if_match, const StateCheck& check,
                                   const Rotation* rotation, const VersionRow& version) {
    Lease conn(this, CV_TRY(acquire()));
    // The mutex and the transaction live inside writeLocked, so both have ended before Keep and
    // before the connection returns to the pool, also when the write was refused with ok false.
    auto written = CV_TRY(writeLocked(conn->db(), account_id, if_match, check, rotation, version));
    conn.Keep();
    return written;
  }

  Result<Written> writeLocked(sqlite3* db, int64_t account_id, uint64_t if_match,
                              const StateCheck& check, const Rotation* rotation,
                              const VersionRow& version) {
    // Locked before the Tx is created, so it is released after the commit or rollback, and the
    // next writer of this process finds the database lock free.
    std::lock_guard lock(write_mu_);
    Tx tx(db);
    CV_TRY(tx.Begin());
    auto state = CV_TRY(loadState(db, account_id));
    uint64_t latest = state.account.latest_version;
    // A stale request is answered before check runs: with latest 7 and if_match 6 the result is
    // {false, 7} and nothing is written. An account's first push has to name 0.
    if (latest != if_match) return Written{false, latest};
    CV_TRY(check(state));
    // The number comes from the stored state, not from version.version, so versions run without
    // gaps. The first is 1.
    uint64_t next = latest + 1;
    Stmt ins(db, "INSERT INTO versions(account_id, version, header, blob, hash) "
                 "VALUES(?,?,?,?,?)");
    ins.Bind(account_id).Bind(static_cast<int64_t>(next)).Bind(version.header);
    ins.Bind(crypto::ByteView(version.blob)).Bind(crypto::ByteView(version.hash));
    CV_TRY(run(db, ins, "insert version"));
    // A rotation replaces the identity and adds its enrolment in the transaction that inserts the
    // version, so readers never see the new version with the old keys.
    if (rotation != nullptr) {
      Stmt up(db, "UPDATE accounts SET latest_version = ?, wrapped_by_kek = ?, "
                  "wrapped_by_recovery = ?, verify_key = ?, recipient = ?, "
                  "identity_gen = identity_gen + 1 WHERE id = ?");
      up.Bind(static_cast<int64_t>(next)).Bind(rotation->wrapped_by_kek);
      up.Bind(rotation->wrapped_by_recovery).Bind(crypto::ByteView(rotation->verify_key));
      up.Bind(rotation->recipient).Bind(account_id);
      CV_TRY(run(db, up, "rotate"));
      CV_TRY(insertEnrolment(db, account_id, rotation->enrolment));
    } else {
      Stmt up(db, "UPDATE accounts SET latest_version = ? WHERE id = ?");
      up.Bind(static_cast<int64_t>(next)).Bind(account_id);
      CV_TRY(run(db, up, "push"));
    }
    CV_TRY(tx.Commit());
    return Written{true, next};
  }

  std::string path_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Conn>> pool_;  // guarded by pool_mu_
  std::mutex write_mu_;                      // one writer per process
};

Lease::~Lease() {
  // Without Keep, conn_ is destroyed with the Lease and the connection is closed.
  if (keep_) owner_->release(std::move(conn_));
}

}  // namespace

// The storage is handed out only after Open succeeded; on failure it is destroyed here together
// with its connections.
Result<std::unique_ptr<Storage>> OpenSqlite(const std::string& path) {
  auto s = std::make_unique<SqliteStorage>(path);
  CV_TRY(s->Open());
  return std::unique_ptr<Storage>(std::move(s));
}

}  // namespace cv::syncd
