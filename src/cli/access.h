#pragma once
// How commands reach the vault and the secret store: the vault is unlocked at most once per run
// (the key is cached in the context), the secret store is opened lazily so its passphrase is
// asked only when a secret is really needed, and host passwords come from it by reference.

#include <memory>
#include <string>

#include "base/result.h"
#include "cli/cli.h"
#include "model/vault.h"
#include "secret/secret.h"
#include "store/store.h"

namespace cv::cli {

/// The context's AskPassword, or the terminal prompt when the context has none.
[[nodiscard]] base::Result<std::string> readPassword(Context& ctx, const std::string& prompt);

/// The context's VaultPath, else the vault's default path; empty when neither yields one.
[[nodiscard]] std::string vaultPath(const Context& ctx);

/// The vault, unlocked first when it is sealed. Every command that needs the vault calls this.
[[nodiscard]] base::Result<store::Store> openStore(Context& ctx);

/// openStore for a command that changes the vault: the store also holds the vault's lock
/// (store::LockVault) from before the read until it is destroyed, so that two commands changing
/// the vault at once both land. A sealed vault is unlocked before the lock is taken, so that a
/// passphrase prompt never keeps other commands waiting.
[[nodiscard]] base::Result<store::Store> openStoreForChange(Context& ctx);

/// The vault's data key: the cached one, else unlocked with one passphrase question (no retry)
/// and cached in ctx.vaultKey.
[[nodiscard]] base::Result<std::shared_ptr<atrest::Key>> unlockVault(Context& ctx,
                                                                     const std::string& path);

/// A passphrase function that asks the keyring first when an existing passphrase is wanted and
/// a backend is present; otherwise, or when the keyring has nothing usable, `fallback`.
[[nodiscard]] PassphraseFunc keyringPassphrase(std::shared_ptr<keyring::Backend> backend,
                                               PassphraseFunc fallback);

/// The secret store, not read yet: path from ctx.SecretsPath or the default, passphrase from the
/// keyring or ctx.Passphrase (the terminal prompt when the context has none), work factor from
/// ctx.SecretWorkFactor.
[[nodiscard]] base::Result<secret::Store> openSecrets(Context& ctx);

/// The identity's stored password, or empty when it has none: no reference, no secret store
/// file (then nothing is asked), or a reference the store does not hold.
[[nodiscard]] base::Result<std::string> identityPassword(Context& ctx,
                                                         const model::Identity& identity);

/// Sets the context's Passphrase, KeyPassphrase and AskPassword to the terminal prompts.
void usePrompts(Context& ctx);

}  // namespace cv::cli
