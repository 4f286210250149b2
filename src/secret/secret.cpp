/*
 * Keeps named secrets in memory and seals them into one encrypted file, merging with what another
 * process saved in between. Get, Set, Delete and Refs start with load, which asks for the
 * passphrase and fills data_ once. Set and Delete change data_ and log the same change in
 * pending_. Save compares the file's bytes with seen_ under the lock, has reload replay pending_
 * over newer content when they differ, then encrypts data_ and replaces the file. pending_ is
 * cleared only after that write succeeds.
 */
#include "secret/secret.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "age/age.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/strings.h"

namespace cv::secret {

const base::Error ErrSecretNotFound("secret not found");

namespace {

constexpr std::string_view kTempPattern = ".secrets-*.age";
// As long as the vault's: another run may hold the store while it asks for a password.
constexpr std::chrono::milliseconds kLockWait{60000};

// An unset variable comes back as an empty string, so DefaultPath treats unset and empty alike.
// Building a std::string from the null pointer would be undefined.
std::string getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// explicit_bzero is used because a plain memset on a string about to die may be optimised away.
// The length stays the same; the characters become zero bytes.
void wipe(std::string& s) { explicit_bzero(s.data(), s.size()); }

base::Error notFound(std::string_view ref) {
  return base::Wrap(ErrSecretNotFound, "{}: {}", base::Quote(ref), ErrSecretNotFound);
}

}  // namespace

base::Result<std::string> DefaultPath() {
  if (std::string v = getenv("CORVANE_SECRETS"); !v.empty()) return v;
  std::string config = getenv("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = getenv("HOME");
    if (home.empty()) return base::Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = base::JoinPath(home, ".config");
  }
  return base::JoinPath(base::JoinPath(config, "corvane"), "secrets.age");
}

Store::~Store() {
  wipe(pass_);
  for (auto& [ref, value] : data_) wipe(value);
  for (auto& [ref, value] : pending_) {
    if (value) wipe(*value);
  }
}

std::string Store::LockPath() const {
  std::string base = base::Base(path_);
  // Only the last extension goes: "secrets.age" gives "secrets.lock". A name whose only dot comes
  // first, such as ".secrets", is kept whole and gives ".secrets.lock".
  if (size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  return base::JoinPath(base::Dir(path_), base + ".lock");
}

bool Store::Exists() const { return base::Exists(path_); }

base::Status Store::load() {
  if (loaded_) return base::Ok();
  auto file = base::ReadFile(path_);
  if (!file.ok()) {
    if (!base::Is(file.error(), base::ErrNotExist)) {
      return base::Wrap(file.error(), "read secrets: {}", file.error());
    }
    // Nothing to read yet: the passphrase asked now is the one the first Save will use.
    pass_ = CV_TRY(ask_(true));
    seen_.reset();
    loaded_ = true;
    return base::Ok();
  }
  std::string pass = CV_TRY(ask_(false));
  // An existing file can't be opened with an empty passphrase, so this stops before the costly key
  // derivation. For a new file an empty one gets through load and is refused by Save.
  if (pass.empty()) return base::Errorf("passphrase can't be empty");
  auto plain = age::DecryptWithPassphrase(crypto::AsBytes(*file), pass, kMaxReadWorkFactor);
  if (!plain.ok()) {
    wipe(pass);
    return base::Wrap(plain.error(),
                      "cannot decrypt secrets: wrong passphrase, or the file is damaged");
  }
  auto parsed = unmarshalSecrets(plain->str());
  if (!parsed.ok()) {
    wipe(pass);
    return base::Wrap(parsed.error(), "parse secrets: {}", parsed.error());
  }
  // Members change only after decryption and parsing have both succeeded. A failure before this
  // leaves loaded_ false, so the next call asks for the passphrase again.
  data_ = std::move(parsed).value();
  pass_ = std::move(pass);
  seen_ = std::move(file).value();
  loaded_ = true;
  return base::Ok();
}

base::Status Store::reload() {
  auto file = base::ReadFile(path_);
  // The merge is built aside, so a failed read, decryption or parse leaves data_, pending_ and
  // seen_ as they were and Save stops before writing.
  std::map<std::string, std::string> fresh;
  if (file.ok()) {
    auto plain = age::DecryptWithPassphrase(crypto::AsBytes(*file), pass_, kMaxReadWorkFactor);
    if (!plain.ok()) {
      return base::Wrap(plain.error(),
                        "cannot decrypt secrets: wrong passphrase, or the file is damaged");
    }
    fresh = CV_TRY(unmarshalSecrets(plain->str()));
  } else if (!base::Is(file.error(), base::ErrNotExist)) {
    return base::Wrap(file.error(), "read secrets: {}", file.error());
  }
  // With a=1 and b=2 in the file, and pending_ holding a=9 and a deletion of b, the result is just
  // a=9. For a name both runs changed, the later save wins.
  for (const auto& [ref, value] : pending_) {
    if (value) {
      fresh[ref] = *value;
    } else {
      fresh.erase(ref);
    }
  }
  for (auto& [ref, value] : data_) wipe(value);
  data_ = std::move(fresh);
  if (file.ok()) {
    seen_ = std::move(file).value();
  } else {
    seen_.reset();
  }
  return base::Ok();
}

base::Result<std::string> Store::Get(std::string_view ref) {
  CV_TRY(load());
  auto it = data_.find(std::string(ref));
  if (it == data_.end()) return notFound(ref);
  return it->second;
}

base::Status Store::Set(std::string_view ref, std::string_view value) {
  CV_TRY(load());
  std::string& slot = data_[std::string(ref)];
  // Wiped before the assignment, because a longer value may move the string to new memory and
  // leave the old characters behind. A slot just created is empty, so this does nothing.
  wipe(slot);
  slot = value;
  auto& pending = pending_[std::string(ref)];
  if (pending) wipe(*pending);
  pending = std::string(value);
  dirty_ = true;
  return base::Ok();
}

base::Status Store::Delete(std::string_view ref) {
  CV_TRY(load());
  auto it = data_.find(std::string(ref));
  if (it == data_.end()) return notFound(ref);
  wipe(it->second);
  data_.erase(it);
  auto& pending = pending_[std::string(ref)];
  if (pending) wipe(*pending);
  // The deletion is recorded even for a name set only in this store, since another run may have
  // saved the same name meanwhile. Erasing an absent name in reload does nothing.
  pending.reset();
  dirty_ = true;
  return base::Ok();
}

base::Result<std::vector<std::string>> Store::Refs() {
  CV_TRY(load());
  std::vector<std::string> refs;
  refs.reserve(data_.size());
  for (const auto& [ref, value] : data_) refs.push_back(ref);
  return refs;
}

base::Status Store::Save() {
  if (!dirty_) return base::Ok();
  if (pass_.empty()) return base::Errorf("passphrase can't be empty");
  int work_factor = WorkFactor == 0 ? kDefaultWorkFactor : WorkFactor;
  if (work_factor < 1 || work_factor > 30) {
    return base::Errorf("scrypt work factor {} is out of range (1 to 30)", work_factor);
  }
  const std::string dir = base::Dir(path_);
  CV_TRY(base::MkdirAll(dir, 0700));
  base::FileLock lock = CV_TRY(base::FileLock::Acquire(LockPath(), kLockWait));
  // Another run saved since this one read the file: keep what it wrote, apply ours over it.
  if (base::Result<std::string> now = base::ReadFile(path_);
      now.ok() ? now.value() != seen_ : seen_.has_value()) {
    // Reached when the bytes differ, when a file appeared where there was none, or when the known
    // one is gone. It has to run under the lock, or another save could land between the merge and
    // the write.
    CV_TRY(reload());
  }
  std::string text = CV_TRY(marshalSecrets(data_));
  auto sealed = age::EncryptWithPassphrase(crypto::AsBytes(text), pass_, work_factor);
  // Comes before the check of sealed so that the plaintext is cleared on the failure path too.
  wipe(text);
  if (!sealed.ok()) return std::move(sealed).error();
  // Writers hold the lock, so a temporary found now was left by a killed one.
  base::RemoveStaleTemps(dir, kTempPattern);
  CV_TRY(base::WriteFileAtomic(path_, crypto::AsString(*sealed), kTempPattern, 0600));
  // Only now: a failed write keeps the changes pending so a later Save can still write them.
  seen_ = std::string(crypto::AsString(*sealed));
  for (auto& [ref, value] : pending_) {
    if (value) wipe(*value);
  }
  pending_.clear();
  dirty_ = false;
  return base::Ok();
}

}  // namespace cv::secret
