#pragma once
// libssh's keys, for sshx's own sources only: the rest of the program sees PublicKey values.

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <type_traits>

#include "sshx/hostkey.h"

namespace cv::sshx::internal {

/// Owner of a libssh key.
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

/// "SHA256:" + unpadded base64 of SHA-256 over the key's wire encoding; empty when libssh cannot
/// hash the key.
[[nodiscard]] std::string fingerprint(ssh_key key);

/// The public half of `key`. A field libssh cannot produce is left empty; a key without its
/// base64 matches no known_hosts line and cannot be recorded.
[[nodiscard]] PublicKey publicKey(ssh_key key, bool with_fingerprint = true);
/// The fingerprint of a key read without one; empty when libssh cannot read it back.
[[nodiscard]] std::string knownFingerprint(const PublicKey& key);

}  // namespace cv::sshx::internal
