#pragma once
// The open vault: where its file lives, loading and saving it (plain or sealed), change stamps,
// lookups and edits, and host resolution through groups.
//
// A Store is used by one task at a time and holds no lock; it lives for one command.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/result.h"
#include "base/time.h"
#include "model/vault.h"
#include "store/sealer.h"

namespace cv::store {

extern const base::Error ErrNotFound;       // "not found"
extern const base::Error ErrAlreadyExists;  // "already exists"
extern const base::Error ErrEncrypted;      // "vault is encrypted"

/// The vault format this build reads and writes.
inline constexpr int64_t kVaultVersion = 1;

/// $CORVANE_VAULT, else <config dir>/corvane/vault.yaml with the config dir from
/// $XDG_CONFIG_HOME or $HOME/.config. Fails only when neither variable is set.
[[nodiscard]] base::Result<std::string> DefaultPath();

/// The sealed vault and the key file beside `path`: the last element's extension replaced by
/// ".enc" / ".key" (appended when there is none; a dot in a directory name does not count).
[[nodiscard]] std::string EncPath(std::string_view path);
[[nodiscard]] std::string KeyPath(std::string_view path);
/// A vault is sealed exactly when its key file exists.
[[nodiscard]] bool IsEncrypted(const std::string& path);

/// The vault's lock file beside it: the extension replaced by ".lock", as for EncPath.
[[nodiscard]] std::string LockPath(std::string_view path);
/// How long LockVault waits for another process to finish with the vault.
inline constexpr std::chrono::milliseconds kLockWait{60000};
/// Takes the vault's lock (creating the vault's directory, 0700, when missing). Commands that
/// read, change and save the vault hold it from before the read until after the save, so that
/// two of them never write over each other's change; Save takes it for its own span too. Busy
/// for longer than `wait`: "the vault is in use by another cv process (%s)", which
/// Is(base::ErrLocked).
[[nodiscard]] base::Result<base::FileLock> LockVault(const std::string& path,
                                                     std::chrono::milliseconds wait = kLockWait);

/// Temporary-file pattern of the plaintext vault's atomic writes. Sealed files and key files
/// use base::TempPatternFor.
inline constexpr std::string_view kVaultTempPattern = ".vault-*.yaml";
/// Removes the temporaries that killed saves of the vault at `path` left behind: plaintext
/// vault copies, sealed files and key files. Temporaries still being written stay.
void RemoveStaleTemps(const std::string& path);

/// A host with its effective settings after inheritance through its group chain.
struct Resolved {
  model::Host Host;
  int64_t Port = 0;
  model::Identity Identity;
  std::string Jump;
  model::Env Env;
};

/// The port of the host's first "ssh" endpoint, or 0 when it has none.
[[nodiscard]] int64_t endpointPort(const model::Host& host);

class Store;
/// LoadWith(path, nullptr).
[[nodiscard]] base::Result<Store> Load(const std::string& path);
/// Opens the vault at `path`; `sealer` is the vault's data key, or null when there is none. A
/// missing file gives an empty vault. With a key, a missing sealed file beside an existing
/// plaintext file (a conversion between the two that was cut short) reads the plaintext file;
/// the next Save seals it and removes the plaintext file.
[[nodiscard]] base::Result<Store> LoadWith(const std::string& path,
                                           std::shared_ptr<const Sealer> sealer);

class Store {
 public:
  using Clock = std::function<base::Time()>;

  [[nodiscard]] const std::string& Path() const { return path_; }
  /// The live vault; callers read and edit it in place. Read through a const Store where
  /// nothing is edited: the first mutable access copies the baseline (see keepBaseline). Edits
  /// go through a reference taken after the last lookup (Host, Identity, Resolve, ...): the
  /// lookups keep tables that each mutable access discards.
  [[nodiscard]] model::Vault& Vault() {
    keepBaseline();
    hosts_.built = records_.built = false;
    return vault_;
  }
  [[nodiscard]] const model::Vault& Vault() const { return vault_; }
  [[nodiscard]] std::vector<model::Host>& Hosts() {
    keepBaseline();
    hosts_.built = false;
    return vault_.Hosts;
  }

  /// Stamps what changed since the last load or save, then writes the file (sealed when the
  /// store has a key). On failure the file keeps its old content and the baseline stays. Holds
  /// the vault's lock while it writes, and first removes temporaries that killed saves left.
  /// A sealed save also removes a plaintext file left beside the sealed one.
  [[nodiscard]] base::Status Save();

  /// Keeps the vault's lock (LockVault) for as long as the store lives.
  void Hold(base::FileLock lock) { lock_ = std::move(lock); }

  /// The host whose ID is `ref`, else the first whose Label or Address is `ref`.
  [[nodiscard]] base::Result<model::Host> Host(std::string_view ref) const;
  [[nodiscard]] base::Status AddHost(model::Host host);
  [[nodiscard]] base::Status UpdateHost(model::Host host);
  [[nodiscard]] base::Status RemoveHost(std::string_view id);
  /// By ID only.
  [[nodiscard]] base::Result<model::Identity> Identity(std::string_view id) const;
  /// The first snippet whose ID or Name is `ref`.
  [[nodiscard]] base::Result<model::Snippet> Snippet(std::string_view ref) const;

  /// The host's effective port, identity, jump host and environment. Never changes the vault.
  [[nodiscard]] base::Result<Resolved> Resolve(const model::Host& host) const;
  /// The groups reached from `ref` through Parent references, nearest first (at most 32).
  [[nodiscard]] base::Result<std::vector<model::Group>> groupChain(std::string_view ref) const;

  /// Replaces the system clock (tests).
  void SetClock(Clock now) { now_ = std::move(now); }
  /// Replaces the system calls of the atomic write (tests).
  void SetFileOps(base::AtomicFileOps ops) { file_ops_ = std::move(ops); }

 private:
  friend base::Result<Store> LoadWith(const std::string&, std::shared_ptr<const Sealer>);
  Store(std::string path, std::shared_ptr<const Sealer> key);

  void stampChanges();
  // Until the vault can change, the live vault is its own baseline; the copy is taken on the
  // first access that may change it, so a command that only reads a large vault never pays for
  // a second one.
  void keepBaseline();

  // First positions of records by reference, so that resolving every host of a large vault (or
  // importing thousands) costs linear time: `first` and `second` map a reference to the first
  // record in list order that it names. Built on first use, dropped by mutable accesses.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct RefIndex {
    bool built = false;
    std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> first, second;
  };
  const RefIndex& hostIndex() const;     // first: host ID; second: Label or Address
  const RefIndex& recordIndex() const;   // first: identity ID; second: group ID or Name
  // The position of the host whose ID (by_id) or else Label or Address is `ref`, or npos.
  [[nodiscard]] size_t hostAt(std::string_view ref, bool by_id) const;
  [[nodiscard]] const model::Group* findGroup(std::string_view ref) const;

  std::string path_;
  model::Vault vault_;
  mutable RefIndex hosts_;
  mutable RefIndex records_;
  model::Vault loaded_;        // the vault as last read from or written to disk
  bool baseline_kept_ = true;  // false: loaded_ is not copied yet and equals vault_
  Clock now_;
  std::shared_ptr<const Sealer> key_;
  base::AtomicFileOps file_ops_;
  base::FileLock lock_;
};

}  // namespace cv::store
