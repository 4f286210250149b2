#include "vaultseal/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "store/store.h"

namespace cv::vaultseal {

base::Result<std::string> KeySealer::Open(const std::string& file, std::string_view name) const {
  crypto::SecretBytes plain = CV_TRY(key_->OpenFile(file, name));
  return std::string(plain.str());
}

base::Status KeySealer::Seal(const std::string& file, std::string_view name,
                             std::string_view data) const {
  return key_->SealToFile(file, name, crypto::AsBytes(data));
}

namespace {

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::ErrnoError("remove " + path, errno);
  return base::Ok();
}

// Creates `path` exclusively with mode 0600 and writes `data`; a partial file is removed.
base::Status writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::ErrnoError("write " + path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::ErrnoError("close " + path, err);
  }
  if (::chmod(path.c_str(), 0600) != 0) return base::ErrnoError("chmod " + path, errno);
  return base::Ok();
}

}  // namespace

base::Status Encrypt(const std::string& path, const std::shared_ptr<const atrest::Key>& key) {
  if (key == nullptr) return base::Errorf("no key");
  const std::string enc = store::EncPath(path);
  if (base::Exists(enc)) return base::Errorf("{} already exists", enc);

  auto plain = base::ReadFile(path);
  if (!plain.ok()) {
    if (!base::Is(plain.error(), base::ErrNotExist)) {
      return base::Wrap(plain.error(), "read vault: {}", plain.error());
    }
    // Nothing to convert: start an empty vault that is sealed from its first byte.
    store::Store empty = CV_TRY(store::LoadWith(path, std::make_shared<KeySealer>(key)));
    return empty.Save();
  }

  if (auto st = key->SealToFile(enc, kVaultName, crypto::AsBytes(*plain)); !st.ok()) {
    return base::Wrap(st.error(), "write sealed vault: {}", st.error());
  }
  auto back = key->OpenFile(enc, kVaultName);
  if (!back.ok()) {
    (void)removeFile(enc);
    return base::Wrap(back.error(), "sealed vault did not read back: {}", back.error());
  }
  if (back->str() != *plain) {
    (void)removeFile(enc);
    return base::Errorf("sealed vault did not match the original; nothing was changed");
  }
  if (auto st = removeFile(path); !st.ok()) {
    return base::Wrap(st.error(),
                      "sealed vault written to {}, but the plaintext file could not be removed: {}",
                      enc, st.error());
  }
  return base::Ok();
}

base::Status Decrypt(const std::string& path, const std::shared_ptr<const atrest::Key>& key) {
  if (key == nullptr) return base::Errorf("no key");
  if (base::Exists(path)) return base::Errorf("{} already exists", path);
  crypto::SecretBytes plain = CV_TRY(key->OpenFile(store::EncPath(path), kVaultName));
  CV_TRY(writeNewFile(path, plain.str()));
  CV_TRY(removeFile(store::EncPath(path)));
  return removeFile(store::KeyPath(path));
}

}  // namespace cv::vaultseal
