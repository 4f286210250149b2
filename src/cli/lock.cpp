#include "cli/lock.h"

#include "atrest/key.h"
#include "atrest/params.h"
#include "base/strings.h"
#include "cli/access.h"
#include "cli/cli.h"
#include "cli/hosts.h"
#include "secret/secret.h"
#include "store/store.h"
#include "vaultseal/seal.h"

namespace cv::cli {
namespace {

base::Result<std::string> lockPath(const Context& ctx) {
  std::string path = vaultPath(ctx);
  if (path.empty()) return base::Errorf("cannot work out where the vault lives");
  return path;
}

// The success text of encrypt.
void printEncrypted(Context& ctx, const std::string& path) {
  *ctx.Stdout << "\nEncrypted.\n  " << store::EncPath(path) << "\n  " << store::KeyPath(path) << "\n"
              << "\nThe plaintext vault has been removed. Back up both files together:\n"
                 "one without the other is useless.\n";
}

base::Status runEncrypt(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "encrypt");
  CV_TRY(parse(fs, args));
  const std::string path = CV_TRY(lockPath(ctx));
  if (store::IsEncrypted(path)) {
    // A plaintext file beside a sealed vault is what an interrupted encrypt or decrypt leaves;
    // encrypting again is how a user finishes the job. A sealed save removes it.
    if (!base::Exists(path) || !base::Exists(store::EncPath(path))) {
      return base::Errorf("this vault is already encrypted");
    }
    store::Store st = CV_TRY(openStoreForChange(ctx));
    CV_TRY(st.Save());
    printEncrypted(ctx, path);
    return base::Ok();
  }
  if (!ctx.Passphrase) return base::Errorf("no way to ask for a passphrase here");

  std::ostream& out = *ctx.Stdout;
  out << "The vault will be encrypted with your master passphrase.\n"
         "There is no way to recover it if you forget the passphrase.\n";
  out.flush();
  const std::string passphrase = CV_TRY(ctx.Passphrase(true));
  const atrest::Params params = CV_TRY(atrest::ProdParams());
  // The key file is written by Encrypt once the sealed vault is in place, so that no
  // interruption leaves a key file without the sealed vault it belongs to.
  auto key = std::make_shared<atrest::Key>(
      CV_TRY(atrest::Generate(store::KeyPath(path), passphrase, params)));
  CV_TRY(vaultseal::Encrypt(path, key));
  ctx.vaultKey = key;
  printEncrypted(ctx, path);
  return base::Ok();
}

base::Status runDecrypt(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "decrypt");
  bool* yes = fs.Bool("yes", false, "do not ask for confirmation");
  CV_TRY(parse(fs, args));
  const std::string path = CV_TRY(lockPath(ctx));
  if (!store::IsEncrypted(path)) return base::Errorf("this vault is not encrypted");
  if (!*yes) {
    *ctx.Stdout << "This writes every host, address, username, tag and snippet\n"
                << "back to " << path << " in the clear. Pass --yes to go ahead.\n";
    return base::Errorf("not confirmed");
  }
  std::shared_ptr<atrest::Key> key = CV_TRY(unlockVault(ctx, path));
  CV_TRY(vaultseal::Decrypt(path, key));
  ctx.vaultKey.reset();
  *ctx.Stdout << "Decrypted to " << path << "\n";
  return base::Ok();
}

base::Status runPasswd(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "passwd");
  bool* clear = fs.Bool("clear", false, "remove the stored password instead");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return base::Errorf("usage: cv passwd <host> [--clear]");

  store::Store st = CV_TRY(openStoreForChange(ctx));
  const model::Host host = CV_TRY(st.Host(pos[0]));
  const store::Resolved resolved = CV_TRY(st.Resolve(host));
  const std::string& identity_id = resolved.Identity.ID;
  if (identity_id.empty()) {
    return base::Errorf("host {} has no identity; add one with --user first", host.Title());
  }
  secret::Store secrets = CV_TRY(openSecrets(ctx));
  const std::string ref = passwordRef(identity_id);

  if (*clear) {
    // Without a secret store file there is nothing to delete; opening one here would ask for a
    // new master passphrase just to remove nothing.
    if (secrets.Exists()) {
      base::Status del = secrets.Delete(ref);
      if (!del.ok() && !base::Is(del.error(), secret::ErrSecretNotFound)) return del;
    }
    CV_TRY(setPasswordRef(st, identity_id, ""));
    CV_TRY(secrets.Save());
    CV_TRY(st.Save());
    afterSave(ctx, st);
    *ctx.Stdout << "Removed the password for " << host.Title() << "\n";
    return base::Ok();
  }

  const std::string password = CV_TRY(readPassword(
      ctx, fmt::format("Password for {}@{}", resolved.Identity.Username, host.Address)));
  if (password.empty()) return base::Errorf("empty password; use --clear to remove one");
  CV_TRY(secrets.Set(ref, password));
  CV_TRY(setPasswordRef(st, identity_id, ref));
  CV_TRY(secrets.Save());
  CV_TRY(st.Save());
  afterSave(ctx, st);
  *ctx.Stdout << "Stored the password for " << host.Title() << " (encrypted, ref " << ref << ")\n";
  return base::Ok();
}

}  // namespace

void registerLockCommands(Commands& table) {
  registerCommand(table, "decrypt", "remove encryption from the vault", runDecrypt);
  registerCommand(table, "encrypt", "encrypt the vault on this machine", runEncrypt);
  registerCommand(table, "passwd", "set or change a host password", runPasswd);
}

}  // namespace cv::cli
