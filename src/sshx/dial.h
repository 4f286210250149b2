#pragma once
// Dial: a connection Target -> an authenticated Client, through any chain of jump hosts.
//
// Settings (key, agent, known_hosts) are built before any network activity. A jump chain is
// dialled outermost hop first; each further hop's SSH session runs over a direct-tcpip stream of
// the previous hop's Client and is authenticated on its own. Authentication tries the key, the
// agent, then the password and keyboard-interactive, in that order, skipping methods the server
// does not offer.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "sshx/client.h"
#include "sshx/hostkey.h"
#include "sshx/path.h"

namespace cv::sshx {

/// One step of a dial: "jump", "connect", "verify" or "auth".
using Stage = std::string;
/// Receives the steps of a dial: (stage, detail).
using ProgressFunc = std::function<void(const Stage& stage, const std::string& detail)>;
/// Asks for the passphrase of the named key.
using KeyPassphraseFunc = std::function<base::Result<std::string>(const std::string& key_name)>;

/// Where to connect, as whom and how.
struct Target {
  std::string Address;  // host name or IP; IPv6 without brackets
  int Port = 22;
  std::string Username;
  std::string KeyPath;        // may begin with "~"; empty when no key file is configured
  std::string KeyData;        // a private key in memory; used instead of KeyPath when set
  std::string Password;       // for password and keyboard-interactive authentication
  std::string KeyPassphrase;  // empty: ask through AskKeyPassphrase
  KeyPassphraseFunc AskKeyPassphrase;
  bool AgentForwarding = false;  // carried along; never requested from the server
  HostKeyFunc HostKey;
  std::shared_ptr<Target> Jump;  // the hop this target is reached through
  ProgressFunc Progress;
  /// Probing a silent server (off by default); applies to this hop only.
  KeepAlive ServerAlive;
};

/// An authenticated connection to `target`. The caller owns and closes the client; closing it
/// also closes the connections to its jump hosts.
///
/// `ctx` bounds and cancels every wait: each hop's TCP connect (also limited to 15 s), SSH
/// handshake and authentication (each also limited to 30 s when `ctx` has no earlier deadline),
/// and the channel through a jump host. Waiting for the user (passphrase, host key question) is
/// not limited. The errors name the stage and the peer and wrap the context's error (or
/// base::ErrDeadlineExceeded for the stated limits).
[[nodiscard]] base::Result<std::unique_ptr<Client>> Dial(
    const Target& target, const base::Context& ctx = base::Context::Background());

}  // namespace cv::sshx
