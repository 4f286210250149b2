/*
 * Keeps the sync state as a single JSON file and works out the paths of that file and its
 * companions. LoadState and SaveState mirror each other: what one leaves out when empty, the other
 * fills with the same default. Saving goes through a temporary file that replaces the real one
 * only once complete, so a reader finds either the old state or the new one.
 */
#include "sync/engine/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "crypto/base64.h"

namespace cv::sync::engine {
namespace {

using Json = nlohmann::ordered_json;

std::string timeText(base::Time t) { return t.IsZero() ? "0001-01-01T00:00:00Z" : t.Format(); }

base::Result<base::Time> readTime(const Json& j, const char* key) {
  auto it = j.find(key);
  // An absent or null time reads as the zero time. A value of another type, or text that does not
  // parse, is an error naming the key.
  if (it == j.end() || it->is_null()) return base::Time();
  if (!it->is_string()) return base::Errorf("sync state: {} is not a time", key);
  auto t = base::Time::Parse(it->get<std::string>());
  if (!t.ok()) return base::Wrap(t.error(), "sync state: {}: {}", key, t.error());
  return *t;
}

}  // namespace

Paths PathsIn(const std::string& dir) {
  return {base::JoinPath(dir, "sync.json"), base::JoinPath(dir, "sync-base.age"),
          base::JoinPath(dir, "conflicts")};
}

base::Result<Paths> DefaultPaths() {
  std::string config;
  // A variable set to the empty string counts as unset. With only HOME=/home/u, the state file is
  // /home/u/.config/corvane/sync.json.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    config = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    config = base::JoinPath(h, ".config");
  } else {
    return base::Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  // This directory is used exactly as given, without "corvane" appended.
  if (const char* d = std::getenv("CORVANE_SYNC_DIR"); d != nullptr && *d != '\0') {
    return PathsIn(d);
  }
  return PathsIn(base::JoinPath(config, "corvane"));
}

base::Result<State> LoadState(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    // A missing file is the normal case before the first sign-in, so it yields a default State;
    // other read errors are returned.
    if (base::Is(data.error(), base::ErrNotExist)) return State{};
    return data.error();
  }
  State s;
  try {
    Json j = Json::parse(*data);
    if (!j.is_object()) return base::Errorf("sync state: not a JSON object");
    // value() gives the default only when the key is absent. A value of the wrong type throws, so
    // "identity_gen": "2" ends in the catch below as an error.
    s.Server = j.value("server", "");
    s.Email = j.value("email", "");
    s.DeviceID = j.value("device_id", "");
    s.IdentityGen = j.value("identity_gen", int64_t{0});
    s.LastVersion = j.value("last_version", uint64_t{0});
    if (auto it = j.find("last_header"); it != j.end() && !it->is_null()) {
      // The header is held as JSON text for later parsing. ordered_json keeps the keys in file
      // order, so loading and saving do not rearrange them.
      s.LastHeader = it->dump();
    }
    if (std::string h = j.value("last_hash", ""); !h.empty()) {
      s.LastHash = CV_TRY(crypto::DecodeBase64(h));
    }
    s.LastSyncAt = CV_TRY(readTime(j, "last_sync_at"));
    s.LastError = j.value("last_error", "");
    s.Conflicts = j.value("conflicts", int64_t{0});
    s.LastPushed = CV_TRY(readTime(j, "last_pushed"));
    s.LastPulled = CV_TRY(readTime(j, "last_pulled"));
    s.legacyDeviceKey = j.value("device_key", "");
    s.legacyRefreshToken = j.value("refresh_token", "");
  } catch (const std::exception& e) {
    return base::Errorf("sync state: {}", e.what());
  }
  return s;
}

base::Status SaveState(const std::string& path, const State& s) {
  Json j;
  j["server"] = s.Server;
  j["email"] = s.Email;
  j["device_id"] = s.DeviceID;
  j["identity_gen"] = s.IdentityGen;
  j["last_version"] = s.LastVersion;
  if (!s.LastHeader.empty()) {
    try {
      j["last_header"] = Json::parse(s.LastHeader);
    } catch (const std::exception&) {
      j["last_header"] = s.LastHeader;  // kept as text, refused as corrupt when read
    }
  }
  if (!s.LastHash.empty()) j["last_hash"] = crypto::EncodeBase64(s.LastHash);
  j["last_sync_at"] = timeText(s.LastSyncAt);
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (s.Conflicts != 0) j["conflicts"] = s.Conflicts;
  j["last_pushed"] = timeText(s.LastPushed);
  j["last_pulled"] = timeText(s.LastPulled);
  // Written back while still present, so a save made before Open has moved these values cannot
  // lose them.
  if (!s.legacyDeviceKey.empty()) j["device_key"] = s.legacyDeviceKey;
  if (!s.legacyRefreshToken.empty()) j["refresh_token"] = s.legacyRefreshToken;
  std::string text = j.dump(2) + "\n";
  CV_TRY(base::MkdirAll(base::Dir(path), 0700));
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within the same filesystem.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + tmp, errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first, since close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::ErrnoError("write " + tmp, e);
    }
    // write may accept only part of the text; the loop then continues from the new offset.
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash never leaves an empty state file in place.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("sync " + tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("rename " + tmp, e);
  }
  // Syncing the directory makes the rename itself survive a crash, not just the file's contents.
  return base::SyncDir(base::Dir(path));
}

}  // namespace cv::sync::engine
