#include "sshx/hostkey.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/file.h"
#include "sshx/hostkey_internal.h"
#include "sshx/path.h"

namespace cv::sshx {

using base::Errorf;
using base::Ok;
using base::Result;
using base::Status;

const base::Error ErrHostKeyChanged("host key has changed");
const base::Error ErrHostKeyRevoked("host key has been revoked");

namespace internal {

std::string fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text != nullptr ? text : "";
  ssh_string_free_char(text);
  return out;
}

PublicKey publicKey(ssh_key key, bool with_fingerprint) {
  PublicKey out;
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  if (type != nullptr) out.type = type;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) out.base64 = b64;
  ssh_string_free_char(b64);
  if (with_fingerprint) out.fingerprint = fingerprint(key);
  return out;
}

std::string knownFingerprint(const PublicKey& key) {
  if (!key.fingerprint.empty()) return key.fingerprint;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(key.base64.c_str(), ssh_key_type_from_name(key.type.c_str()),
                                   &raw) != SSH_OK) {
    return "";
  }
  KeyPtr k(raw);
  return fingerprint(k.get());
}

bool splitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return false;
    }
    *host = hostport.substr(1, close - 1);
    *port = hostport.substr(close + 2);
    return port->find(':') == std::string::npos;
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos || hostport.find(':') != colon) return false;
  *host = hostport.substr(0, colon);
  *port = hostport.substr(colon + 1);
  return true;
}

std::string knownHostsName(const std::string& hostport) {
  std::string host, port;
  if (!splitHostPort(hostport, &host, &port)) {
    std::string bare = hostport;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    return bare;
  }
  if (port == "22") return host;
  return "[" + host + "]:" + port;
}

namespace {

// OpenSSH's match_pattern: * matches any run, ? one character; `name` is lower-cased already.
bool matchPattern(const char* s, const char* p) {
  for (;;) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      for (; *s != '\0'; ++s) {
        if (matchPattern(s, p)) return true;
      }
      return false;
    }
    if (*s == '\0') return false;
    if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != *s) return false;
    ++s;
    ++p;
  }
}

// OpenSSH separates a line's fields by any run of spaces and tabs; libssh's line parser splits
// on single spaces only, so every line is re-joined with single spaces before libssh sees it.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A well-formed key that stands in when only a line's host field is to be matched: libssh
// matches hashed names only while parsing a whole line.
constexpr const char* kPlaceholderKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// libssh's line parser: the key of "hosts type base64", or none when it cannot read it.
std::optional<PublicKey> readKey(const std::string& line) {
  ssh_knownhosts_entry* entry = nullptr;
  if (ssh_known_hosts_parse_line(nullptr, line.c_str(), &entry) != SSH_OK || entry == nullptr ||
      entry->publickey == nullptr) {
    ssh_knownhosts_entry_free(entry);
    return std::nullopt;
  }
  // Every line of the file is read on each dial; hashing each key would be wasted work.
  PublicKey key = publicKey(entry->publickey, false);
  ssh_knownhosts_entry_free(entry);
  // Without its encoding the key could not be compared with any other.
  if (key.base64.empty()) return std::nullopt;
  return key;
}

}  // namespace

bool matchHostPatterns(const std::string& name, const std::string& patterns) {
  const std::string lowered = lower(name);
  bool matched = false;
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(',', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pat = patterns.substr(start, end - start);
    bool negated = !pat.empty() && pat[0] == '!';
    if (negated) pat.erase(0, 1);
    if (!pat.empty() && matchPattern(lowered.c_str(), pat.c_str())) {
      if (negated) return false;
      matched = true;
    }
    start = end + 1;
  }
  return matched;
}

std::vector<KnownLine> parseKnownHosts(const std::string& text) {
  std::vector<KnownLine> out;
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view raw = std::string_view(text).substr(pos, nl - pos);
    pos = nl + 1;
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto fields = splitFields(raw);
    if (fields.empty() || fields[0][0] == '#') continue;
    KnownLine kl;
    kl.number = number;
    if (fields[0][0] == '@') {
      if (fields[0] == "@revoked") {
        kl.marker = KnownLine::kRevoked;
      } else if (fields[0] == "@cert-authority") {
        kl.marker = KnownLine::kCertAuthority;
      } else {
        continue;  // a marker we do not know: OpenSSH ignores such lines too
      }
      fields.erase(fields.begin());
      if (fields.empty()) continue;
    }
    kl.hosts = std::string(fields[0]);
    if (fields.size() > 1) kl.key_type = std::string(fields[1]);
    // The comment (fields after the key) is not libssh's business.
    if (fields.size() > 2) {
      kl.key = readKey(kl.hosts + " " + kl.key_type + " " + std::string(fields[2]));
    }
    out.push_back(std::move(kl));
  }
  return out;
}

bool lineMatches(const KnownLine& line, const std::string& name) {
  if (line.hosts.rfind("|1|", 0) == 0) {
    // OpenSSH lower-cases the host name before hashing it, when writing and when looking up.
    const std::string probe = line.hosts + " " + kPlaceholderKey;
    ssh_knownhosts_entry* entry = nullptr;
    int rc = ssh_known_hosts_parse_line(lower(name).c_str(), probe.c_str(), &entry);
    ssh_knownhosts_entry_free(entry);
    return rc == SSH_OK;
  }
  return matchHostPatterns(name, line.hosts);
}

}  // namespace internal

Result<std::string> knownHostsPath() {
  std::string home = CV_TRY(internal::homeDir());
  return base::JoinPath(base::JoinPath(home, ".ssh"), "known_hosts");
}

Status ensureFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  CV_TRY(base::MkdirAll(base::Dir(path), 0700));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  ::close(fd);
  return Ok();
}

std::pair<std::string, bool> realAddr(const std::string& remote) {
  std::string host, port;
  if (remote.empty() || !internal::splitHostPort(remote, &host, &port)) return {"", false};
  if (host.empty() || port == "0") return {"", false};
  unsigned char buf[16] = {};
  bool v4 = ::inet_pton(AF_INET, host.c_str(), buf) == 1;
  bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (v4 || v6) {
    bool zero = true;
    for (size_t i = 0; i < (v4 ? 4u : 16u); ++i) zero = zero && buf[i] == 0;
    if (zero) return {"", false};
  }
  return {host, true};
}

Status appendKnownHost(const std::string& path, const std::string& host, const std::string& remote,
                       const PublicKey& key) {
  std::vector<std::string> names = {host};
  auto [ip, usable] = realAddr(remote);
  if (usable) {
    std::string h, p;
    std::string host_part = internal::splitHostPort(host, &h, &p) ? h : host;
    if (ip != host_part) names.push_back(remote);
  }
  if (key.base64.empty() || key.type.empty()) {
    return Errorf("encode host key: cannot export the key");
  }
  std::string line;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ",";
    line += internal::knownHostsName(names[i]);
  }
  line += " ";
  line += key.type;
  line += " ";
  line += key.base64;
  line += "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  int err = errno;
  ::close(fd);
  if (n < 0) return base::ErrnoError("write " + path, err);
  if (static_cast<size_t>(n) != line.size()) return Errorf("write {}: short write", path);
  return Ok();
}

namespace {

// Both keys' wire encodings are libssh's own export of a parsed key, so equal keys encode alike.
bool sameKey(const PublicKey& a, const PublicKey& b) {
  return !a.base64.empty() && a.type == b.type && a.base64 == b.base64;
}

Status verify(const std::vector<internal::KnownLine>& lines, const std::string& path,
              const HostKeyFunc& prompt, const std::string& host, const std::string& remote,
              const PublicKey& key) {
  const std::string name = internal::knownHostsName(host);
  std::vector<const internal::KnownLine*> mine;
  for (const auto& l : lines) {
    if (l.marker != internal::KnownLine::kCertAuthority && internal::lineMatches(l, name)) {
      mine.push_back(&l);
    }
  }
  const ssh_keytypes_e presented_type = ssh_key_type_from_name(key.type.c_str());
  // A line for this host whose key we cannot read may hold a key of the presented type: the
  // host's real key (then the presented one is a changed key) or a revocation. Either way we
  // cannot tell, so it may never let the key through as new, nor past a revocation.
  const internal::KnownLine* unreadable = nullptr;
  for (const auto* l : mine) {
    if (!l->key &&
        (l->key_type.empty() || ssh_key_type_from_name(l->key_type.c_str()) == presented_type)) {
      if (l->marker == internal::KnownLine::kRevoked) {
        return Errorf(
            "host key for {} cannot be checked: line {} of {} marks a key @revoked but its key "
            "cannot be read",
            host, l->number, path);
      }
      if (unreadable == nullptr) unreadable = l;
    }
  }
  // A revoked key stays refused even when another line lists it as known.
  for (const auto* l : mine) {
    if (l->key && l->marker == internal::KnownLine::kRevoked && sameKey(*l->key, key)) {
      return base::Wrap(ErrHostKeyRevoked, "{} for {} (marked @revoked in {})", ErrHostKeyRevoked,
                        host, path);
    }
  }
  const internal::KnownLine* same_type = nullptr;
  for (const auto* l : mine) {
    if (!l->key || l->marker == internal::KnownLine::kRevoked) continue;
    if (sameKey(*l->key, key)) return Ok();
    if (same_type == nullptr && l->key->type == key.type) same_type = l;
  }
  const std::string& fp = key.fingerprint;
  if (same_type != nullptr) {
    return base::Wrap(ErrHostKeyChanged,
                      "{} for {}\n  known:  {}\n  now:    {}\n  If the server was rebuilt, "
                      "remove its line from {}",
                      ErrHostKeyChanged, host, internal::knownFingerprint(*same_type->key), fp,
                      path);
  }
  if (unreadable != nullptr) {
    return Errorf(
        "host key for {} cannot be checked: line {} of {} names the host but its key cannot be "
        "read (key {})",
        host, unreadable->number, path, fp);
  }
  if (!prompt) {
    return Errorf("host {} is not in {} (key {}); connect interactively once to trust it", host,
                  path, fp);
  }
  bool accepted = CV_TRY(prompt(HostKeyPrompt{host, key.type, fp}));
  if (!accepted) return Errorf("host key for {} was not accepted", host);
  return appendKnownHost(path, host, remote, key);
}

}  // namespace

Result<HostKeyVerifier> hostKeyCallback(HostKeyFunc prompt) {
  std::string path = CV_TRY(knownHostsPath());
  CV_TRY(ensureFile(path));
  std::string text = CV_TRY(base::ReadFile(path));
  auto lines =
      std::make_shared<const std::vector<internal::KnownLine>>(internal::parseKnownHosts(text));
  return HostKeyVerifier([lines, path, prompt = std::move(prompt)](const std::string& host,
                                                                   const std::string& remote,
                                                                   const PublicKey& key) {
    return verify(*lines, path, prompt, host, remote, key);
  });
}

}  // namespace cv::sshx
