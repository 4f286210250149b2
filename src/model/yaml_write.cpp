// The writer is hand-rolled rather than yaml-cpp's Emitter: the layout (four-space indentation,
// fields in record order, which texts need quotes) is part of the file format and must not move
// with a library version, and the vault is written on every save.
#include "model/yaml.h"

#include <fmt/format.h>

#include "model/internal/scalar.h"

namespace cv::model {
namespace {

// Turns a vault into YAML text by appending to one string from top to bottom. EmitVault writes the
// top-level keys and passes each record list to List, which runs one Write function per record;
// the order of calls in those functions is the order of lines in the file. Most empty or zero
// fields leave no line at all. A record's first field is therefore written whatever its value,
// because it carries the "- " that starts the item.
class Writer {
 public:
  // Moves the text out, so it is called once, after the last field.
  std::string Take() { return std::move(out_); }

  // A "key: value" line at `indent`; `first` replaces the indentation with "- " for the first
  // key of a sequence item.
  void Key(int indent, std::string_view key, bool* first) {
    // The marker takes the last two columns of the indentation: at indent 6 this writes four
    // spaces and "- ", so the key still starts in column 6, under which the later keys line up. An
    // indent below 2 would wrap to a huge size in the cast.
    if (first != nullptr && *first) {
      out_.append(static_cast<size_t>(indent - 2), ' ');
      out_ += "- ";
      *first = false;
    } else {
      out_.append(static_cast<size_t>(indent), ' ');
    }
    // Keys go out without quoting, so callers pass only fixed names that are plain YAML.
    out_ += key;
    out_ += ':';
  }

  // "key:" alone on its line, for a nested block.
  void Open(int indent, std::string_view key) {
    Key(indent, key, nullptr);
    out_ += '\n';
  }

  void Text(int indent, std::string_view key, std::string_view value, bool omit_empty,
            bool* first = nullptr) {
    // Returning before Key leaves `*first` set and the item without its marker, so a call that
    // passes `first` must also pass false for omit_empty.
    if (omit_empty && value.empty()) return;
    Key(indent, key, first);
    out_ += ' ';
    internal::AppendScalar(out_, value);
    out_ += '\n';
  }

  void Int(int indent, std::string_view key, int64_t value, bool omit_empty) {
    if (omit_empty && value == 0) return;
    Key(indent, key, nullptr);
    fmt::format_to(std::back_inserter(out_), " {}\n", value);
  }

  void Bool(int indent, std::string_view key, bool value) {
    // False leaves no line, so only true is ever spelled out.
    if (!value) return;
    Key(indent, key, nullptr);
    out_ += " true\n";
  }

  void Time(int indent, std::string_view key, base::Time t, bool omit_empty) {
    if (omit_empty && t.IsZero()) return;
    Key(indent, key, nullptr);
    out_ += ' ';
    out_ += t.Format();
    out_ += '\n';
  }

  void Strings(int indent, std::string_view key, const std::vector<std::string>& list) {
    // A bare "tags:" with nothing below it would read as null in YAML, not as an empty list.
    if (list.empty()) return;
    Open(indent, key);
    for (const std::string& s : list) {
      out_.append(static_cast<size_t>(indent + 4), ' ');
      out_ += "- ";
      internal::AppendScalar(out_, s);
      out_ += '\n';
    }
  }

  void Map(int indent, std::string_view key, const Env& env) {
    if (env.empty()) return;
    Open(indent, key);
    for (const auto& [k, v] : env) {  // std::map iterates in sorted key order
      out_.append(static_cast<size_t>(indent + 4), ' ');
      // Map keys are data, unlike the fixed field names, so they get the same quoting as values.
      internal::AppendScalar(out_, k);
      out_ += ": ";
      internal::AppendScalar(out_, v);
      out_ += '\n';
    }
  }

  // A list of records under `key`; `item` writes one record's fields at the given indentation,
  // its first key replaced by "- ".
  template <typename T, typename F>
  void List(int indent, std::string_view key, const std::vector<T>& list, F item) {
    // From indent 0 the markers land in column 4 and the fields in column 6; from a host's indent
    // 6 its endpoints get 10 and 12.
    if (list.empty()) return;
    Open(indent, key);
    for (const T& record : list) {
      // Reset for each record, so each one starts its own item.
      bool first = true;
      item(indent + 6, record, &first);
    }
  }

 private:
  std::string out_;
};

void WriteEndpoint(Writer& w, int in, const Endpoint& e, bool* first) {
  w.Text(in, "type", e.Type, false, first);
  w.Int(in, "port", e.Port, true);
  w.Text(in, "identity", e.Identity, true);
}

void WriteHost(Writer& w, int in, const Host& h, bool* first) {
  w.Text(in, "id", h.ID, false, first);
  w.Text(in, "address", h.Address, false);
  w.Text(in, "label", h.Label, true);
  w.Text(in, "group", h.Group, true);
  w.Strings(in, "tags", h.Tags);
  // The endpoints use their own flag `f`; the host's `first` was already cleared by "id".
  w.List(in, "endpoints", h.Endpoint,
         [&](int i, const Endpoint& e, bool* f) { WriteEndpoint(w, i, e, f); });
  w.Text(in, "identity", h.Identity, true);
  w.Text(in, "jump", h.Jump, true);
  w.Map(in, "env", h.Env);
  w.Text(in, "startup_snippet", h.StartupSnippet, true);
  w.Bool(in, "agent_forwarding", h.AgentForwarding);
  w.Time(in, "updated_at", h.UpdatedAt, true);
}

void WriteGroup(Writer& w, int in, const Group& g, bool* first) {
  w.Text(in, "id", g.ID, false, first);
  w.Text(in, "name", g.Name, false);
  w.Text(in, "parent", g.Parent, true);
  w.Text(in, "identity", g.Identity, true);
  w.Text(in, "jump", g.Jump, true);
  w.Map(in, "env", g.Env);
  w.Time(in, "updated_at", g.UpdatedAt, true);
}

void WriteIdentity(Writer& w, int in, const Identity& i, bool* first) {
  w.Text(in, "id", i.ID, false, first);
  w.Text(in, "name", i.Name, true);
  w.Text(in, "username", i.Username, false);
  w.Text(in, "key_path", i.KeyPath, true);
  w.Text(in, "password_ref", i.PasswordRef, true);
  w.Text(in, "key_ref", i.KeyRef, true);
  w.Text(in, "key_info", i.KeyInfo, true);
  w.Time(in, "updated_at", i.UpdatedAt, true);
}

void WriteSnippet(Writer& w, int in, const Snippet& s, bool* first) {
  w.Text(in, "id", s.ID, false, first);
  w.Text(in, "name", s.Name, false);
  w.Text(in, "command", s.Command, false);
  w.Strings(in, "tags", s.Tags);
  w.Strings(in, "hosts", s.Hosts);
  w.Time(in, "updated_at", s.UpdatedAt, true);
}

void WriteTunnel(Writer& w, int in, const Tunnel& t, bool* first) {
  w.Text(in, "id", t.ID, false, first);
  w.Text(in, "name", t.Name, true);
  w.Text(in, "host", t.Host, false);
  w.Text(in, "kind", t.Kind, false);
  w.Int(in, "local_port", t.LocalPort, true);
  w.Text(in, "remote_host", t.RemoteHost, true);
  w.Int(in, "remote_port", t.RemotePort, true);
  w.Time(in, "updated_at", t.UpdatedAt, true);
}

void WriteTombstone(Writer& w, int in, const Tombstone& t, bool* first) {
  w.Text(in, "kind", t.Kind, false, first);
  w.Text(in, "id", t.ID, false);
  // Written even when zero, unlike the updated_at of the other records.
  w.Time(in, "deleted_at", t.DeletedAt, false);
}

}  // namespace

base::Result<std::string> EmitVault(const Vault& v) {
  Writer w;
  w.Int(0, "version", v.Version, false);
  w.Time(0, "updated_at", v.UpdatedAt, true);
  // Theme is the block's only field, so without this test an empty theme would leave a bare "ui:".
  // Another field here would have to widen the condition.
  if (!v.UI.Theme.empty()) {
    w.Open(0, "ui");
    w.Text(4, "theme", v.UI.Theme, true);
  }
  // Adapts a Write function, which takes the writer first, to the three-argument callable List
  // expects. The writer is held by reference, so all sections append to the same text.
  auto each = [&w](auto fn) {
    return [&w, fn](int in, const auto& record, bool* first) { fn(w, in, record, first); };
  };
  w.List(0, "groups", v.Groups, each(WriteGroup));
  w.List(0, "hosts", v.Hosts, each(WriteHost));
  w.List(0, "identities", v.Identities, each(WriteIdentity));
  w.List(0, "snippets", v.Snippets, each(WriteSnippet));
  w.List(0, "tunnels", v.Tunnels, each(WriteTunnel));
  w.List(0, "tombstones", v.Tombstones, each(WriteTombstone));
  return w.Take();
}

}  // namespace cv::model
