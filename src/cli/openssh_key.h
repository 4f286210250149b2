#pragma once
// OpenSSH's own key file formats for Ed25519 keys: the unencrypted "openssh-key-v1" private key
// file (PEM-armoured, comment embedded) and the authorized-keys line of the public key.
// libssh can write the private key too, but drops the comment and creates world-readable files,
// so we encode it ourselves.

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ed25519.h"
#include "crypto/secret_bytes.h"

namespace cv::cli {

/// The public key blob: string "ssh-ed25519", string key.
[[nodiscard]] std::string ed25519PublicBlob(const crypto::Ed25519PublicKey& key);

/// "ssh-ed25519 <base64 blob>", without comment or newline.
[[nodiscard]] std::string authorizedKey(const crypto::Ed25519PublicKey& key);

/// The whole private key file, "-----BEGIN OPENSSH PRIVATE KEY-----" to the end line, base64
/// lines of 70 characters. `check` is the pair of equal check numbers that lets a reader tell
/// a wrong decryption from a right one; OpenSSH picks it at random.
[[nodiscard]] crypto::SecretBytes marshalPrivateKey(const crypto::Ed25519KeyPair& key,
                                                    std::string_view comment, uint32_t check);

}  // namespace cv::cli
