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
std::string LockPath(std::string_view path) { return ReplaceExt(path, ".lock"); }

base::Result<base::FileLock> LockVault(const std::string& path, std::chrono::milliseconds wait) {
  CV_TRY(base::MkdirAll(base::Dir(path), 0700));
  const std::string lock_path = LockPath(path);
  auto lock = base::FileLock::Acquire(lock_path, wait);
  if (!lock.ok() && base::Is(lock.error(), base::ErrLocked)) {
    return base::Wrap(lock.error(), "the vault is in use by another cv process ({})", lock_path);
  }
  return lock;
}

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = base::Dir(path);
  base::RemoveStaleTemps(dir, kVaultTempPattern);
  base::RemoveStaleTemps(dir, base::TempPatternFor(EncPath(path)));
  base::RemoveStaleTemps(dir, base::TempPatternFor(KeyPath(path)));
}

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
  if (!data.ok() && s.key_ != nullptr && base::Is(data.error(), base::ErrNotExist)) {
    // A key file with a plaintext vault but no sealed one: a conversion was cut short (this is
    // what an interrupted encrypt of older builds left). The plaintext file still holds every
    // record, so it is what the vault is; the next save seals it.
    data = base::ReadFile(path);
  }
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
  // Taken before anything else: whether the vault is sealed must not change between this check
  // and the write, and every writer of the vault's files holds it, so a temporary found while
  // it is held is a dead writer's. Taking it also creates the directory.
  base::FileLock lock = CV_TRY(LockVault(path_));
  if (key_ == nullptr && IsEncrypted(path_)) return ErrEncrypted;
  keepBaseline();
  vault_.Version = kVaultVersion;
  vault_.UpdatedAt = now_();
  stampChanges();
  std::string data = CV_TRY(model::EmitVault(vault_));
  RemoveStaleTemps(path_);
  if (key_ != nullptr) {
    CV_TRY(key_->Seal(EncPath(path_), kSealedName, data));
    // A plaintext file beside the sealed vault was left by a cut-short encrypt or decrypt; the
    // sealed file just written holds everything it did and more.
    CV_TRY(base::RemoveFileDurably(path_));
  } else {
    CV_TRY(base::WriteFileAtomic(path_, data, kVaultTempPattern, 0600, file_ops_));
  }
  loaded_ = cloneVault(vault_);
  return base::Ok();
}

const Store::RefIndex& Store::hostIndex() const {
  if (!hosts_.built) {
    hosts_.first.clear();
    hosts_.second.clear();
    for (size_t i = 0; i < vault_.Hosts.size(); ++i) {
      const model::Host& h = vault_.Hosts[i];
      hosts_.first.emplace(h.ID, i);  // emplace keeps the first
      hosts_.second.emplace(h.Label, i);
      hosts_.second.emplace(h.Address, i);
    }
    hosts_.built = true;
  }
  return hosts_;
}

const Store::RefIndex& Store::recordIndex() const {
  if (!records_.built) {
    records_.first.clear();
    records_.second.clear();
    for (size_t i = 0; i < vault_.Identities.size(); ++i) {
      records_.first.emplace(vault_.Identities[i].ID, i);
    }
    for (size_t i = 0; i < vault_.Groups.size(); ++i) {
      records_.second.emplace(vault_.Groups[i].ID, i);
      records_.second.emplace(vault_.Groups[i].Name, i);
    }
    records_.built = true;
  }
  return records_;
}

namespace {

// The position `index` holds for `ref` when `names(position)` confirms it, or npos. A table can
// only be stale when a reference from Vault() was kept for edits across a lookup; a hit that no
// longer names its record has the table built again.
template <typename Build, typename Names>
size_t lookup(const Build& build, bool& built, bool second, std::string_view ref,
              const Names& names) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto& index = build();
    const auto& map = second ? index.second : index.first;
    auto it = map.find(ref);
    if (it == map.end()) return std::string::npos;
    if (names(it->second)) return it->second;
    built = false;
  }
  return std::string::npos;
}

}  // namespace

size_t Store::hostAt(std::string_view ref, bool by_id) const {
  return lookup([this]() -> const RefIndex& { return hostIndex(); }, hosts_.built, !by_id, ref,
                [&](size_t at) {
                  if (at >= vault_.Hosts.size()) return false;
                  const model::Host& h = vault_.Hosts[at];
                  return by_id ? h.ID == ref : h.Label == ref || h.Address == ref;
                });
}

const model::Group* Store::findGroup(std::string_view ref) const {
  size_t at = lookup([this]() -> const RefIndex& { return recordIndex(); }, records_.built, true,
                     ref, [&](size_t i) {
                       return i < vault_.Groups.size() &&
                              (vault_.Groups[i].ID == ref || vault_.Groups[i].Name == ref);
                     });
  return at == std::string::npos ? nullptr : &vault_.Groups[at];
}

base::Result<model::Host> Store::Host(std::string_view ref) const {
  if (size_t at = hostAt(ref, true); at != std::string::npos) return vault_.Hosts[at];
  if (size_t at = hostAt(ref, false); at != std::string::npos) return vault_.Hosts[at];
  return HostError(ref, ErrNotFound);
}

base::Status Store::AddHost(model::Host host) {
  keepBaseline();
  if (hostAt(host.ID, true) != std::string::npos) return HostError(host.ID, ErrAlreadyExists);
  // The tables stay valid: the new host comes last, so it is the first only for new references.
  const size_t at = vault_.Hosts.size();
  hosts_.first.emplace(host.ID, at);
  hosts_.second.emplace(host.Label, at);
  hosts_.second.emplace(host.Address, at);
  vault_.Hosts.push_back(std::move(host));
  return base::Ok();
}

base::Status Store::UpdateHost(model::Host host) {
  keepBaseline();
  size_t at = hostAt(host.ID, true);
  if (at == std::string::npos) return HostError(host.ID, ErrNotFound);
  vault_.Hosts[at] = std::move(host);
  hosts_.built = false;
  return base::Ok();
}

base::Status Store::RemoveHost(std::string_view id) {
  keepBaseline();
  size_t at = hostAt(id, true);
  if (at == std::string::npos) return HostError(id, ErrNotFound);
  vault_.Hosts.erase(vault_.Hosts.begin() + static_cast<ptrdiff_t>(at));
  hosts_.built = false;
  return base::Ok();
}

base::Result<model::Identity> Store::Identity(std::string_view id) const {
  size_t at = lookup([this]() -> const RefIndex& { return recordIndex(); }, records_.built, false,
                     id, [&](size_t i) {
                       return i < vault_.Identities.size() && vault_.Identities[i].ID == id;
                     });
  if (at != std::string::npos) return vault_.Identities[at];
  return base::Wrap(ErrNotFound, "identity {}: {}", base::Quote(id), ErrNotFound);
}

base::Result<model::Snippet> Store::Snippet(std::string_view ref) const {
  for (const model::Snippet& s : vault_.Snippets) {
    if (s.ID == ref || s.Name == ref) return s;
  }
  return base::Wrap(ErrNotFound, "snippet {}: {}", base::Quote(ref), ErrNotFound);
}

}  // namespace cv::store
