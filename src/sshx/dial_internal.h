#pragma once
// Dial's parts, for sshx's own sources and tests: they hold libssh's keys.

#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "sshx/dial.h"
#include "sshx/hostkey_internal.h"

namespace cv::sshx::internal {

/// "web:22", "[fe80::1]:22".
[[nodiscard]] std::string addr(const Target& t);
void report(const Target& t, const Stage& stage, const std::string& detail);

/// One way of authenticating, in the order they are tried.
struct AuthMethod {
  enum Kind { kKey, kAgent, kPassword, kKeyboardInteractive } kind;
  std::shared_ptr<std::remove_pointer_t<ssh_key>> key;  // kKey
  std::shared_ptr<base::Fd> agent_fd;                   // kAgent: the connected agent socket
  std::string password;                                 // kPassword, kKeyboardInteractive
};

struct ClientConfig {
  std::string user;
  std::vector<AuthMethod> methods;
  HostKeyVerifier check;    // reports "verify", then asks the known_hosts verifier
  std::string known_hosts;  // the file `check` reads; libssh is pointed at it too
};

[[nodiscard]] base::Result<ClientConfig> clientConfig(const Target& t);
[[nodiscard]] base::Result<std::vector<AuthMethod>> authMethods(const Target& t);
[[nodiscard]] base::Result<KeyPtr> loadKey(const Target& t);
/// A connected socket to $SSH_AUTH_SOCK; "no ssh agent" when it is unset.
[[nodiscard]] base::Result<std::shared_ptr<base::Fd>> dialAgent();
/// Answers for one keyboard-interactive round: the password for hidden questions, "" for
/// echoed ones.
[[nodiscard]] std::vector<std::string> staticKeyboardInteractive(const std::string& password,
                                                                 const std::vector<bool>& echo);

}  // namespace cv::sshx::internal
