#include "store/store.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "model/yaml.h"
#include "store/changes.h"

namespace cv::store {

const base::Error ErrNotFound("not found");
const base::Error ErrAlreadyExists("already exists");
const base::Error ErrEncrypted("vault is encrypted");

namespace {

constexpr std::string_view kSealedName = "vault";
constexpr std::string_view kTempPattern = ".vault-*.yaml";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// `path` with the extension of its last element replaced by `ext`.
std::string ReplaceExt(std::string_view path, std::string_view ext) {
  size_t dot = path.rfind('.');
  size_t sep = path.find_last_of("/\\");
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    path = path.substr(0, dot);
  }
  std::string out(path);
  out += ext;
  return out;
}

base::Error HostError(std::string_view ref, const base::Error& sentinel) {
  return base::Wrap(sentinel, "host {}: {}", base::Quote(ref), sentinel);
}

}  // namespace

base::Result<std::string> DefaultPath() {
  if (std::string v = Getenv("CORVANE_VAULT"); !v.empty()) return v;
  std::string config = Getenv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = Getenv("HOME");
    if (home.empty()) return base::Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = base::JoinPath(home, ".config");
  }
  return base::JoinPath(base::JoinPath(config, "corvane"), "vault.yaml");
}

std::string EncPath(std::string_view path) { return ReplaceExt(path, ".enc"); }
std::string KeyPath(std::string_view path) { return ReplaceExt(path, ".key"); }
bool IsEncrypted(const std::string& path) { return base::Exists(KeyPath(path)); }

Store::Store(std::string path, std::shared_ptr<const Sealer> key)
    : path_(std::move(path)),
      now_([] { return base::Time::Now(); }),
      key_(std::move(key)),
      file_ops_(base::AtomicFileOps::System()) {
  vault_.Version = kVaultVersion;
}

base::Result<Store> Load(const std::string& path) { return LoadWith(path, nullptr); }

base::Result<Store> LoadWith(const std::string& path, std::shared_ptr<const Sealer> sealer) {
  Store s(path, std::move(sealer));
  if (s.key_ == nullptr && IsEncrypted(path)) return ErrEncrypted;
  base::Result<std::string> data =
      s.key_ != nullptr ? s.key_->Open(EncPath(path), kSealedName) : base::ReadFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return s;  // first run: empty vault
    return base::Wrap(data.error(), "read vault: {}", data.error());
  }
  base::Result<model::Vault> parsed = model::ParseVault(*data);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "parse vault: {}", parsed.error());
  if (parsed->Version > kVaultVersion) {
    return base::Errorf("vault version {} is newer than this build supports ({})",
                        parsed->Version, kVaultVersion);
  }
  s.vault_ = std::move(*parsed);
  s.baseline_kept_ = false;
  return s;
}

void Store::keepBaseline() {
  if (baseline_kept_) return;
  loaded_ = cloneVault(vault_);
  baseline_kept_ = true;
}

base::Status Store::Save() {
  if (key_ == nullptr && IsEncrypted(path_)) return ErrEncrypted;
  keepBaseline();
  vault_.Version = kVaultVersion;
  vault_.UpdatedAt = now_();
  stampChanges();
  CV_TRY(base::MkdirAll(base::Dir(path_), 0700));
  std::string data = CV_TRY(model::EmitVault(vault_));
  if (key_ != nullptr) {
    CV_TRY(key_->Seal(EncPath(path_), kSealedName, data));
  } else {
    CV_TRY(base::WriteFileAtomic(path_, data, kTempPattern, 0600, file_ops_));
  }
  loaded_ = cloneVault(vault_);
  return base::Ok();
}

base::Result<model::Host> Store::Host(std::string_view ref) const {
  for (const model::Host& h : vault_.Hosts) {
    if (h.ID == ref) return h;
  }
  for (const model::Host& h : vault_.Hosts) {
    if (h.Label == ref || h.Address == ref) return h;
  }
  return HostError(ref, ErrNotFound);
}

base::Status Store::AddHost(model::Host host) {
  keepBaseline();
  for (const model::Host& h : vault_.Hosts) {
    if (h.ID == host.ID) return HostError(host.ID, ErrAlreadyExists);
  }
  vault_.Hosts.push_back(std::move(host));
  return base::Ok();
}

base::Status Store::UpdateHost(model::Host host) {
  keepBaseline();
  for (model::Host& h : vault_.Hosts) {
    if (h.ID == host.ID) {
      h = std::move(host);
      return base::Ok();
    }
  }
  return HostError(host.ID, ErrNotFound);
}

base::Status Store::RemoveHost(std::string_view id) {
  keepBaseline();
  auto it = std::find_if(vault_.Hosts.begin(), vault_.Hosts.end(),
                         [&](const model::Host& h) { return h.ID == id; });
  if (it == vault_.Hosts.end()) return HostError(id, ErrNotFound);
  vault_.Hosts.erase(it);
  return base::Ok();
}

base::Result<model::Identity> Store::Identity(std::string_view id) const {
  for (const model::Identity& i : vault_.Identities) {
    if (i.ID == id) return i;
  }
  return base::Wrap(ErrNotFound, "identity {}: {}", base::Quote(id), ErrNotFound);
}

base::Result<model::Snippet> Store::Snippet(std::string_view ref) const {
  for (const model::Snippet& s : vault_.Snippets) {
    if (s.ID == ref || s.Name == ref) return s;
  }
  return base::Wrap(ErrNotFound, "snippet {}: {}", base::Quote(ref), ErrNotFound);
}

}  // namespace cv::store
