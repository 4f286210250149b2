/*
 * Runs one cv-syncd on a SQLite file for the whole test program and drives devices against it.
 * Device operations that need secrets or sync go through Open, which builds the vault, secret
 * store and engine from the device's files and drops them when the operation returns. State
 * therefore passes between calls only through those files and the server's database, which SQL and
 * Latest reach directly through the sqlite3 program.
 */
#include "tests/sync/fixture.h"

#include <cstdlib>

#include "crypto/random.h"

namespace cv::synctest {

// The static initialiser runs the lambda once, even with concurrent first callers. A server that
// fails to start aborts the whole program, so s is never null at the return.
Server& SharedServer() {
  static Server* s = nullptr;
  static bool started_once = [] {
    auto* srv = new Server();
    auto started = syncdtest::Syncd::Start("sqlite:" + srv->db(), srv->dir.Join("syncd.log"),
                                            {"--limit-address", "0", "--limit-email", "0"});
    if (!started.ok()) {
      fprintf(stderr, "cv-syncd: %s\n", started.error().message().c_str());
      abort();
    }
    srv->syncd = std::move(*started);
    s = srv;
    // Stopped when the test program ends, so no server outlives its suite.
    std::atexit([] { delete s; });
    return true;
  }();
  (void)started_once;
  return *s;
}

// Returns -1 when sqlite3 could not be run, so a caller comparing with 0 catches that too. With
// -bail, a failing statement stops the ones after it.
int Server::SQL(const std::string& sql) const {
  auto r = testsupport::RunProcess("/usr/bin/sqlite3", {"-bail", db(), sql});
  if (!r.ok()) return -1;
  if (r->exit_code != 0) fprintf(stderr, "sqlite3: %s\n", r->err.c_str());
  return r->exit_code;
}

// A failed query gives the largest uint64_t, which can't pass for a real version; an unknown email
// prints no row and so gives 0.
uint64_t Server::Latest(const std::string& email) const {
  auto r = testsupport::RunProcess(
      "/usr/bin/sqlite3", {db(), "SELECT latest_version FROM accounts WHERE email = '" + email + "'"});
  if (!r.ok() || r->exit_code != 0) return ~0ULL;
  return std::strtoull(r->out.c_str(), nullptr, 10);
}

sync::keys::KDFParams CheapParams() {
  sync::keys::KDFParams p;
  p.Memory = sync::keys::kMinMemoryKiB;
  p.Time = 1;
  p.Threads = 1;
  p.Salt = crypto::RandomBytes(16).value();
  return p;
}

base::Result<std::unique_ptr<Opened>> Device::Open() const {
  auto st = CV_TRY(store::Load(vaultPath()));
  // The engine starts empty because it needs the addresses of the vault and secret store. Opened
  // lives on the heap so that these stay valid when the pointer is returned.
  auto o = std::unique_ptr<Opened>(new Opened{std::move(st), nullptr, std::nullopt});
  o->secrets = std::make_unique<secret::Store>(
      secretsPath(), [](bool) -> base::Result<std::string> { return std::string("store-pass"); });
  o->secrets->WorkFactor = 10;
  o->engine.emplace(CV_TRY(sync::engine::Engine::Open(paths(), &o->vault, o->secrets.get())));
  return o;
}

base::Result<sync::engine::SignupResult> Device::Signup(const std::string& server,
                                                        const std::string& email) {
  auto o = CV_TRY(Open());
  // Must be set before Signup runs on this same engine.
  o->engine->SignupParams = CheapParams();
  return o->engine->Signup(base::Context::Background(), server, email, kPassword, name_);
}

base::Status Device::Login(const std::string& server, const std::string& email,
                           const std::string& secret_key) {
  auto o = CV_TRY(Open());
  auto sk = CV_TRY(sync::keys::ParseSecretKey(secret_key));
  return o->engine->Login(base::Context::Background(), server, email, kPassword, sk, name_);
}

base::Result<sync::engine::Report> Device::Cycle(std::chrono::milliseconds deadline) const {
  auto o = CV_TRY(Open());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), deadline);
  auto r = o->engine->Sync(ctx);
  cancel();
  return r;
}

base::Status Device::Edit(const std::function<void(model::Vault&)>& edit) const {
  auto st = CV_TRY(store::Load(vaultPath()));
  edit(st.Vault());
  return st.Save();
}

base::Status Device::SetSecret(const std::string& name, const std::string& value) const {
  auto o = CV_TRY(Open());
  CV_TRY(o->secrets->Set(name, value));
  return o->secrets->Save();
}

base::Result<model::Vault> Device::Vault() const {
  auto st = CV_TRY(store::Load(vaultPath()));
  return st.Vault();
}

// Failures come back as text, so a test comparing values shows the reason in its output.
std::string Device::Secret(const std::string& name) const {
  auto o = Open();
  if (!o.ok()) return "<error: " + o.error().message() + ">";
  auto v = (*o)->secrets->Get(name);
  return v.ok() ? *v : "<error: " + v.error().message() + ">";
}

base::Result<sync::engine::State> Device::State() const {
  return sync::engine::LoadState(paths().State);
}

model::Host MakeHost(const std::string& id, const std::string& address) {
  model::Host h;
  h.ID = id;
  h.Address = address;
  h.Label = id;
  return h;
}

}  // namespace cv::synctest
