/*
 * Runs `cv sync` and its subcommands, syncs after another command has saved the vault, and renders
 * a short sync state for the header. runSync picks a handler by the first argument; the handler
 * parses its flags, opens the store and calls syncEngine, which ties an Engine to that store and
 * to a secret store opened for it, so the store must outlive the session. Sync, Login, Signup,
 * Devices and Revoke run under a context with a deadline, and describeReport turns the outcome of
 * a sync into text. afterSave and syncStatusLine read the state file first and stop there while
 * sync is off.
 */
#include "cli/sync.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "cli/access.h"
#include "cli/table.h"
#include "sync/keys/labels.h"

namespace cv::cli {
namespace {

using sync::engine::Engine;
using sync::engine::Report;

// Covers the prompts as well as the server calls: runSyncEnable starts this clock before it asks
// for a password.
constexpr auto kEnableDeadline = std::chrono::seconds(120);
// Used where a sync follows something else, the enabling or a save, so it bounds how long that
// command can be held up.
constexpr auto kCycleDeadline = std::chrono::seconds(20);
constexpr auto kNowDeadline = std::chrono::seconds(40);
// Also runs while `devices revoke` waits for the master password.
constexpr auto kDevicesDeadline = std::chrono::seconds(120);

std::string conflictsDir(const Engine& e) { return e.paths.Conflicts; }

// Formats in the machine's local time zone. The result has to fit in 64 bytes with its terminator,
// because strftime leaves the buffer unspecified when it does not; "%Y-%m-%d %H:%M" takes 16
// characters.
std::string localFormat(base::Time t, const char* layout) {
  time_t sec = static_cast<time_t>(t.UnixSec());
  struct tm tm {};
  localtime_r(&sec, &tm);
  char buf[64];
  strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// The shared answer of now, devices and disable. Status does not use it, since there "off" is a
// normal result and not an error.
base::Status notEnabled() { return base::Errorf("sync is not enabled; run cv sync enable"); }

// Returns nothing on purpose of its callers' result: the account is already set up on this device,
// so a failed first sync is reported on stderr and the command still succeeds. It makes its own
// context, so time spent on prompts and signing in does not shorten this sync.
void finishEnable(Context& ctx, Engine& e) {
  auto [cctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kCycleDeadline);
  auto r = e.Sync(cctx);
  cancel();
  if (!r.ok()) {
    *ctx.Stderr << fmt::format(
        "Enabled, but the first sync failed: {}\nIt will retry on the next change or cv sync now.\n",
        r.error().message());
    return;
  }
  *ctx.Stdout << "Sync enabled. " << describeReport(*r) << "\n";
}

// Serves both `sync login` (sign_in true, an existing account) and `sync enable` (a new one).
// Flags, server address and current state are all checked before the first prompt, so a command
// that cannot succeed asks for no password.
base::Status runSyncEnable(Context& ctx, const std::vector<std::string>& args, bool sign_in) {
  auto fs = flagSet(ctx, sign_in ? "sync login" : "sync enable");
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the test below. The variable is only the flag's default, so --server wins over it.
  const char* env_server = std::getenv("CORVANE_SYNC_SERVER");
  std::string* server = fs.String("server", env_server == nullptr ? "" : env_server,
                                  "sync server URL (or CORVANE_SYNC_SERVER)");
  std::string* email = fs.String("email", "", "account email");
  std::string* device = fs.String("device", "", "name for this device (default: hostname)");
  CV_TRY(parse(fs, args));
  // Tests the values and not whether the flags were given, so an empty environment variable counts
  // as a missing server.
  if (server->empty() || email->empty()) return base::Errorf("--server and --email are required");
  if (!allowedServer(*server)) {
    return base::Errorf("--server must be https:// (plain http is allowed only for localhost)");
  }
  if (device->empty()) {
    // The array starts zeroed and gethostname is offered one byte less than its size, so the name
    // is terminated even if it was cut. If the call fails, the name stays empty and is passed on
    // that way.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) *device = buf;
  }
  // Declared before the session, and so destroyed after it: the engine keeps a pointer to this
  // store.
  store::Store st = CV_TRY(openStore(ctx));
  auto s = CV_TRY(syncEngine(ctx, st));
  Engine& e = *s->engine;
  // Enabling twice is refused here, before Login or Signup could replace the account this device
  // is set up with.
  if (e.Enabled()) {
    return base::Errorf("sync is already enabled for {}; run cv sync disable first", e.State.Email);
  }
  auto [dctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kEnableDeadline);
  if (sign_in) {
    *ctx.Stderr << "Signing in to an existing account. You need the master password and the "
                   "Secret Key from your emergency kit.\n";
    std::string password = CV_TRY(readPassword(ctx, "Master password"));
    std::string typed = CV_TRY(readPassword(
        ctx, fmt::format("Secret Key ({}-\u2026)", sync::keys::kSecretKeyTag)));
    // Parsed before Login is called, so a mistyped key that does not parse ends the command
    // without a sign-in attempt.
    sync::keys::SecretKey sk = CV_TRY(sync::keys::ParseSecretKey(typed));
    CV_TRY(e.Login(dctx, *server, *email, password, sk, *device));
    *ctx.Stdout << fmt::format("Signed in as {} on {}. Syncing\u2026\n", *email, *server);
  } else {
    *ctx.Stderr << "Creating an account. Choose a master password for sync; it is never sent to "
                   "the server.\n"
                << "There is no password reset. You will be shown an emergency kit \u2014 keep "
                   "it.\n";
    std::string password = CV_TRY(readPassword(ctx, "Master password (12+ characters)"));
    if (password.size() < 12) return base::Errorf("master password must be at least 12 characters");
    // The password cannot be reset, so it is typed twice and compared before Signup uses it.
    std::string again = CV_TRY(readPassword(ctx, "Repeat master password"));
    if (again != password) return base::Errorf("passwords do not match");
    // The kit holds the Secret Key and the recovery code. It is printed before the first sync
    // starts, so a failure there cannot keep it from the user.
    auto kit = CV_TRY(e.Signup(dctx, *server, *email, password, *device));
    *ctx.Stdout << emergencyKit(kit.Email, kit.SecretKey, kit.RecoveryCode);
  }
  // Ends the sign-in context first; finishEnable works under a deadline of its own.
  cancel();
  finishEnable(ctx, e);
  return base::Ok();
}

// Unlike the sync after enabling or saving, a failure here becomes the command's own error,
// because syncing is all that was asked for.
base::Status runSyncNow(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "sync now");
  CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStoreForChange(ctx));
  auto s = CV_TRY(syncEngine(ctx, st));
  Engine& e = *s->engine;
  if (!e.Enabled()) return notEnabled();
  auto [cctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kNowDeadline);
  Report r = CV_TRY(e.Sync(cctx));
  *ctx.Stdout << describeReport(r) << "\n";
  // The path is printed only when this run had conflicts, right after the count that
  // describeReport gives.
  if (!r.Conflicts.empty()) {
    *ctx.Stdout << fmt::format("Losing copies saved under {}\n", conflictsDir(e));
  }
  return base::Ok();
}

// Prints what the engine's saved state says and starts no sync, so the version and times are those
// of the last recorded run.
base::Status runSyncStatus(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "sync status");
  CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStore(ctx));
  auto s = CV_TRY(syncEngine(ctx, st));
  const Engine& e = *s->engine;
  // Being off is not an error: the command explains how to turn sync on and succeeds.
  if (!e.Enabled()) {
    *ctx.Stdout << "Sync is off. Everything stays on this machine.\n\n"
                << "  cv sync enable --server https://\u2026 --email you@example.com\n"
                << "  cv sync login  --server https://\u2026 --email you@example.com"
                << "   (existing account)\n";
    return base::Ok();
  }
  const auto& state = e.State;
  // Each row is a label, a tab and a value. The value is the row's last cell, so a long server
  // address does not widen anything.
  Table t;
  t.Write(fmt::format("Account\t{}\n", state.Email));
  t.Write(fmt::format("Server\t{}\n", state.Server));
  t.Write(fmt::format("This device\t{}\n", state.DeviceID));
  t.Write(fmt::format("Version\t{}\n", state.LastVersion));
  // A zero time means no sync has been recorded yet, for example just after an enable whose first
  // sync failed.
  if (state.LastSyncAt.IsZero()) {
    t.Write("Last sync\tnever\n");
  } else {
    t.Write(fmt::format("Last sync\t{} ({})\n", localFormat(state.LastSyncAt, "%Y-%m-%d %H:%M"),
                        ago(state.LastSyncAt)));
  }
  // The error and conflict rows appear only when there is something to tell.
  if (!state.LastError.empty()) t.Write(fmt::format("Last error\t{}\n", state.LastError));
  if (state.Conflicts > 0) {
    t.Write(fmt::format("Conflicts\t{}, see {}\n", state.Conflicts, conflictsDir(e)));
  }
  t.Flush(*ctx.Stdout);
  return base::Ok();
}

// Lists the account's devices, or revokes one when the first positional argument is "revoke".
base::Status runSyncDevices(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "sync devices");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStoreForChange(ctx));
  auto s = CV_TRY(syncEngine(ctx, st));
  Engine& e = *s->engine;
  if (!e.Enabled()) return notEnabled();
  auto [dctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kDevicesDeadline);
  if (!pos.empty() && pos[0] == "revoke") {
    // The argument count is checked before the password prompt.
    if (pos.size() != 2) return base::Errorf("usage: cv sync devices revoke <device-id>");
    *ctx.Stderr << "Revoking re-encrypts the vault to a new identity, so the lost device cannot "
                   "read future versions.\n";
    std::string password = CV_TRY(readPassword(ctx, "Master password"));
    // Must succeed before the text below is built, since RotatedRecoveryCode is read from the
    // engine afterwards. On failure the command returns here and claims no new code.
    CV_TRY(e.Revoke(dctx, pos[1], password));
    *ctx.Stdout << fmt::format("Revoked {} and rotated the account identity.\n", pos[1]);
    *ctx.Stdout << fmt::format(
        "\nOther devices will ask you to sign in again.\nYour recovery code has changed. New "
        "recovery code:\n\n  {}\n\nReplace the one in your emergency kit.\n",
        e.RotatedRecoveryCode);
    return base::Ok();
  }
  auto list = CV_TRY(e.Devices(dctx));
  Table t;
  t.Write("ID\tNAME\tENROLLED\tLAST SEEN\tSTATUS\n");
  for (const auto& d : list) {
    // Version 0 stands for "not revoked"; a device with 7 in this field is shown as "revoked at
    // v7".
    std::string status = d.RevokedAtVersion == 0
                             ? std::string("active")
                             : fmt::format("revoked at v{}", d.RevokedAtVersion);
    // Compares full ids, while the table shows just the first 12 characters.
    if (d.DeviceID == e.State.DeviceID) status += " (this device)";
    // Id and name go through TableCell so that a tab or line feed in them cannot split the row.
    // The dates and the status are built here and need no quoting.
    t.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", TableCell(d.DeviceID.substr(0, 12)),
                        TableCell(d.Name),
                        d.EnrolledAt.IsZero() ? "-" : localFormat(d.EnrolledAt, "%Y-%m-%d"),
                        d.LastSeen.IsZero() ? "-" : ago(d.LastSeen), status));
  }
  t.Flush(*ctx.Stdout);
  return base::Ok();
}

// Goes through the engine instead of deleting files itself; the success message is printed only
// once Disable has returned without error.
base::Status runSyncDisable(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "sync disable");
  CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStore(ctx));
  auto s = CV_TRY(syncEngine(ctx, st));
  Engine& e = *s->engine;
  if (!e.Enabled()) return notEnabled();
  CV_TRY(e.Disable());
  *ctx.Stdout << "Sync disabled on this device. Your hosts and secrets stay here; the account and "
                 "other devices are untouched.\n";
  return base::Ok();
}

// Without arguments it shows the status, the one subcommand that works with sync on or off and
// changes nothing on the server.
base::Status runSync(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return runSyncStatus(ctx, {});
  const std::string& sub = args[0];
  // Drops the subcommand's name, so each handler sees only its own flags and positional arguments.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "now") return runSyncNow(ctx, rest);
  if (sub == "login") return runSyncEnable(ctx, rest, true);
  if (sub == "enable") return runSyncEnable(ctx, rest, false);
  if (sub == "status") return runSyncStatus(ctx, rest);
  if (sub == "devices") return runSyncDevices(ctx, rest);
  if (sub == "disable") return runSyncDisable(ctx, rest);
  return base::Errorf("unknown subcommand {}; try enable, login, now, status, devices or disable",
                      base::Quote(sub));
}

}  // namespace

bool allowedServer(const std::string& url) {
  if (url.starts_with("https://")) return true;
  for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
    if (!url.starts_with(host)) continue;
    // What follows the host decides. The view points into `url`, which outlives it.
    std::string_view rest = std::string_view(url).substr(host.size());
    if (rest.empty() || rest.front() == '/') return true;
    if (rest.front() == ':') {
      std::string_view port = rest.substr(1);
      size_t slash = port.find('/');
      if (slash != std::string_view::npos) port = port.substr(0, slash);
      return !port.empty() &&
             std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
  }
  return false;
}

// The frame is 65 columns wide with 63 between the borders. A value row fills them with a
// 17-column label, a value padded to 45 and one space.
std::string emergencyKit(const std::string& email, const std::string& secret_key,
                         const std::string& recovery_code) {
  std::string out = "\n";
  out += "\u250c\u2500 EMERGENCY KIT ";
  // The title takes 16 columns with its leading dash and spaces, so 47 more dashes make 63.
  // Changing the title means changing this count.
  for (int i = 0; i < 47; ++i) out += "\u2500";
  out += "\u2510\n";
  out += "\u2502  Save this somewhere safe. It is shown once.                  \u2502\n";
  out += "\u2502                                                               \u2502\n";
  // The 45 is a minimum width: a longer value is printed whole and moves the right border out,
  // because a cut key or code would be useless.
  out += fmt::format("\u2502  Account        {:<45} \u2502\n", email);
  out += fmt::format("\u2502  Secret Key     {:<45} \u2502\n", secret_key);
  out += fmt::format("\u2502  Recovery code  {:<45} \u2502\n", recovery_code);
  out += "\u2502                                                               \u2502\n";
  out += "\u2502  Signing in on another device needs the Secret Key.           \u2502\n";
  out += "\u2502  Losing the password AND this kit means the data is gone.     \u2502\n";
  out += "\u2514";
  for (int i = 0; i < 63; ++i) out += "\u2500";
  out += "\u2518\n\n";
  return out;
}

std::string describeReport(const Report& r) {
  std::vector<std::string> parts;
  if (r.Pulled) parts.push_back("pulled");
  if (r.Merged) parts.push_back("merged");
  // The version is shown only with a push; a run that just pulled reports "pulled." whatever
  // Version holds.
  if (r.Pushed) parts.push_back(fmt::format("pushed v{}", r.Version));
  if (!r.Conflicts.empty()) parts.push_back(fmt::format("{} conflict(s)", r.Conflicts.size()));
  if (parts.empty()) return "Up to date.";
  std::string out;
  for (const auto& p : parts) {
    // The comma goes before each part but the first, and the full stop is added once at the end.
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out + ".";
}

// Each unit is cut down, not rounded: 3599 seconds gives "59m ago" and 86399 gives "23h ago".
std::string ago(base::Time t, base::Time now) {
  auto d = now.Sub(t);
  // A time in the future gives a negative difference and also lands here, so clocks that disagree
  // between devices never show a negative age.
  if (d < std::chrono::minutes(1)) return "just now";
  if (d < std::chrono::hours(1)) {
    return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  }
  // %-d drops the leading zero of the day; it is an extension of the C library and not standard
  // strftime.
  if (d >= std::chrono::hours(24)) return localFormat(t, "%b %-d");
  return fmt::format("{}h ago", std::chrono::duration_cast<std::chrono::hours>(d).count());
}

// The session holds a raw pointer to `store`, so the caller must keep that store in place until
// the session is gone.
base::Result<std::unique_ptr<SyncSession>> syncEngine(Context& ctx, store::Store& store) {
  sync::engine::Paths paths;
  if (!ctx.SyncPaths.state.empty()) {
    // Filled by position in the order state, base, conflicts. Only `state` is tested, so whoever
    // sets it has to set the other two as well.
    paths = {ctx.SyncPaths.state, ctx.SyncPaths.base, ctx.SyncPaths.conflicts};
  } else {
    paths = CV_TRY(sync::engine::DefaultPaths());
  }
  auto s = std::make_unique<SyncSession>();
  // On the heap, so its address stays fixed for the engine, which is given the bare pointer.
  // SyncSession declares it before the engine, which makes the engine go first on destruction.
  s->secrets = std::make_unique<secret::Store>(CV_TRY(openSecrets(ctx)));
  s->engine.emplace(CV_TRY(Engine::Open(paths, &store, s->secrets.get())));
  return s;
}

// Called once a command has saved the vault. It returns nothing, because the change is already on
// disk and a sync problem must not turn that command into a failure.
void afterSave(Context& ctx, store::Store& store) {
  if (ctx.NoSync) return;
  // The state is read before the secret store is opened: with sync off nothing is asked.
  sync::engine::Paths paths;
  if (!ctx.SyncPaths.state.empty()) {
    paths.State = ctx.SyncPaths.state;
  } else {
    auto p = sync::engine::DefaultPaths();
    if (!p.ok()) return;
    // Only State is used from here; syncEngine works out the full set of paths again.
    paths = *p;
  }
  auto state = sync::engine::LoadState(paths.State);
  // An unreadable state is treated like sync being off, without a message.
  if (!state.ok() || !state->Enabled()) return;
  auto s = syncEngine(ctx, store);
  // A session that cannot be opened is passed over quietly. Failures of the sync itself are
  // printed below.
  if (!s.ok() || !(*s)->engine->Enabled()) return;
  Engine& e = *(*s)->engine;
  auto [cctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kCycleDeadline);
  auto r = e.Sync(cctx);
  cancel();
  if (!r.ok()) {
    *ctx.Stderr << "sync: " << r.error().message() << "\n";
  } else if (!r->Conflicts.empty()) {
    *ctx.Stderr << fmt::format("sync: {} conflict(s) saved under {}\n", r->Conflicts.size(),
                               conflictsDir(e));
  }
}

// Returns an empty string when sync is off or the state cannot be read, so the caller has nothing
// to show.
std::string syncStatusLine(Context& ctx, store::Store& store) {
  (void)store;
  // Reads the state file only: the header must never ask for the secret store's passphrase.
  std::string path = ctx.SyncPaths.state;
  if (path.empty()) {
    auto p = sync::engine::DefaultPaths();
    if (!p.ok()) return {};
    path = p->State;
  }
  auto state = sync::engine::LoadState(path);
  if (!state.ok() || !state->Enabled()) return {};
  // The first match wins: with an error and 2 conflicts recorded, the line says "sync: error".
  if (!state->LastError.empty()) return "sync: error";
  if (state->Conflicts > 0) return fmt::format("sync: {} conflict", state->Conflicts);
  if (!state->LastSyncAt.IsZero()) return "synced " + ago(state->LastSyncAt);
  // Enabled, but with no sync, conflict or error recorded so far.
  return "sync: pending";
}

void registerSyncCommand(Commands& table) {
  registerCommand(table, "sync", "encrypted sync (enable, login, now, status, devices, disable)",
                  runSync);
}

}  // namespace cv::cli
