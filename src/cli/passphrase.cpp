#include "cli/passphrase.h"

#include "base/strings.h"
#include "cli/access.h"
#include "cli/cli.h"
#include "keyring/keyring.h"
#include "prompt/prompt.h"
#include "secret/secret.h"

namespace cv::cli {
namespace {

base::Status forget(Context& ctx) {
  if (!ctx.Keyring) return keyring::ErrNoKeyring;
  base::Status st = ctx.Keyring->Delete();
  if (!st.ok() && !base::Is(st.error(), keyring::ErrNotInKeyring)) return st;
  *ctx.Stdout << "Forgotten. The passphrase will be prompted for again.\n";
  return base::Ok();
}

base::Status status(Context& ctx) {
  if (!ctx.Keyring) {
    *ctx.Stdout << "No system keyring on this platform; the passphrase is prompted for each "
                   "time.\n";
    return base::Ok();
  }
  base::Result<std::string> got = ctx.Keyring->Get();
  if (!got.ok()) {
    if (!base::Is(got.error(), keyring::ErrNotInKeyring)) return std::move(got).error();
    *ctx.Stdout << ctx.Keyring->Name()
                << " available; passphrase not stored. Run: cv passphrase remember\n";
    return base::Ok();
  }
  *ctx.Stdout << "Passphrase is stored in " << ctx.Keyring->Name() << ".\n";
  return base::Ok();
}

// Proves the passphrase against the secret store (creating an empty one when there is none yet)
// before the keyring keeps it, so a mistyped passphrase is never remembered.
base::Status remember(Context& ctx) {
  if (!ctx.Keyring) return keyring::ErrNoKeyring;
  secret::Store found = CV_TRY(openSecrets(ctx));
  const bool exists = found.Exists();
  PassphraseFunc ask = ctx.Passphrase;
  if (!ask) ask = [](bool confirm) { return prompt::Passphrase(confirm); };
  const std::string passphrase = CV_TRY(ask(!exists));

  secret::Store fixed(found.Path(),
                      [passphrase](bool) -> base::Result<std::string> { return passphrase; });
  fixed.WorkFactor = ctx.SecretWorkFactor;
  if (!exists) {
    CV_TRY(fixed.Set("_", ""));
    CV_TRY(fixed.Delete("_"));
    CV_TRY(fixed.Save());
  } else {
    CV_TRY(fixed.Refs());
  }
  CV_TRY(ctx.Keyring->Set(passphrase));
  *ctx.Stdout << "Stored in " << ctx.Keyring->Name()
              << ". You will not be asked again on this machine.\n";
  return base::Ok();
}

base::Status runPassphrase(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "passphrase");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return base::Errorf("usage: cv passphrase <remember|forget|status>");
  const std::string& action = pos[0];
  if (action == "forget") return forget(ctx);
  if (action == "status") return status(ctx);
  if (action == "remember") return remember(ctx);
  return base::Errorf("unknown action {}; try remember, forget or status", base::Quote(action));
}

}  // namespace

void registerPassphraseCommand(Commands& table) {
  registerCommand(table, "passphrase", "remember or forget the master passphrase in the OS keyring",
                  runPassphrase);
}

}  // namespace cv::cli
