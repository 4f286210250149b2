// encrypt, decrypt, passwd, secrets and passphrase as users run them: the built cv in a sandboxed
// HOME, checked through its output, exit code and the files it leaves (or does not leave).
//
// Every secret-store file cv writes uses the full scrypt work factor, so each write and each read
// of such a file costs about a second here; the cases below share files rather than making new
// ones. Files the test writes itself use a small work factor, which also makes reading them cheap.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "crypto/base64.h"
#include "secret/secret.h"
#include "tests/commands/e2e.h"

namespace cv::testsupport {
namespace {

// Hosts that reach the identity ops three ways (a group by id, a group by name, directly), one
// without any identity and one whose identity is missing.
constexpr const char* kVault = R"(version: 1
groups:
    - id: prod
      name: Production
      identity: ops
      jump: bastion
hosts:
    - id: bastion
      address: 203.0.113.7
      label: Bastion
      identity: ops
      endpoints:
          - type: ssh
            port: 2222
    - id: web
      address: 10.0.0.5
      label: Web
      group: prod
      tags:
          - http
          - eu
    - id: db
      address: 10.0.0.6
      group: Production
    - id: bare
      address: 10.0.0.9
    - id: ghost
      address: 10.0.0.10
      identity: missing
identities:
    - id: ops
      username: deploy
      key_path: ~/.ssh/ops
)";

constexpr const char* kTable =
    "ID       NAME      ADDRESS      PORT  USER    GROUP       TAGS\n"
    "bastion  Bastion   203.0.113.7  2222  deploy              \n"
    "web      Web       10.0.0.5     22    deploy  prod        http,eu\n"
    "db       10.0.0.6  10.0.0.6     22    deploy  Production  \n"
    "bare     10.0.0.9  10.0.0.9     22                        \n";

constexpr const char* kPromptLines =
    "The vault will be encrypted with your master passphrase.\n"
    "There is no way to recover it if you forget the passphrase.\n";

constexpr const char* kNewStoreLines =
    "Creating an encrypted secret store.\n"
    "There is no way to recover this passphrase. Keep it somewhere safe.\n";

constexpr const char* kCannotDecrypt =
    "cannot decrypt secrets: wrong passphrase, or the file is damaged\n";

constexpr const char* kNoTerminal =
    "no terminal and no input available to read a secret; pipe it in or set CORVANE_PASSPHRASE\n";

std::string EncPath(const Sandbox& box) { return box.Home() + "/data/vault.enc"; }
std::string KeyPath(const Sandbox& box) { return box.Home() + "/data/vault.key"; }
std::string DataDir(const Sandbox& box) { return box.Home() + "/data"; }

std::string EncryptedOutput(const Sandbox& box) {
  return std::string(kPromptLines) + "\nEncrypted.\n  " + EncPath(box) + "\n  " + KeyPath(box) +
         "\n\nThe plaintext vault has been removed. Back up both files together:\n"
         "one without the other is useless.\n";
}

// Permission bits of the file, or -1 when it cannot be examined.
int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A vault with the ls table of kVault, so one table serves all cases (ghost fails to resolve in a
// table, so the table cases drop it).
std::string VaultWithoutGhost() {
  std::string v = kVault;
  const std::string ghost = "    - id: ghost\n      address: 10.0.0.10\n      identity: missing\n";
  v.erase(v.find(ghost), ghost.size());
  return v;
}

TEST(LockE2E, EncryptAndDecryptRoundTrip) {
  Sandbox box;
  box.WriteVault(VaultWithoutGhost());
  const std::string original = box.Vault();
  const ProcessResult json = box.Run({"ls", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  box.Expect({"ls"}, 0, kTable);

  // A plain vault cannot be decrypted; nothing is touched.
  box.Expect({"decrypt", "--yes"}, 1, "", "cv decrypt: this vault is not encrypted\n");
  EXPECT_EQ(ListDir(DataDir(box)), std::set<std::string>{"vault.yaml"});
  EXPECT_EQ(box.Vault(), original);

  box.Expect({"encrypt"}, 0, EncryptedOutput(box));
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
  EXPECT_EQ(Mode(EncPath(box)), 0600);
  EXPECT_EQ(Mode(KeyPath(box)), 0600);
  // Nonce and tag around the original bytes, none of them readable.
  const std::string sealed = Sandbox::Read(EncPath(box));
  EXPECT_EQ(sealed.size(), original.size() + 40);
  for (const char* clear : {"10.0.0.5", "deploy", "Bastion", "Production"}) {
    EXPECT_EQ(sealed.find(clear), std::string::npos) << clear;
  }
  // The key file: version 1, production Argon2id parameters, a 72-byte wrapped key.
  const std::string keyfile = Sandbox::Read(KeyPath(box));
  auto kf = nlohmann::json::parse(keyfile, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(kf.is_discarded()) << keyfile;
  EXPECT_EQ(kf["version"], 1);
  EXPECT_EQ(kf["kdf"]["memory"], 65536);
  EXPECT_EQ(kf["kdf"]["time"], 3);
  EXPECT_GE(kf["kdf"]["threads"], 1);
  EXPECT_LE(kf["kdf"]["threads"], 4);
  auto salt = crypto::DecodeBase64(kf["kdf"]["salt"].get<std::string>());
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(salt->size(), 16u);
  auto wrapped = crypto::DecodeBase64(kf["wrapped_dek"].get<std::string>());
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped->size(), 72u);
  EXPECT_EQ(keyfile.back(), '\n');

  // The sealed vault lists exactly as the plain one did, with the passphrase from the
  // environment or piped in; a wrong or missing passphrase fails.
  box.Expect({"ls"}, 0, kTable);
  box.Expect({"ls", "--json"}, 0, json.out);
  box.Env()["CORVANE_PASSPHRASE"] = "not the passphrase";
  box.Expect({"ls"}, 1, "", "cv ls: wrong passphrase\n");
  box.Env()["CORVANE_PASSPHRASE"] = std::nullopt;
  box.Expect({"ls"}, 0, kTable, "", std::string(kPassphrase) + "\n");
  box.Expect({"ls"}, 1, "", std::string("cv ls: ") + kNoTerminal);
  box.Env()["CORVANE_PASSPHRASE"] = kPassphrase;

  // Encrypting twice, or decrypting without --yes, changes nothing.
  const std::set<std::string> sealed_files{"vault.enc", "vault.key", "vault.lock"};
  box.Expect({"encrypt"}, 1, "", "cv encrypt: this vault is already encrypted\n");
  box.Expect({"decrypt"}, 1,
             "This writes every host, address, username, tag and snippet\nback to " +
                 box.VaultPath() + " in the clear. Pass --yes to go ahead.\n",
             "cv decrypt: not confirmed\n");
  box.Env()["CORVANE_PASSPHRASE"] = "not the passphrase";
  box.Expect({"decrypt", "--yes"}, 1, "", "cv decrypt: wrong passphrase\n");
  box.Env()["CORVANE_PASSPHRASE"] = kPassphrase;
  EXPECT_EQ(ListDir(DataDir(box)), sealed_files);
  EXPECT_EQ(Sandbox::Read(EncPath(box)), sealed);
  EXPECT_EQ(Sandbox::Read(KeyPath(box)), keyfile);

  box.Expect({"decrypt", "--yes"}, 0, "Decrypted to " + box.VaultPath() + "\n");
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.lock", "vault.yaml"}));
  EXPECT_EQ(box.Vault(), original);
  EXPECT_EQ(Mode(box.VaultPath()), 0600);
  box.Expect({"ls"}, 0, kTable);
}

// What an interrupted encrypt or decrypt leaves (of this build or of older ones) still lists the
// whole vault, and running the command again finishes the job; a plaintext copy never stays.
TEST(LockE2E, CutShortConversionsLoadAndFinish) {
  Sandbox box;
  box.WriteVault(VaultWithoutGhost());
  const std::string original = box.Vault();

  // A sealed file without its key file (an encrypt cut short before the key file): the vault is
  // the plaintext file, and encrypt replaces the unreadable leftover.
  { std::ofstream(EncPath(box)) << "stale"; }
  box.Expect({"ls"}, 0, kTable);
  box.Expect({"encrypt"}, 0, EncryptedOutput(box));
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
  box.Expect({"ls"}, 0, kTable);

  // A plaintext file beside the sealed vault (cut short after the key file, or a decrypt cut
  // short before it removed the key file): the sealed vault is read, encrypt removes the copy,
  // and so does the next change.
  box.WriteVault("version: 1\n");
  box.Expect({"ls"}, 0, kTable);
  box.Expect({"encrypt"}, 0, EncryptedOutput(box).substr(std::string(kPromptLines).size()));
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
  box.Expect({"encrypt"}, 1, "", "cv encrypt: this vault is already encrypted\n");
  box.WriteVault("version: 1\n");
  box.Expect({"add", "--id", "x", "--address", "10.0.0.99"}, 0, "Added 10.0.0.99 (10.0.0.99)\n");
  EXPECT_FALSE(Sandbox::Exists(box.VaultPath()));
  box.Expect({"rm", "x"}, 0, "Removed x\n");

  // Decrypt replaces such a copy with the sealed vault.
  box.WriteVault("version: 1\n");
  box.Expect({"decrypt", "--yes"}, 0, "Decrypted to " + box.VaultPath() + "\n");
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.lock", "vault.yaml"}));
  box.Expect({"ls"}, 0, kTable);

  // What an encrypt of older builds left when killed after writing the key file: the key file
  // beside the plaintext vault, no sealed file. The whole vault lists; the next change seals it.
  box.Expect({"encrypt"}, 0, EncryptedOutput(box));
  ASSERT_EQ(::rename(EncPath(box).c_str(), (DataDir(box) + "/saved.enc").c_str()), 0);
  box.WriteVault(original);
  box.Expect({"ls"}, 0, kTable);
  box.Expect({"add", "--id", "x", "--address", "10.0.0.99"}, 0, "Added 10.0.0.99 (10.0.0.99)\n");
  EXPECT_EQ(ListDir(DataDir(box)),
            (std::set<std::string>{"saved.enc", "vault.enc", "vault.key", "vault.lock"}));
  EXPECT_EQ(Sandbox::Read(EncPath(box)).find("10.0.0.5"), std::string::npos);
  box.Expect({"rm", "x"}, 0, "Removed x\n");
  box.Expect({"ls"}, 0, kTable);
}

TEST(LockE2E, NewPassphraseFromPipedInput) {
  Sandbox box;
  box.WriteVault(VaultWithoutGhost());
  box.Env()["CORVANE_PASSPHRASE"] = std::nullopt;
  const std::set<std::string> plain{"vault.yaml"};
  struct Case {
    std::string in;
    std::string err;
  };
  // Each failure happens before any file is made. The confirming prompt announces a secret
  // store, as it does for every new master passphrase.
  for (const Case& c : std::vector<Case>{
           {"", kNoTerminal},
           {"seven77\nseven77\n", "passphrase must be at least 8 characters\n"},
           {"eight888\neight889\n", "passphrases do not match\n"},
           {"eight888\n", kNoTerminal},
       }) {
    box.Expect({"encrypt"}, 1, kPromptLines, std::string(kNewStoreLines) + "cv encrypt: " + c.err,
               c.in);
    EXPECT_EQ(ListDir(DataDir(box)), plain) << c.in;
  }
  // Eight characters, three of them multi-byte, are enough.
  const std::string pass = "pässwörð";
  box.Expect({"encrypt"}, 0, EncryptedOutput(box), kNewStoreLines, pass + "\n" + pass + "\r\n");
  box.Expect({"ls"}, 0, kTable, "", pass + "\r\n");
  box.Env()["CORVANE_PASSPHRASE"] = kPassphrase;
  box.Expect({"ls"}, 1, "", "cv ls: wrong passphrase\n");
}

TEST(LockE2E, EncryptWithoutAVaultThenWorkSealed) {
  Sandbox box;
  box.Expect({"encrypt"}, 0, EncryptedOutput(box));
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}));
  box.Expect({"ls"}, 0,
             "No hosts yet. Add one:\n\n  cv add --id myhost --address 192.0.2.10 --user root\n");
  // Changes to a sealed vault stay sealed, the host password included.
  box.Expect({"add", "--id", "web", "--address", "10.0.0.5", "--user", "deploy"}, 0,
             "Added 10.0.0.5 (10.0.0.5)\n");
  box.Expect({"passwd", "web"}, 0, "Stored the password for 10.0.0.5 (encrypted, ref pw_id_web)\n",
             "", "hunter22\n");
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"secrets.age", "secrets.lock",
                                                          "vault.enc", "vault.key", "vault.lock"}));
  EXPECT_EQ(Sandbox::Read(EncPath(box)).find("10.0.0.5"), std::string::npos);
  box.Expect({"ls", "--json"}, 0,
             "[\n  {\n    \"id\": \"web\",\n    \"address\": \"10.0.0.5\",\n    \"port\": 22,\n"
             "    \"user\": \"deploy\",\n    \"identity\": \"id_web\",\n    \"password\": true\n"
             "  }\n]\n");
}

// The `password` field of every host in ls --json, in vault order.
std::string PasswordFlags(Sandbox& box) {
  const ProcessResult r = box.Run({"ls", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto list = nlohmann::json::parse(r.out, nullptr, false);
  std::string flags;
  for (const auto& h : list) flags += h["id"].get<std::string>() + "=" + h["password"].dump() + " ";
  return flags;
}

TEST(PasswdE2E, StoreListAndClear) {
  Sandbox box;
  box.WriteVault(kVault);
  const std::string usage = "cv passwd: usage: cv passwd <host> [--clear]\n";
  box.Expect({"passwd"}, 1, "", usage);
  box.Expect({"passwd", "web", "db"}, 1, "", usage);
  box.Expect({"passwd", "nope"}, 1, "", "cv passwd: host \"nope\": not found\n");
  box.Expect({"passwd", "bare"}, 1, "",
             "cv passwd: host 10.0.0.9 has no identity; add one with --user first\n");
  box.Expect({"passwd", "ghost"}, 1, "", "cv passwd: identity \"missing\": not found\n");

  // Without a secret store nothing is asked: clearing succeeds and creates no file, an empty
  // password fails before the store is opened.
  box.Env()["CORVANE_PASSPHRASE"] = std::nullopt;
  box.Expect({"passwd", "web", "--clear"}, 0, "Removed the password for Web\n");
  box.Expect({"passwd", "web"}, 1, "", "cv passwd: empty password; use --clear to remove one\n",
             "\n");
  box.Expect({"secrets"}, 0, "No secrets stored yet. Add one with: cv passwd <host>\n");
  EXPECT_EQ(ListDir(DataDir(box)), (std::set<std::string>{"vault.lock", "vault.yaml"}));

  // The first password creates the store: the password line first, then the new master
  // passphrase twice, all from one pipe. The password belongs to the identity, so every host
  // that resolves to ops has one.
  const std::string pass = kPassphrase;
  const std::string secret = "s3cret: \"with\" a colon";
  box.Expect({"passwd", "Web"}, 0, "Stored the password for Web (encrypted, ref pw_ops)\n",
             kNewStoreLines, secret + "\n" + pass + "\n" + pass + "\n");
  EXPECT_EQ(ListDir(DataDir(box)),
            (std::set<std::string>{"secrets.age", "secrets.lock", "vault.lock", "vault.yaml"}));
  EXPECT_EQ(Mode(box.SecretsPath()), 0600);
  EXPECT_NE(box.Vault().find("      password_ref: pw_ops\n"), std::string::npos) << box.Vault();
  EXPECT_EQ(PasswordFlags(box), "bastion=true web=true db=true bare=false ghost=false ");
  {
    secret::Store read(box.SecretsPath(), [&](bool) { return base::Result<std::string>(pass); });
    auto value = read.Get("pw_ops");
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(*value, secret);
  }

  box.Env()["CORVANE_PASSPHRASE"] = kPassphrase;
  box.Expect({"secrets"}, 0, "pw_ops\n");
  // A wrong master passphrase fails and changes neither file.
  const std::string vault = box.Vault();
  const std::string secrets = Sandbox::Read(box.SecretsPath());
  box.Env()["CORVANE_PASSPHRASE"] = "not the passphrase";
  box.Expect({"secrets"}, 1, "", std::string("cv secrets: ") + kCannotDecrypt);
  box.Expect({"passwd", "db"}, 1, "", std::string("cv passwd: ") + kCannotDecrypt, "other\n");
  EXPECT_EQ(box.Vault(), vault);
  EXPECT_EQ(Sandbox::Read(box.SecretsPath()), secrets);

  // Clearing through any host that shares the identity clears it for all.
  box.Env()["CORVANE_PASSPHRASE"] = kPassphrase;
  box.Expect({"passwd", "--clear", "bastion"}, 0, "Removed the password for Bastion\n");
  EXPECT_EQ(box.Vault().find("password_ref"), std::string::npos) << box.Vault();
  EXPECT_EQ(PasswordFlags(box), "bastion=false web=false db=false bare=false ghost=false ");
  box.Expect({"secrets"}, 0, "");
  EXPECT_EQ(ListDir(DataDir(box)),
            (std::set<std::string>{"secrets.age", "secrets.lock", "vault.lock", "vault.yaml"}));
}

TEST(SecretsE2E, ListsNamesInByteOrderNeverValues) {
  Sandbox box;
  {
    secret::Store s(box.SecretsPath(), [](bool) { return base::Result<std::string>(kPassphrase); });
    s.WorkFactor = 10;
    for (const char* ref : {"sync_identity", "pw_b", "pw_a", "conflict_x", "Zeta"}) {
      ASSERT_TRUE(s.Set(ref, std::string("value of ") + ref).ok());
    }
    ASSERT_TRUE(s.Save().ok());
  }
  box.Expect({"secrets"}, 0, "Zeta\nconflict_x\npw_a\npw_b\nsync_identity\n");
  // The passphrase piped in works as well as the environment.
  box.Env()["CORVANE_PASSPHRASE"] = std::nullopt;
  box.Expect({"secrets"}, 0, "Zeta\nconflict_x\npw_a\npw_b\nsync_identity\n", "",
             std::string(kPassphrase) + "\n");
  box.Expect({"secrets"}, 1, "", std::string("cv secrets: ") + kNoTerminal);

  // A damaged file reads like a wrong passphrase.
  std::ofstream(box.SecretsPath(), std::ios::trunc) << "age-encryption.org/v1\n-> X25519 junk\n";
  box.Env()["CORVANE_PASSPHRASE"] = kPassphrase;
  box.Expect({"secrets"}, 1, "", std::string("cv secrets: ") + kCannotDecrypt);
}

// This build has no keyring: status says so, remember and forget fail, and nothing is written.
TEST(PassphraseE2E, WithoutAKeyring) {
  Sandbox box;
  const std::string usage = "cv passphrase: usage: cv passphrase <remember|forget|status>\n";
  box.Expect({"passphrase"}, 1, "", usage);
  box.Expect({"passphrase", "status", "forget"}, 1, "", usage);
  box.Expect({"passphrase", "status"}, 0,
             "No system keyring on this platform; the passphrase is prompted for each time.\n");
  box.Expect({"passphrase", "remember"}, 1, "", "cv passphrase: no system keyring available\n");
  box.Expect({"passphrase", "forget"}, 1, "", "cv passphrase: no system keyring available\n");
  box.Expect({"passphrase", "Status"}, 1, "",
             "cv passphrase: unknown action \"Status\"; try remember, forget or status\n");
  EXPECT_FALSE(Sandbox::Exists(DataDir(box)));
}

}  // namespace
}  // namespace cv::testsupport
