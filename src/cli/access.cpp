/*
 * Turns the settings in a Context into open stores. On the vault side a path is resolved, a sealed
 * vault gets its key from unlockVault, and the store is loaded through a KeySealer around that
 * key; ctx.vaultKey carries the key from one call to the next. On the secrets side
 * identityPassword goes through openSecrets, whose passphrase function tries the keyring before
 * any prompt.
 */
#include "cli/access.h"

#include <unistd.h>

#include <fmt/format.h>

#include "atrest/key.h"
#include "keyring/keyring.h"
#include "prompt/prompt.h"
#include "vaultseal/seal.h"

namespace cv::cli {

base::Result<std::string> readPassword(Context& ctx, const std::string& prompt) {
  if (ctx.AskPassword) return ctx.AskPassword(prompt);
  return prompt::Password(prompt);
}

std::string vaultPath(const Context& ctx) {
  if (!ctx.VaultPath.empty()) return ctx.VaultPath;
  auto path = store::DefaultPath();
  // A failed lookup becomes an empty string, which both open functions turn into their own error.
  return path.ok() ? *path : "";
}

base::Result<store::Store> openStore(Context& ctx) {
  const std::string path = vaultPath(ctx);
  if (path.empty()) return base::Errorf("cannot work out where the vault lives");
  if (!store::IsEncrypted(path)) return store::Load(path);
  std::shared_ptr<atrest::Key> key = CV_TRY(unlockVault(ctx, path));
  return store::LoadWith(path, std::make_shared<vaultseal::KeySealer>(std::move(key)));
}

base::Result<store::Store> openStoreForChange(Context& ctx) {
  const std::string path = vaultPath(ctx);
  if (path.empty()) return base::Errorf("cannot work out where the vault lives");
  // Called only to fill ctx.vaultKey; the call under the lock then finds the key there and does
  // not ask again.
  if (store::IsEncrypted(path)) CV_TRY(unlockVault(ctx, path));
  base::FileLock lock = CV_TRY(store::LockVault(path));
  // Sealed or not is decided again under the lock: another command may have converted the vault
  // meanwhile.
  base::Result<store::Store> st = store::IsEncrypted(path)
                                      ? store::LoadWith(path, std::make_shared<vaultseal::KeySealer>(
                                                                  CV_TRY(unlockVault(ctx, path))))
                                      : store::Load(path);
  // The lock now lives as long as the store. After a failed load it stays in the local variable
  // and ends with this function.
  if (st.ok()) st->Hold(std::move(lock));
  return st;
}

base::Result<std::shared_ptr<atrest::Key>> unlockVault(Context& ctx, const std::string& path) {
  if (ctx.vaultKey != nullptr) return ctx.vaultKey;
  if (!ctx.Passphrase) {
    return base::Errorf("the vault is encrypted and there is no way to ask for the passphrase here");
  }
  std::string passphrase = CV_TRY(ctx.Passphrase(false));
  auto key = atrest::Open(store::KeyPath(path), passphrase);
  // Wiped before the result is checked, so success and failure both clear it; a plain memset on a
  // dying buffer could be optimised away.
  explicit_bzero(passphrase.data(), passphrase.size());
  if (!key.ok()) return std::move(key).error();  // ErrWrongPassphrase reads "wrong passphrase"
  // Reached only with a key that opened, so a wrong passphrase leaves the cache empty and a later
  // call asks afresh.
  ctx.vaultKey = std::make_shared<atrest::Key>(std::move(key).value());
  return ctx.vaultKey;
}

PassphraseFunc keyringPassphrase(std::shared_ptr<keyring::Backend> backend,
                                 PassphraseFunc fallback) {
  return [backend = std::move(backend),
          fallback = std::move(fallback)](bool confirm) -> base::Result<std::string> {
    // When a new passphrase is being chosen, the stored old one must not answer for the user.
    if (!confirm && backend != nullptr) {
      auto stored = backend->Get();
      if (stored.ok() && !stored->empty()) return stored;
    }
    return fallback(confirm);
  };
}

base::Result<secret::Store> openSecrets(Context& ctx) {
  std::string path = ctx.SecretsPath;
  if (path.empty()) path = CV_TRY(secret::DefaultPath());
  PassphraseFunc fallback = ctx.Passphrase;
  if (!fallback) fallback = [](bool confirm) { return prompt::Passphrase(confirm); };
  secret::Store store = secret::New(path, keyringPassphrase(ctx.Keyring, std::move(fallback)));
  store.WorkFactor = ctx.SecretWorkFactor;
  return store;
}

base::Result<std::string> identityPassword(Context& ctx, const model::Identity& identity) {
  if (identity.PasswordRef.empty()) return std::string();
  secret::Store secrets = CV_TRY(openSecrets(ctx));
  // Checked before Get, which would need the passphrase.
  if (!secrets.Exists()) return std::string();
  auto password = secrets.Get(identity.PasswordRef);
  // Only a missing entry counts as having no password; a wrong passphrase or a damaged file still
  // reaches the caller.
  if (!password.ok() && base::Is(password.error(), secret::ErrSecretNotFound)) {
    return std::string();
  }
  return password;
}

void usePrompts(Context& ctx) {
  // None of these lambdas captures ctx, so the context can be returned by value, as Default does.
  ctx.Passphrase = [](bool confirm) { return prompt::Passphrase(confirm); };
  ctx.KeyPassphrase = [](const std::string& path) {
    return prompt::Password(fmt::format("Passphrase for {}", path));
  };
  ctx.AskPassword = [](const std::string& text) { return prompt::Password(text); };
}

}  // namespace cv::cli
