// The vault reader as it was on yaml-cpp's document tree, kept for the fuzz target only: it
// checks that the event-stream reader gives the same vault wherever both readers accept a text.
#include "model/fuzz_yaml_cpp_reader.h"

#include <yaml-cpp/yaml.h>

#include <charconv>

#include "base/strings.h"
#include "model/internal/scalar.h"

namespace cv::model {
namespace {

// Thrown inside this file only, so that the field readers stay short; ParseVault turns it and
// yaml-cpp's own exceptions into an Error.
struct ReadError {
  // Position of the offending node, which LineError turns into a line number.
  YAML::Mark mark;
  std::string message;
};

// Never returns, so the readers can use a value right after their check without an else branch.
[[noreturn]] void Fail(const YAML::Node& n, std::string message) {
  throw ReadError{n.Mark(), std::move(message)};
}

// Words for error messages. Callers deal with null nodes first, so the default case stands for a
// scalar.
const char* Shape(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: return "a text";
  }
}

// Null gives an empty text. Other scalars are taken as spelled, so an unquoted 12 becomes "12";
// only the binary tag causes decoding.
void ReadText(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return out.clear();
  if (!n.IsScalar()) Fail(n, fmt::format("cannot read {} as a text", Shape(n)));
  if (n.Tag() == "tag:yaml.org,2002:binary") {
    std::optional<std::string> bytes = internal::Base64Decode(n.Scalar());
    if (!bytes) Fail(n, "malformed !!binary text");
    out = std::move(*bytes);
    return;
  }
  out = n.Scalar();
}

// Takes an optional sign, then decimal digits or a 0x, 0o or 0b prefix: "-0x10" gives -16. A plain
// leading zero stays decimal, so "010" is 10. Null gives 0.
void ReadInt(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) return void(out = 0);
  if (!n.IsScalar()) Fail(n, fmt::format("cannot read {} as an integer", Shape(n)));
  std::string_view s = n.Scalar();
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  int base = 10;
  // The length test requires a character after the prefix; a bare "0x" stays in base 10 and fails
  // at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // from_chars stops quietly at the first character it cannot use, so the end pointer is checked
  // to reject text such as "12ab". A second sign fails too, as the unsigned parse takes none.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || magnitude > limit) {
    Fail(n, fmt::format("cannot read {} as an integer", base::Quote(n.Scalar())));
  }
  // Negating while still unsigned avoids signed overflow for the smallest value, whose magnitude
  // of 2^63 does not fit in int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Leaves the accepted spellings to yaml-cpp, which takes words such as "yes" and "off" besides
// "true" and "false". Null gives false.
void ReadBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return void(out = false);
  bool value = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, value)) {
    Fail(n, fmt::format("cannot read {} as a boolean",
                        n.IsScalar() ? base::Quote(n.Scalar()) : Shape(n)));
  }
  // Assigned only after decoding succeeded, so a failure leaves the member untouched.
  out = value;
}

void ReadTime(const YAML::Node& n, base::Time& out) {
  if (n.IsNull()) return void(out = base::Time());
  if (!n.IsScalar()) Fail(n, fmt::format("cannot read {} as a time", Shape(n)));
  // A quoted empty text is a scalar and not null, so it needs its own test to give the default
  // time instead of a parse error.
  if (n.Scalar().empty()) return void(out = base::Time());
  base::Result<base::Time> t = base::Time::Parse(n.Scalar());
  // The parser's message is kept and gains the node's position.
  if (!t.ok()) Fail(n, t.error().message());
  out = *t;
}

// Reads each item with read_item into its own slot, in document order. Null gives an empty list,
// and any other shape than a sequence fails.
template <typename T, typename F>
void ReadList(const YAML::Node& n, std::vector<T>& out, F read_item) {
  // Clearing before the resize gives each slot a default value, so nothing from an earlier read of
  // the same member remains.
  out.clear();
  if (n.IsNull()) return;
  if (!n.IsSequence()) Fail(n, fmt::format("cannot read {} as a list", Shape(n)));
  // All slots exist before the first item is read, so the references passed to read_item are not
  // invalidated by growth.
  out.resize(n.size());
  size_t i = 0;
  for (const YAML::Node& item : n) read_item(item, out[i++]);
}

void ReadStrings(const YAML::Node& n, std::vector<std::string>& out) {
  ReadList(n, out, ReadText);
}

// Replaces the whole mapping. Keys go through ReadText as well, so a null key becomes the empty
// text and a list as key is an error.
void ReadEnv(const YAML::Node& n, Env& out) {
  out.clear();
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(n, fmt::format("cannot read {} as a mapping", Shape(n)));
  for (const auto& kv : n) {
    std::string key;
    ReadText(kv.first, key);
    // Keys that read as the same text share one slot, and the later value overwrites the earlier.
    ReadText(kv.second, out[key]);
  }
}

// Calls field(key, value) for each entry of a record's mapping; a null record stays empty.
template <typename F>
void ForEachField(const YAML::Node& n, F field) {
  if (n.IsNull()) return;
  if (!n.IsMap()) Fail(n, fmt::format("cannot read {} as a record", Shape(n)));
  for (const auto& kv : n) {
    // A key that is a list, a mapping or null is passed over without an error, unlike in ReadEnv.
    if (kv.first.IsScalar()) field(std::string_view(kv.first.Scalar()), kv.second);
  }
}

// Shows the pattern of the record readers below: a missing key leaves its member at the default,
// and an unknown key falls through the chain and is ignored. ReadHost runs this once for each item
// of its endpoint list.
void ReadEndpoint(const YAML::Node& n, Endpoint& e) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "type") ReadText(v, e.Type);
    else if (k == "port") ReadInt(v, e.Port);
    else if (k == "identity") ReadText(v, e.Identity);
  });
}

// Nested values use the matching reader, so a wrong shape deep inside, such as a mapping among the
// tags, throws and abandons the whole vault rather than this host alone.
void ReadHost(const YAML::Node& n, Host& h) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "id") ReadText(v, h.ID);
    else if (k == "address") ReadText(v, h.Address);
    else if (k == "label") ReadText(v, h.Label);
    else if (k == "group") ReadText(v, h.Group);
    else if (k == "tags") ReadStrings(v, h.Tags);
    else if (k == "endpoints") ReadList(v, h.Endpoint, ReadEndpoint);
    else if (k == "identity") ReadText(v, h.Identity);
    else if (k == "jump") ReadText(v, h.Jump);
    else if (k == "env") ReadEnv(v, h.Env);
    else if (k == "startup_snippet") ReadText(v, h.StartupSnippet);
    else if (k == "agent_forwarding") ReadBool(v, h.AgentForwarding);
    else if (k == "updated_at") ReadTime(v, h.UpdatedAt);
  });
}

// The parent, identity and jump values are stored as text without being looked up, so groups may
// appear in any order.
void ReadGroup(const YAML::Node& n, Group& g) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "id") ReadText(v, g.ID);
    else if (k == "name") ReadText(v, g.Name);
    else if (k == "parent") ReadText(v, g.Parent);
    else if (k == "identity") ReadText(v, g.Identity);
    else if (k == "jump") ReadText(v, g.Jump);
    else if (k == "env") ReadEnv(v, g.Env);
    else if (k == "updated_at") ReadTime(v, g.UpdatedAt);
  });
}

// Paths and references are copied as text; no key file is opened and no reference is resolved
// while reading.
void ReadIdentity(const YAML::Node& n, Identity& i) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "id") ReadText(v, i.ID);
    else if (k == "name") ReadText(v, i.Name);
    else if (k == "username") ReadText(v, i.Username);
    else if (k == "key_path") ReadText(v, i.KeyPath);
    else if (k == "password_ref") ReadText(v, i.PasswordRef);
    else if (k == "key_ref") ReadText(v, i.KeyRef);
    else if (k == "key_info") ReadText(v, i.KeyInfo);
    else if (k == "updated_at") ReadTime(v, i.UpdatedAt);
  });
}

// Both tags and hosts are lists of texts, so a single bare word in place of a list is an error.
void ReadSnippet(const YAML::Node& n, Snippet& s) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "id") ReadText(v, s.ID);
    else if (k == "name") ReadText(v, s.Name);
    else if (k == "command") ReadText(v, s.Command);
    else if (k == "tags") ReadStrings(v, s.Tags);
    else if (k == "hosts") ReadStrings(v, s.Hosts);
    else if (k == "updated_at") ReadTime(v, s.UpdatedAt);
  });
}

// Ports go through ReadInt, so 0x1F90 reads as 8080, while kind accepts any text.
void ReadTunnel(const YAML::Node& n, Tunnel& t) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "id") ReadText(v, t.ID);
    else if (k == "name") ReadText(v, t.Name);
    else if (k == "host") ReadText(v, t.Host);
    else if (k == "kind") ReadText(v, t.Kind);
    else if (k == "local_port") ReadInt(v, t.LocalPort);
    else if (k == "remote_host") ReadText(v, t.RemoteHost);
    else if (k == "remote_port") ReadInt(v, t.RemotePort);
    else if (k == "updated_at") ReadTime(v, t.UpdatedAt);
  });
}

// A null or empty deleted_at gives the default time, as with the other time fields.
void ReadTombstone(const YAML::Node& n, Tombstone& t) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "kind") ReadText(v, t.Kind);
    else if (k == "id") ReadText(v, t.ID);
    else if (k == "deleted_at") ReadTime(v, t.DeletedAt);
  });
}

// Starts the descent from the document's root. Sections may come in any order because none depends
// on another having been read, and a null root leaves the vault at its defaults.
void ReadVault(const YAML::Node& n, Vault& out) {
  ForEachField(n, [&](std::string_view k, const YAML::Node& v) {
    if (k == "version") ReadInt(v, out.Version);
    else if (k == "updated_at") ReadTime(v, out.UpdatedAt);
    else if (k == "ui") {
      // This record has a single known key, so it is read in place; a null "ui" changes nothing.
      ForEachField(v, [&](std::string_view uk, const YAML::Node& uv) {
        if (uk == "theme") ReadText(uv, out.UI.Theme);
      });
    }
    else if (k == "groups") ReadList(v, out.Groups, ReadGroup);
    else if (k == "hosts") ReadList(v, out.Hosts, ReadHost);
    else if (k == "identities") ReadList(v, out.Identities, ReadIdentity);
    else if (k == "snippets") ReadList(v, out.Snippets, ReadSnippet);
    else if (k == "tunnels") ReadList(v, out.Tunnels, ReadTunnel);
    else if (k == "tombstones") ReadList(v, out.Tombstones, ReadTombstone);
  });
}

base::Error LineError(const YAML::Mark& mark, const std::string& message) {
  // A null mark has no usable line, so the message goes out without one.
  if (mark.is_null()) return base::Errorf("yaml: {}", message);
  return base::Errorf("yaml: line {}: {}", mark.line + 1, message);
}

}  // namespace

// Loads the whole document tree, then copies it into a vault. The vault is local to the try block,
// so a failure halfway returns just the error and no partly filled result.
base::Result<Vault> ParseVaultWithYamlCpp(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Vault vault;
    ReadVault(root, vault);
    return vault;
  } catch (const ReadError& e) {
    return LineError(e.mark, e.message);
  } catch (const YAML::Exception& e) {
    // This handler must precede the std::exception one, its base class, or the position would be
    // lost. ReadError has no such base and needs its own handler.
    return LineError(e.mark, e.msg);
  } catch (const std::exception& e) {
    return base::Errorf("yaml: {}", e.what());
  }
}

}  // namespace cv::model
