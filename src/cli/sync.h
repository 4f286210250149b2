#pragma once
// The sync command and the two entry points the rest of the program calls (afterSave and
// syncStatusLine, declared in cli.h).

#include <memory>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "cli/cli.h"
#include "secret/secret.h"
#include "store/store.h"
#include "sync/engine/engine.h"

namespace cv::cli {

void registerSyncCommand(Commands& table);

/// The engine with the secret store it borrows; the two live and die together.
struct SyncSession {
  std::unique_ptr<secret::Store> secrets;
  std::optional<sync::engine::Engine> engine;
};

/// The engine for `store`: the context's sync paths when set, else the defaults.
[[nodiscard]] base::Result<std::unique_ptr<SyncSession>> syncEngine(Context& ctx,
                                                                    store::Store& store);

/// "pulled, merged, pushed v5, 1 conflict(s)." or "Up to date.".
[[nodiscard]] std::string describeReport(const sync::engine::Report& r);

/// How long ago `t` was, as of `now`: "just now", "%dm ago", "%dh ago", or the date ("Dec 14")
/// from 24 hours on.
[[nodiscard]] std::string ago(base::Time t, base::Time now = base::Time::Now());

/// Whether `url` is https://, or plain http to this machine by name or 127.0.0.1.
[[nodiscard]] bool allowedServer(const std::string& url);

/// The emergency kit as it is printed, empty lines around the frame included.
[[nodiscard]] std::string emergencyKit(const std::string& email, const std::string& secret_key,
                                       const std::string& recovery_code);

}  // namespace cv::cli
