#include "cli/keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"
#include "cli/access.h"
#include "cli/cli.h"
#include "cli/json.h"
#include "cli/openssh_key.h"
#include "cli/table.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "sshx/path.h"
#include "store/store.h"

namespace cv::cli {
namespace {

base::Result<std::string> sshDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Errorf("$HOME is not defined");
  return base::JoinPath(home, ".ssh");
}

base::Result<uint32_t> randomCheck() {
  uint32_t v = 0;
  CV_TRY(crypto::RandomFill({reinterpret_cast<uint8_t*>(&v), sizeof v}));
  return v;
}

// Files OpenSSH itself reads or writes in ~/.ssh. A key written under one of these names would
// be read as configuration, trusted host keys or login rules (or, for rc, run at every login).
constexpr std::string_view kOpenSSHFiles[] = {
    "config",          "known_hosts",        "known_hosts2", "known_hosts.old",
    "authorized_keys", "authorized_keys2",   "environment",  "rc",
    "agent",           "authorized_principals",
};

base::Status checkName(const std::string& name) {
  if (name.empty()) return base::Errorf("--name is required");
  if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    return base::Errorf("--name must be a file name, not a path");
  }
  for (std::string_view own : kOpenSSHFiles) {
    if (name == own) {
      return base::Errorf("--name {} is one of OpenSSH's own files in ~/.ssh; choose another name",
                          base::Quote(name));
    }
  }
  return base::Ok();
}

// The comment ends the public key's one line: a line break in it would start a second line (in
// authorized_keys, a second key entry) and other control characters can rewrite a terminal.
bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

base::Status keyGen(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "key gen");
  std::string* name = fs.String("name", "", "key file name under ~/.ssh (required)");
  std::string* comment = fs.String("comment", "", "comment embedded in the public key");
  CV_TRY(parse(fs, args));
  CV_TRY(checkName(*name));
  const std::string text = comment->empty() ? defaultComment() : *comment;
  if (hasControl(text)) {
    if (!comment->empty()) {
      return base::Errorf("--comment must not contain line breaks or other control characters");
    }
    return base::Errorf("the default comment {} holds control characters; pass --comment",
                        base::Quote(text));
  }

  const std::string dir = CV_TRY(sshDir());
  CV_TRY(base::MkdirAll(dir, 0700));
  const std::string path = base::JoinPath(dir, *name);
  if (base::Exists(path)) return base::Errorf("{} already exists", path);
  if (base::Exists(path + ".pub")) return base::Errorf("{}.pub already exists", path);

  crypto::Ed25519KeyPair key = CV_TRY(crypto::Ed25519Generate());
  const uint32_t check = CV_TRY(randomCheck());
  crypto::SecretBytes pem = marshalPrivateKey(key, text, check);
  CV_TRY(writeFile(path, pem.str(), 0600));
  if (auto st = writeFile(path + ".pub", authorizedKey(key.public_key) + " " + text + "\n", 0644);
      !st.ok()) {
    // Nothing uses the private key yet; left alone it would block every retry ("already exists").
    (void)base::RemoveFileDurably(path);
    return st;
  }

  std::ostream& out = *ctx.Stdout;
  out << "Created " << path << " and " << path << ".pub\n\n"
      << "Install it on a host with:\n  ssh-copy-id -i " << path << ".pub user@host\n\n"
      << "Then point a host at it:\n  cv add --id myhost --address 10.0.0.1 --user root --key "
      << path << "\n";
  return base::Ok();
}

// A key reached through a symbolic link counts as present only when the link's target exists.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string keyColumn(const std::string& key_path) {
  if (key_path.empty()) return "-";
  base::Result<std::string> expanded = sshx::ExpandPath(key_path);
  if (expanded.ok() && !fileExists(*expanded)) return TableCell(key_path) + "  (missing)";
  return TableCell(key_path);
}

base::Status keyLs(Context& ctx, const std::vector<std::string>& args) {
  auto fs = flagSet(ctx, "key ls");
  bool* json = fs.Bool("json", false, "print JSON instead of a table");
  CV_TRY(parse(fs, args));
  store::Store st = CV_TRY(openStore(ctx));
  const auto& identities = st.Vault().Identities;

  if (*json) {
    Json list = Json::array();
    for (const model::Identity& id : identities) {
      Json obj = Json::object();
      obj["id"] = id.ID;
      if (!id.Name.empty()) obj["name"] = id.Name;
      obj["username"] = id.Username;
      if (!id.KeyPath.empty()) obj["key_path"] = id.KeyPath;
      obj["password"] = !id.PasswordRef.empty();
      list.push_back(std::move(obj));
    }
    return writeJSON(*ctx.Stdout, list);
  }
  if (identities.empty()) {
    *ctx.Stdout << "No identities yet. One is created when you add a host with --user.\n";
    return base::Ok();
  }
  Table table;
  table.Write("ID\tUSER\tKEY\tPASSWORD\n");
  for (const model::Identity& id : identities) {
    table.Write(TableCell(id.ID) + "\t" + TableCell(id.Username) + "\t" + keyColumn(id.KeyPath) +
                "\t" + (id.PasswordRef.empty() ? "-" : "stored") + "\n");
  }
  table.Flush(*ctx.Stdout);
  return base::Ok();
}

base::Status runKey(Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return base::Errorf("usage: cv key <gen|ls> [arguments]");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "gen") return keyGen(ctx, rest);
  if (args[0] == "ls") return keyLs(ctx, rest);
  return base::Errorf("unknown subcommand {}; try gen or ls", base::Quote(args[0]));
}

}  // namespace

std::string defaultComment() {
  const char* user = std::getenv("USER");
  std::string who = (user != nullptr && *user != '\0') ? user : "corvane";
  char host[256] = {};
  std::string machine = "local";
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') machine = host;
  return who + "@" + machine;
}

base::Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  base::Status st = base::CreateFileAtomic(path, data, base::TempPatternFor(path), mode);
  if (!st.ok() && base::Is(st.error(), base::ErrExist)) {
    return base::Wrap(st.error(), "{} already exists", path);
  }
  return st;
}

void registerKeyCommands(Commands& table) {
  registerCommand(table, "key", "manage SSH keys (gen, ls)", runKey);
}

}  // namespace cv::cli
