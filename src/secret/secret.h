#pragma once
// The secret store: host passwords and the sync engine's secrets, kept out of the vault in one
// passphrase-encrypted age file that maps reference names to values.
//
// Read lazily: the passphrase is asked at the first Get, Set, Delete or Refs, never before, and
// kept for the store's life. A store is used by one task at a time; Save takes a lock file
// beside the store's file for its own span (see Save).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::secret {

extern const base::Error ErrSecretNotFound;  // "secret not found"

/// Asks for the store's passphrase; `confirm` is set when a new one is being chosen (the file
/// does not exist yet).
using PassphraseFunc = std::function<base::Result<std::string>(bool confirm)>;

/// Work factor (log2 of scrypt's N) written when the store's WorkFactor is 0.
inline constexpr int kDefaultWorkFactor = 18;
/// Files asking for more are refused on reading.
inline constexpr int kMaxReadWorkFactor = 22;

/// $CORVANE_SECRETS when non-empty, else <config dir>/corvane/secrets.age with the config dir
/// from $XDG_CONFIG_HOME or $HOME/.config.
[[nodiscard]] base::Result<std::string> DefaultPath();

class Store {
 public:
  /// An empty, unloaded store for the file at `path`; nothing is read yet.
  Store(std::string path, PassphraseFunc ask) : path_(std::move(path)), ask_(std::move(ask)) {}
  ~Store();
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Work factor for writing; 0 means kDefaultWorkFactor. Set it right after construction.
  int WorkFactor = 0;

  [[nodiscard]] const std::string& Path() const { return path_; }
  /// Whether the file exists (so callers can avoid the new-passphrase prompt).
  [[nodiscard]] bool Exists() const;

  /// The value of `ref`; "%q: secret not found" (Is ErrSecretNotFound) when absent.
  [[nodiscard]] base::Result<std::string> Get(std::string_view ref);
  [[nodiscard]] base::Status Set(std::string_view ref, std::string_view value);
  /// Removes `ref`; "%q: secret not found" when absent.
  [[nodiscard]] base::Status Delete(std::string_view ref);
  /// Every reference name, in ascending byte order.
  [[nodiscard]] base::Result<std::vector<std::string>> Refs();
  /// Writes the file when something changed since it was loaded or last saved. On failure the
  /// previous file is intact and the changes stay pending. Holds the lock file LockPath() while
  /// it writes; when another run saved the file since this one read it, that file is read again
  /// (with the same passphrase) and this store's changes are applied over it, so that two runs
  /// changing different references both land.
  [[nodiscard]] base::Status Save();

  /// The lock file beside the store's file: its extension replaced by ".lock".
  [[nodiscard]] std::string LockPath() const;

 private:
  base::Status load();
  // Reads the file again under the lock and applies pending_ over it.
  base::Status reload();

  std::string path_;
  PassphraseFunc ask_;
  std::string pass_;
  std::map<std::string, std::string> data_;
  // What this store set (a value) or deleted (nullopt) since the last load or save.
  std::map<std::string, std::optional<std::string>> pending_;
  // The file's bytes (sealed) as last read or written; nullopt when there was no file.
  std::optional<std::string> seen_;
  bool loaded_ = false;
  bool dirty_ = false;
};

/// Store(path, ask).
[[nodiscard]] inline Store New(std::string path, PassphraseFunc ask) {
  return Store(std::move(path), std::move(ask));
}

/// The store's content as YAML: one "name: value" line per reference in sorted order, values
/// quoted where YAML needs it.
[[nodiscard]] base::Result<std::string> marshalSecrets(const std::map<std::string, std::string>& m);
/// The reverse; an empty document is an empty map, anything but a mapping of strings an error.
[[nodiscard]] base::Result<std::map<std::string, std::string>> unmarshalSecrets(
    std::string_view text);

}  // namespace cv::secret
