#pragma once
// The vault records: plain values that the store edits, the YAML file holds and sync snapshots
// carry. Field names are the file's and the snapshot's vocabulary, so they are spelled as the
// format declares them (`ID`, `StartupSnippet`, `UpdatedAt`) rather than in member style.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace cv::model {

using Env = std::map<std::string, std::string>;

/// Endpoint protocol; "ssh" is the only one the program creates or recognises.
using Protocol = std::string;
/// "local", "remote" or "dynamic".
using TunnelKind = std::string;
/// The kind word of a deleted record.
using Kind = std::string;

inline constexpr std::string_view kProtocolSSH = "ssh";

inline constexpr std::string_view kKindHost = "host";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindIdentity = "identity";
inline constexpr std::string_view kKindSnippet = "snippet";
inline constexpr std::string_view kKindTunnel = "tunnel";
/// Honoured by the merge for secret-store entries; stamping never writes it.
inline constexpr std::string_view kKindSecret = "secret";

struct UI {
  std::string Theme;
  friend bool operator==(const UI&, const UI&) = default;
};

struct Endpoint {
  Protocol Type;
  int64_t Port = 0;
  std::string Identity;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Host {
  std::string ID;
  std::string Address;
  std::string Label;
  std::string Group;
  std::vector<std::string> Tags;
  std::vector<model::Endpoint> Endpoint;
  std::string Identity;
  std::string Jump;
  model::Env Env;
  std::string StartupSnippet;
  bool AgentForwarding = false;
  base::Time UpdatedAt;

  /// How every screen and message names a host: the label, else the address.
  [[nodiscard]] const std::string& Title() const { return Label.empty() ? Address : Label; }
  friend bool operator==(const Host&, const Host&) = default;
};

struct Group {
  std::string ID;
  std::string Name;
  std::string Parent;
  std::string Identity;
  std::string Jump;
  model::Env Env;
  base::Time UpdatedAt;
  friend bool operator==(const Group&, const Group&) = default;
};

struct Identity {
  std::string ID;
  std::string Name;
  std::string Username;
  std::string KeyPath;
  std::string PasswordRef;
  std::string KeyRef;
  std::string KeyInfo;
  base::Time UpdatedAt;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Snippet {
  std::string ID;
  std::string Name;
  std::string Command;
  std::vector<std::string> Tags;
  std::vector<std::string> Hosts;
  base::Time UpdatedAt;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

struct Tunnel {
  std::string ID;
  std::string Name;
  std::string Host;
  TunnelKind Kind;
  int64_t LocalPort = 0;
  std::string RemoteHost;
  int64_t RemotePort = 0;
  base::Time UpdatedAt;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct Tombstone {
  model::Kind Kind;
  std::string ID;
  base::Time DeletedAt;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct Vault {
  int64_t Version = 0;
  base::Time UpdatedAt;
  model::UI UI;
  std::vector<model::Group> Groups;
  std::vector<model::Host> Hosts;
  std::vector<model::Identity> Identities;
  std::vector<model::Snippet> Snippets;
  std::vector<model::Tunnel> Tunnels;
  std::vector<model::Tombstone> Tombstones;
  friend bool operator==(const Vault&, const Vault&) = default;
};

/// The kind word of each stamped record type ("host", "group", ...).
template <typename T>
constexpr std::string_view KindOf();
template <>
constexpr std::string_view KindOf<Host>() { return kKindHost; }
template <>
constexpr std::string_view KindOf<Group>() { return kKindGroup; }
template <>
constexpr std::string_view KindOf<Identity>() { return kKindIdentity; }
template <>
constexpr std::string_view KindOf<Snippet>() { return kKindSnippet; }
template <>
constexpr std::string_view KindOf<Tunnel>() { return kKindTunnel; }

/// Equal in every field but `UpdatedAt`: the test for "this record changed since the last save".
template <typename T>
[[nodiscard]] bool SameContent(const T& a, const T& b) {
  if (a == b) return true;
  if (a.UpdatedAt == b.UpdatedAt) return false;
  // Rare path (stamps differ): compare a copy that borrows a's stamp, so that a field added to a
  // record can never be forgotten here.
  T copy = b;
  copy.UpdatedAt = a.UpdatedAt;
  return copy == a;
}

}  // namespace cv::model
