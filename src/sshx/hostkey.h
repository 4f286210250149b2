#pragma once
// Host key checking against ~/.ssh/known_hosts, trust on first use.
//
// We read the file ourselves rather than with libssh's check: libssh skips every line with a
// marker (so @revoked would be ignored), cannot say which key a changed host had, fails the whole
// file on one line it cannot parse, and treats each comma-separated pattern on its own (so a
// negated pattern cannot exclude a host). Each line's key is still parsed by libssh, and hashed
// host names are matched by it. libssh stays behind this header: keys travel as PublicKey values
// (hostkey_internal.h makes them from libssh's keys).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace cv::sshx {

/// "host key has changed"; the changed-key refusal wraps it.
extern const base::Error ErrHostKeyChanged;
/// "host key has been revoked"; a key marked @revoked for the host is refused with it.
extern const base::Error ErrHostKeyRevoked;

/// A public key: a server's host key, or one read from a known_hosts line.
struct PublicKey {
  std::string type;    // "ssh-ed25519"
  std::string base64;  // the key's wire encoding in standard base64 with padding
  /// "SHA256:" + unpadded base64 of SHA-256 over the key's wire encoding. Empty for a key read
  /// from known_hosts, where only a changed key's message shows it (knownFingerprint).
  std::string fingerprint;
};

/// The question put to the user about an unknown host key.
struct HostKeyPrompt {
  std::string host;         // the address text that was dialled ("web:22")
  std::string key_type;     // "ssh-ed25519"
  std::string fingerprint;  // "SHA256:..."
};
/// Answers a HostKeyPrompt: accepted, or an error. May be called from several threads at once.
using HostKeyFunc = std::function<base::Result<bool>(const HostKeyPrompt&)>;

/// Accepts (no error) or refuses a presented host key: (host address text as dialled, remote
/// network address "ip:port", key).
using HostKeyVerifier = std::function<base::Status(
    const std::string& host, const std::string& remote, const PublicKey& key)>;

/// ~/.ssh/known_hosts.
[[nodiscard]] base::Result<std::string> knownHostsPath();
/// Creates the file (0600) and its directories (0700) when it does not exist.
[[nodiscard]] base::Status ensureFile(const std::string& path);
/// Reads the file once and returns the verifier for one dial; `prompt` may be empty.
[[nodiscard]] base::Result<HostKeyVerifier> hostKeyCallback(HostKeyFunc prompt);
/// Appends one plain-text line for `key` under `host` (and the remote IP when it differs).
[[nodiscard]] base::Status appendKnownHost(const std::string& path, const std::string& host,
                                           const std::string& remote, const PublicKey& key);
/// The IP part of a remote address when it names a real peer (not "0.0.0.0:0" of a connection
/// made through a jump host).
[[nodiscard]] std::pair<std::string, bool> realAddr(const std::string& remote);

namespace internal {

/// Go's net.SplitHostPort: "[::1]:22" -> ("::1", "22"), "web:22" -> ("web", "22").
[[nodiscard]] bool splitHostPort(const std::string& hostport, std::string* host, std::string* port);
/// The name a known_hosts line uses for host:port: "web" for port 22, else "[web]:2222".
[[nodiscard]] std::string knownHostsName(const std::string& hostport);
/// OpenSSH's pattern-list match for one host name: comma-separated patterns with * and ?,
/// case-insensitive; a matching negated pattern (!p) excludes the host whatever else matches.
[[nodiscard]] bool matchHostPatterns(const std::string& name, const std::string& patterns);

/// One entry of a known_hosts file. Fields are separated by any run of spaces and tabs, as
/// OpenSSH reads them.
struct KnownLine {
  enum Marker { kNone, kRevoked, kCertAuthority } marker = kNone;
  int number = 0;        // 1-based line number in the file
  std::string hosts;     // the host field (patterns, or a hashed name)
  std::string key_type;  // the key type field as written; empty when the line has none
  /// The line's key; none when the line names hosts but its key cannot be read (an unknown key
  /// type, damaged base64, a missing field). Such a line still counts for its hosts: it may hold
  /// the host's real key, so it must not let an unknown-key question through.
  std::optional<PublicKey> key;
};
/// Parses the file's text; blank lines, comments and lines with an unknown marker are left out.
[[nodiscard]] std::vector<KnownLine> parseKnownHosts(const std::string& text);
/// True when `line` is for `name` (a knownHostsName). Hashed names are compared against the
/// lower-cased name, as OpenSSH hashes them.
[[nodiscard]] bool lineMatches(const KnownLine& line, const std::string& name);

}  // namespace internal
}  // namespace cv::sshx
