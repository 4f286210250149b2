/*
 * Converts a Vault to an ordered JSON tree and back. ToSnapshotJSON builds the tree from one
 * ToJSON overload per record type, with helpers that turn empty lists and maps into null.
 * FromSnapshotJSON goes the other way: Read fetches a member by key and checks its type, and its
 * vector form calls ReadRecord on each item, which calls Read again for the item's fields. A wrong
 * type is thrown as ReadError from any depth and caught once at the top. Both directions spell the
 * keys separately, so they must be changed together.
 */
#include "model/snapshot_json.h"

namespace cv::model {
namespace {

using Json = nlohmann::ordered_json;

// Parentheses matter in the second return: with braces the library could take the list as a single
// element of a new array.
Json Strings(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

Json Map(const Env& env) {
  if (env.empty()) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : env) out[k] = v;  // std::map: sorted keys
  return out;
}

// Keeps the order of the list. The conversion comes in as a callable because the overloaded name
// ToJSON cannot be deduced as F.
template <typename T, typename F>
Json List(const std::vector<T>& list, F to_json) {
  if (list.empty()) return nullptr;
  Json out = Json::array();
  for (const T& item : list) out.push_back(to_json(item));
  return out;
}

// The library makes an object of a braced list when each item is a pair that starts with a string.
Json ToJSON(const Endpoint& e) {
  return Json{{"Type", e.Type}, {"Port", e.Port}, {"Identity", e.Identity}};
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output. A new field needs a line here and one in ReadRecord; without the latter it would
// silently read back as its default.
Json ToJSON(const Host& h) {
  Json j = Json::object();
  j["ID"] = h.ID;
  j["Address"] = h.Address;
  j["Label"] = h.Label;
  j["Group"] = h.Group;
  j["Tags"] = Strings(h.Tags);
  j["Endpoint"] = List(h.Endpoint, [](const Endpoint& e) { return ToJSON(e); });
  j["Identity"] = h.Identity;
  j["Jump"] = h.Jump;
  j["Env"] = Map(h.Env);
  j["StartupSnippet"] = h.StartupSnippet;
  j["AgentForwarding"] = h.AgentForwarding;
  j["UpdatedAt"] = h.UpdatedAt.Format();
  return j;
}

Json ToJSON(const Group& g) {
  Json j = Json::object();
  j["ID"] = g.ID;
  j["Name"] = g.Name;
  j["Parent"] = g.Parent;
  j["Identity"] = g.Identity;
  j["Jump"] = g.Jump;
  j["Env"] = Map(g.Env);
  j["UpdatedAt"] = g.UpdatedAt.Format();
  return j;
}

Json ToJSON(const Identity& i) {
  Json j = Json::object();
  j["ID"] = i.ID;
  j["Name"] = i.Name;
  j["Username"] = i.Username;
  j["KeyPath"] = i.KeyPath;
  j["PasswordRef"] = i.PasswordRef;
  j["KeyRef"] = i.KeyRef;
  j["KeyInfo"] = i.KeyInfo;
  j["UpdatedAt"] = i.UpdatedAt.Format();
  return j;
}

Json ToJSON(const Snippet& s) {
  Json j = Json::object();
  j["ID"] = s.ID;
  j["Name"] = s.Name;
  j["Command"] = s.Command;
  j["Tags"] = Strings(s.Tags);
  j["Hosts"] = Strings(s.Hosts);
  j["UpdatedAt"] = s.UpdatedAt.Format();
  return j;
}

Json ToJSON(const Tunnel& t) {
  Json j = Json::object();
  j["ID"] = t.ID;
  j["Name"] = t.Name;
  j["Host"] = t.Host;
  j["Kind"] = t.Kind;
  j["LocalPort"] = t.LocalPort;
  j["RemoteHost"] = t.RemoteHost;
  j["RemotePort"] = t.RemotePort;
  j["UpdatedAt"] = t.UpdatedAt.Format();
  return j;
}

// These keys are lower case, unlike those of the other records, and ReadRecord for Tombstone has
// to use the same spelling.
Json ToJSON(const Tombstone& t) {
  return Json{{"kind", t.Kind}, {"id", t.ID}, {"deleted_at", t.DeletedAt.Format()}};
}

// Reading: the readers throw this inside the file; FromSnapshotJSON turns it into an Error.
struct ReadError {
  std::string message;
};

// Because this does not return, a reader can take the value straight after its type check.
[[noreturn]] void Fail(std::string_view field, std::string_view want) {
  throw ReadError{fmt::format("snapshot vault: field {} is not {}", field, want)};
}

// The member `key` of object `j`, or null when absent.
const Json& Field(const Json& j, const char* key) {
  // Static, so that the returned reference stays valid after the call. A reference to a found
  // member points into j and depends on j staying alive and unchanged.
  static const Json kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// The Read overloads share one pattern: an absent or null member resets out to its empty value, a
// wrong type fails, and only then is the value taken.
void Read(const Json& j, const char* key, std::string& out) {
  const Json& v = Field(j, key);
  if (v.is_null()) return out.clear();
  if (!v.is_string()) Fail(key, "a string");
  out = v.get<std::string>();
}

void Read(const Json& j, const char* key, int64_t& out) {
  const Json& v = Field(j, key);
  if (v.is_null()) return void(out = 0);
  // Refuses 1.5 here, since get<int64_t> would quietly cut it to 1.
  if (!v.is_number_integer()) Fail(key, "an integer");
  out = v.get<int64_t>();
}

void Read(const Json& j, const char* key, bool& out) {
  const Json& v = Field(j, key);
  if (v.is_null()) return void(out = false);
  if (!v.is_boolean()) Fail(key, "a boolean");
  out = v.get<bool>();
}

void Read(const Json& j, const char* key, base::Time& out) {
  const Json& v = Field(j, key);
  if (v.is_null()) return void(out = base::Time());
  if (!v.is_string()) Fail(key, "a time");
  base::Result<base::Time> t = base::Time::Parse(v.get_ref<const std::string&>());
  // The parser's own error is dropped; the message names the field instead.
  if (!t.ok()) Fail(key, "a time");
  out = *t;
}

void Read(const Json& j, const char* key, Env& out) {
  out.clear();
  const Json& v = Field(j, key);
  if (v.is_null()) return;
  if (!v.is_object()) Fail(key, "an object");
  for (const auto& [k, val] : v.items()) {
    // Null means empty only for the map as a whole; a null entry inside it is an error.
    if (!val.is_string()) Fail(key, "an object of strings");
    out[k] = val.get<std::string>();
  }
}

// Declared ahead of the vector Read, whose body looks the name up where the template is defined.
// Argument-dependent lookup would not find overloads in this unnamed namespace, so a new record
// type needs its declaration here too.
void ReadRecord(const Json& j, Endpoint& e);
void ReadRecord(const Json& j, Host& h);
void ReadRecord(const Json& j, Group& g);
void ReadRecord(const Json& j, Identity& i);
void ReadRecord(const Json& j, Snippet& s);
void ReadRecord(const Json& j, Tunnel& t);
void ReadRecord(const Json& j, Tombstone& t);

// Reads an item of a string list. It is not given the list's key, so the message says "item"; a
// null item is refused, not read as "".
void ReadRecord(const Json& j, std::string& s) {
  if (!j.is_string()) Fail("item", "a string");
  s = j.get<std::string>();
}

template <typename T>
void Read(const Json& j, const char* key, std::vector<T>& out) {
  out.clear();
  const Json& v = Field(j, key);
  if (v.is_null()) return;
  if (!v.is_array()) Fail(key, "an array");
  // Default records are created first and filled in place. A failing item leaves out partly
  // filled, but FromSnapshotJSON then returns an error in place of the vault.
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // Strings are checked by their own ReadRecord. For records this test turns away null and
    // numbers, so that Field gets an object to search.
    if constexpr (!std::is_same_v<T, std::string>) {
      if (!v[i].is_object()) Fail(key, "an array of objects");
    }
    ReadRecord(v[i], out[i]);
  }
}

void ReadRecord(const Json& j, Endpoint& e) {
  Read(j, "Type", e.Type);
  Read(j, "Port", e.Port);
  Read(j, "Identity", e.Identity);
}

// Keys not named here are ignored. Reading Endpoint goes back through the vector Read, one level
// deeper.
void ReadRecord(const Json& j, Host& h) {
  Read(j, "ID", h.ID);
  Read(j, "Address", h.Address);
  Read(j, "Label", h.Label);
  Read(j, "Group", h.Group);
  Read(j, "Tags", h.Tags);
  Read(j, "Endpoint", h.Endpoint);
  Read(j, "Identity", h.Identity);
  Read(j, "Jump", h.Jump);
  Read(j, "Env", h.Env);
  Read(j, "StartupSnippet", h.StartupSnippet);
  Read(j, "AgentForwarding", h.AgentForwarding);
  Read(j, "UpdatedAt", h.UpdatedAt);
}

void ReadRecord(const Json& j, Group& g) {
  Read(j, "ID", g.ID);
  Read(j, "Name", g.Name);
  Read(j, "Parent", g.Parent);
  Read(j, "Identity", g.Identity);
  Read(j, "Jump", g.Jump);
  Read(j, "Env", g.Env);
  Read(j, "UpdatedAt", g.UpdatedAt);
}

void ReadRecord(const Json& j, Identity& i) {
  Read(j, "ID", i.ID);
  Read(j, "Name", i.Name);
  Read(j, "Username", i.Username);
  Read(j, "KeyPath", i.KeyPath);
  Read(j, "PasswordRef", i.PasswordRef);
  Read(j, "KeyRef", i.KeyRef);
  Read(j, "KeyInfo", i.KeyInfo);
  Read(j, "UpdatedAt", i.UpdatedAt);
}

void ReadRecord(const Json& j, Snippet& s) {
  Read(j, "ID", s.ID);
  Read(j, "Name", s.Name);
  Read(j, "Command", s.Command);
  Read(j, "Tags", s.Tags);
  Read(j, "Hosts", s.Hosts);
  Read(j, "UpdatedAt", s.UpdatedAt);
}

void ReadRecord(const Json& j, Tunnel& t) {
  Read(j, "ID", t.ID);
  Read(j, "Name", t.Name);
  Read(j, "Host", t.Host);
  Read(j, "Kind", t.Kind);
  Read(j, "LocalPort", t.LocalPort);
  Read(j, "RemoteHost", t.RemoteHost);
  Read(j, "RemotePort", t.RemotePort);
  Read(j, "UpdatedAt", t.UpdatedAt);
}

void ReadRecord(const Json& j, Tombstone& t) {
  Read(j, "kind", t.Kind);
  Read(j, "id", t.ID);
  Read(j, "deleted_at", t.DeletedAt);
}

}  // namespace

Json ToSnapshotJSON(const Vault& v) {
  Json j = Json::object();
  j["Version"] = v.Version;
  j["UpdatedAt"] = v.UpdatedAt.Format();
  j["UI"] = Json{{"Theme", v.UI.Theme}};
  // A generic lambda, so that each list gets the ToJSON overload for its own record type.
  auto each = [](const auto& record) { return ToJSON(record); };
  j["Groups"] = List(v.Groups, each);
  j["Hosts"] = List(v.Hosts, each);
  j["Identities"] = List(v.Identities, each);
  j["Snippets"] = List(v.Snippets, each);
  j["Tunnels"] = List(v.Tunnels, each);
  j["Tombstones"] = List(v.Tombstones, each);
  return j;
}

base::Result<Vault> FromSnapshotJSON(const Json& j) {
  // A top-level null is refused as well, unlike a null member.
  if (!j.is_object()) return base::Errorf("snapshot vault: not an object");
  Vault v;
  // The vault is returned only after all members have been read, so a failure gives an Error and
  // not a partial result. Exceptions of the JSON library are turned into Errors in the same way.
  try {
    Read(j, "Version", v.Version);
    Read(j, "UpdatedAt", v.UpdatedAt);
    const Json& ui = Field(j, "UI");
    // UI is a single object, which no Read overload handles, so its type is checked by hand. When
    // it is null or absent, Theme stays empty.
    if (!ui.is_null() && !ui.is_object()) Fail("UI", "an object");
    if (ui.is_object()) Read(ui, "Theme", v.UI.Theme);
    Read(j, "Groups", v.Groups);
    Read(j, "Hosts", v.Hosts);
    Read(j, "Identities", v.Identities);
    Read(j, "Snippets", v.Snippets);
    Read(j, "Tunnels", v.Tunnels);
    Read(j, "Tombstones", v.Tombstones);
  } catch (const ReadError& e) {
    return base::Errorf("{}", e.message);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("snapshot vault: {}", e.what());
  }
  return v;
}

}  // namespace cv::model
