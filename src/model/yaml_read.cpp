// The reader walks libyaml's event stream and fills the records as the events arrive: building a
// document tree first (as yaml-cpp's Load does) cost several times the parse itself on a vault of
// thousands of hosts, and the file is read on every command.
#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>

#include "base/strings.h"
#include "model/internal/scalar.h"
#include "model/yaml.h"

namespace cv::model {
namespace {

// Thrown inside this file only, so that the field readers stay short; ParseVault turns it into
// an Error. `line` counts from 1; 0 means the position is unknown.
struct ReadError {
  size_t line;
  std::string message;
};

enum class Kind : uint8_t {
  kScalar,
  kSequence,  // start of a list
  kMapping,   // start of a mapping
  kEnd,       // end of the innermost list or mapping
  kAlias,     // an alias left unexpanded because the node is being skipped
  kLoop,      // an alias to a node that contains it, met while skipping
};

// One node-start or end event. `text` lives until the next call to Events::Next.
struct Node {
  Kind kind = Kind::kEnd;
  bool null = false;    // a plain untagged ~, null, Null, NULL or nothing at all
  bool binary = false;  // tagged !!binary
  size_t line = 0;
  std::string_view text;
};

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// A scalar with no tag, spelled plain, reads as null when YAML's core schema would make it so.
bool IsNullScalar(const yaml_event_t& ev) {
  const auto& s = ev.data.scalar;
  if (s.tag != nullptr || s.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view v(reinterpret_cast<const char*>(s.value), s.length);
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

// Some of libyaml's problem texts reworded into the words the vault's messages have always used.
std::string_view Problem(const char* problem) {
  std::string_view p = problem != nullptr ? problem : "cannot parse";
  if (p == "found invalid Unicode character escape code") return "invalid unicode escape";
  return p;
}

// Pulls events from libyaml and expands aliases. The events of every anchored node are kept in
// `log_` (one shared log, so nested anchors cost nothing extra), and an alias replays its
// anchor's slice of the log. A node being skipped leaves its aliases unexpanded, so an unknown
// key can hold anything yaml-cpp-style readers accept, recursive aliases included.
class Events {
 public:
  explicit Events(std::string_view text) : text_(text) {
    if (yaml_parser_initialize(&parser_) == 0) throw ReadError{0, "out of memory"};
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Events() {
    if (have_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // The root node of the first document, or nullopt for a stream with no document. Later
  // documents are never read.
  std::optional<Node> Root() {
    Parse();  // stream start
    Parse();
    if (event_.type == YAML_STREAM_END_EVENT) return std::nullopt;
    return Next();
  }

  // Reads the end of the first document (libyaml allows nothing else after the root node), so
  // that malformed text up to there is reported.
  void Finish() { Parse(); }

  // The next event of the document. With `expand`, an alias yields the events of its anchor;
  // without, it is one kAlias (or kLoop) event.
  Node Next(bool expand = true) {
    for (;;) {
      if (!frames_.empty()) {
        Frame& f = frames_.back();
        if (f.pos == f.end) {
          frames_.pop_back();
          continue;
        }
        const Logged& e = log_[f.pos++];
        if (e.kind == Kind::kAlias && expand) {
          Replay(e.line, e.a, e.b);
          continue;
        }
        if (e.kind == Kind::kLoop && expand) FailLoop(e.line);
        return Node{e.kind, e.null, e.binary, e.line,
                    e.kind == Kind::kScalar ? std::string_view(arena_).substr(e.a, e.b)
                                            : std::string_view()};
      }
      Parse();
      std::optional<Node> n = FromParser(expand);
      if (n) return *n;
    }
  }

 private:
  // A logged event; for a scalar, a and b are its text's offset and length in arena_, for an
  // alias the slice [a, b) of log_ it replays.
  struct Logged {
    Kind kind;
    bool null;
    bool binary;
    size_t line;
    size_t a, b;
  };
  struct Frame {
    size_t pos, end;
  };
  // An anchored node whose events are still being logged.
  struct Open {
    std::string name;
    size_t begin;
    size_t depth;  // depth_ outside the node
  };
  struct Slice {
    size_t begin, end;
  };

  // Nesting beyond this is refused where it starts. A vault is five levels deep; without a limit
  // libyaml's scanner spends time quadratic in the depth (400 KB of "[" took minutes).
  static constexpr size_t kMaxDepth = 64;

  // Aliases may replay this many events, or ten times as many as the text holds if that is more:
  // a small text can otherwise alias its way to more nodes than memory holds ("billion laughs").
  static constexpr size_t kMinReplayLimit = size_t{1} << 20;
  static constexpr size_t kReplayFactor = 10;

  [[noreturn]] static void Fail(size_t line, std::string message) {
    throw ReadError{line, std::move(message)};
  }
  [[noreturn]] static void FailLoop(size_t line) {
    Fail(line, "an alias refers to the node that contains it");
  }

  void Parse() {
    if (have_event_) yaml_event_delete(&event_);
    have_event_ = false;
    if (yaml_parser_parse(&parser_, &event_) == 0) FailParser();
    have_event_ = true;
    ++parsed_;
  }

  [[noreturn]] void FailParser() {
    std::string_view problem = Problem(parser_.problem);
    if (parser_.error == YAML_READER_ERROR) {
      // The reader reports a byte offset rather than a line.
      size_t end = std::min(parser_.problem_offset, text_.size());
      size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + end, '\n'));
      Fail(line, std::string(problem));
    }
    if (parser_.error == YAML_MEMORY_ERROR) Fail(0, "out of memory");
    std::string message(problem);
    if (parser_.context != nullptr) {
      message += fmt::format(" ({} that starts on line {})", parser_.context,
                             parser_.context_mark.line + 1);
    }
    Fail(parser_.problem_mark.line + 1, std::move(message));
  }

  // Turns the current libyaml event into a node, logging it while an anchored node is open.
  // Nullopt when the event was an alias now being replayed.
  std::optional<Node> FromParser(bool expand) {
    const yaml_event_t& ev = event_;
    Node n;
    n.line = ev.start_mark.line + 1;
    const yaml_char_t* anchor = nullptr;
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        n.kind = Kind::kScalar;
        n.null = IsNullScalar(ev);
        n.binary = ev.data.scalar.tag != nullptr &&
                   reinterpret_cast<const char*>(ev.data.scalar.tag) == kBinaryTag;
        n.text = std::string_view(reinterpret_cast<const char*>(ev.data.scalar.value),
                                  ev.data.scalar.length);
        anchor = ev.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        n.kind = Kind::kSequence;
        anchor = ev.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        n.kind = Kind::kMapping;
        anchor = ev.data.mapping_start.anchor;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        n.kind = Kind::kEnd;
        break;
      case YAML_ALIAS_EVENT:
        return FromAlias(n.line, reinterpret_cast<const char*>(ev.data.alias.anchor), expand);
      default:
        return n;  // document or stream boundary: only Root and Finish look at those
    }
    if (anchor != nullptr) {
      open_.push_back(Open{reinterpret_cast<const char*>(anchor), log_.size(), depth_});
    }
    if (!open_.empty()) Log(n, 0, 0);
    if (n.kind == Kind::kSequence || n.kind == Kind::kMapping) {
      if (++depth_ > kMaxDepth) Fail(n.line, fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    if (n.kind == Kind::kEnd) --depth_;
    while (!open_.empty() && open_.back().depth == depth_) {
      anchors_[std::move(open_.back().name)] = Slice{open_.back().begin, log_.size()};
      open_.pop_back();
    }
    return n;
  }

  std::optional<Node> FromAlias(size_t line, const char* name, bool expand) {
    bool loop = false;
    for (const Open& o : open_) loop = loop || o.name == name;
    Slice target{};
    if (!loop) {
      auto it = anchors_.find(name);
      if (it == anchors_.end()) Fail(line, fmt::format("alias *{} names no anchor", name));
      target = it->second;
    }
    Node n{loop ? Kind::kLoop : Kind::kAlias, false, false, line, {}};
    if (!open_.empty()) Log(n, target.begin, target.end);
    if (loop && expand) FailLoop(line);
    if (!expand) return n;
    Replay(line, target.begin, target.end);
    return std::nullopt;
  }

  void Log(const Node& n, size_t a, size_t b) {
    if (n.kind == Kind::kScalar) {
      a = arena_.size();
      b = n.text.size();
      arena_.append(n.text);
    }
    log_.push_back(Logged{n.kind, n.null, n.binary, n.line, a, b});
  }

  void Replay(size_t line, size_t begin, size_t end) {
    replayed_ += end - begin;
    if (replayed_ > kMinReplayLimit && replayed_ > kReplayFactor * parsed_) {
      Fail(line, "aliases expand to too many nodes");
    }
    frames_.push_back(Frame{begin, end});
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool have_event_ = false;
  size_t depth_ = 0;
  std::vector<Logged> log_;
  std::string arena_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Slice> anchors_;
  std::vector<Frame> frames_;
  size_t parsed_ = 0;
  size_t replayed_ = 0;
};

template <typename... Args>
[[noreturn]] void Fail(const Node& n, fmt::format_string<Args...> f, Args&&... args) {
  throw ReadError{n.line, fmt::format(f, std::forward<Args>(args)...)};
}

const char* Shape(const Node& n) {
  switch (n.kind) {
    case Kind::kSequence:
      return "a list";
    case Kind::kMapping:
      return "a mapping";
    default:
      return "a text";
  }
}

bool IsNull(const Node& n) { return n.kind == Kind::kScalar && n.null; }

// Passes over the node that `n` starts, aliases unexpanded.
void Skip(Events& in, const Node& n) {
  if (n.kind != Kind::kSequence && n.kind != Kind::kMapping) return;
  for (size_t depth = 1; depth > 0;) {
    Node e = in.Next(/*expand=*/false);
    if (e.kind == Kind::kSequence || e.kind == Kind::kMapping) ++depth;
    if (e.kind == Kind::kEnd) --depth;
  }
}

void Read(Events&, const Node& n, std::string& out) {
  if (n.kind != Kind::kScalar) Fail(n, "cannot read {} as a text", Shape(n));
  if (n.null) return out.clear();
  if (n.binary) {
    std::optional<std::string> bytes = internal::Base64Decode(n.text);
    if (!bytes) Fail(n, "malformed !!binary text");
    out = std::move(*bytes);
    return;
  }
  out.assign(n.text);
}

// Decimal, or 0x/0o/0b with an optional sign; the full int64 range.
void Read(Events&, const Node& n, int64_t& out) {
  if (IsNull(n)) return void(out = 0);
  if (n.kind != Kind::kScalar) Fail(n, "cannot read {} as an integer", Shape(n));
  std::string_view s = n.text;
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || magnitude > limit) {
    Fail(n, "cannot read {} as an integer", base::Quote(n.text));
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// YAML 1.1's y/yes/true/on and n/no/false/off, in lower case, upper case or capitalised.
bool ParseBool(std::string_view s, bool& value) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto all = [](std::string_view v, auto pred) { return std::all_of(v.begin(), v.end(), pred); };
  bool flexible =
      all(s, lower) || (upper(s[0]) && (all(s.substr(1), lower) || all(s.substr(1), upper)));
  if (!flexible || s.size() > 5) return false;
  char folded[5];
  for (size_t i = 0; i < s.size(); ++i) {
    folded[i] = upper(s[i]) ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
  }
  std::string_view f(folded, s.size());
  if (f == "y" || f == "yes" || f == "true" || f == "on") return value = true, true;
  if (f == "n" || f == "no" || f == "false" || f == "off") return value = false, true;
  return false;
}

void Read(Events&, const Node& n, bool& out) {
  if (IsNull(n)) return void(out = false);
  if (n.kind != Kind::kScalar || n.text.empty() || !ParseBool(n.text, out)) {
    Fail(n, "cannot read {} as a boolean",
         n.kind == Kind::kScalar ? base::Quote(n.text) : Shape(n));
  }
}

void Read(Events&, const Node& n, base::Time& out) {
  if (IsNull(n)) return void(out = base::Time());
  if (n.kind != Kind::kScalar) Fail(n, "cannot read {} as a time", Shape(n));
  if (n.text.empty()) return void(out = base::Time());
  base::Result<base::Time> t = base::Time::Parse(n.text);
  if (!t.ok()) Fail(n, "{}", t.error().message());
  out = *t;
}

// A key met twice in one mapping: the second would silently replace what the first gave (a
// second `hosts:` list drops the first, and the next save erases it for good), so it is refused.
[[noreturn]] void FailDuplicate(const Node& key, std::string_view text, size_t first_line) {
  Fail(key, "mapping key {} already defined at line {}", base::Quote(text), first_line);
}

void Read(Events& in, const Node& n, Env& out) {
  out.clear();
  if (IsNull(n)) return;
  if (n.kind != Kind::kMapping) Fail(n, "cannot read {} as a mapping", Shape(n));
  std::string key;
  std::map<std::string, size_t> lines;
  for (Node k = in.Next(); k.kind != Kind::kEnd; k = in.Next()) {
    Read(in, k, key);
    auto [at, added] = lines.emplace(key, k.line);
    if (!added) FailDuplicate(k, key, at->second);
    Read(in, in.Next(), out[key]);
  }
}

template <typename T>
void Read(Events& in, const Node& n, std::vector<T>& out);

// Calls field(key, read) for each entry of a record's mapping; the callback either passes the
// member the value belongs in to read(member) or leaves the value to be skipped. A null record
// stays empty. A known key met twice is refused (unknown ones are skipped either way).
template <typename F>
void ForEachField(Events& in, const Node& n, F field) {
  if (IsNull(n)) return;
  if (n.kind != Kind::kMapping) Fail(n, "cannot read {} as a record", Shape(n));
  // The members read so far and the lines of their keys; a record has at most a dozen fields.
  struct Seen {
    const void* member;
    size_t line;
  };
  std::array<Seen, 16> seen{};
  size_t seen_count = 0;
  for (Node key = in.Next(); key.kind != Kind::kEnd; key = in.Next()) {
    bool taken = false;
    if (key.kind == Kind::kScalar) {
      // The key's text dies with the next event, so the callback compares it before reading.
      field(key.text, [&](auto& member) {
        taken = true;
        for (size_t i = 0; i < seen_count; ++i) {
          if (seen[i].member == &member) FailDuplicate(key, key.text, seen[i].line);
        }
        if (seen_count < seen.size()) seen[seen_count++] = Seen{&member, key.line};
        Read(in, in.Next(), member);
      });
    } else {
      Skip(in, key);
    }
    if (!taken) Skip(in, in.Next(/*expand=*/false));
  }
}

void Read(Events& in, const Node& n, Endpoint& e) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "type")
      read(e.Type);
    else if (k == "port")
      read(e.Port);
    else if (k == "identity")
      read(e.Identity);
  });
}

void Read(Events& in, const Node& n, Host& h) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "id")
      read(h.ID);
    else if (k == "address")
      read(h.Address);
    else if (k == "label")
      read(h.Label);
    else if (k == "group")
      read(h.Group);
    else if (k == "tags")
      read(h.Tags);
    else if (k == "endpoints")
      read(h.Endpoint);
    else if (k == "identity")
      read(h.Identity);
    else if (k == "jump")
      read(h.Jump);
    else if (k == "env")
      read(h.Env);
    else if (k == "startup_snippet")
      read(h.StartupSnippet);
    else if (k == "agent_forwarding")
      read(h.AgentForwarding);
    else if (k == "updated_at")
      read(h.UpdatedAt);
  });
}

void Read(Events& in, const Node& n, Group& g) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "id")
      read(g.ID);
    else if (k == "name")
      read(g.Name);
    else if (k == "parent")
      read(g.Parent);
    else if (k == "identity")
      read(g.Identity);
    else if (k == "jump")
      read(g.Jump);
    else if (k == "env")
      read(g.Env);
    else if (k == "updated_at")
      read(g.UpdatedAt);
  });
}

void Read(Events& in, const Node& n, Identity& i) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "id")
      read(i.ID);
    else if (k == "name")
      read(i.Name);
    else if (k == "username")
      read(i.Username);
    else if (k == "key_path")
      read(i.KeyPath);
    else if (k == "password_ref")
      read(i.PasswordRef);
    else if (k == "key_ref")
      read(i.KeyRef);
    else if (k == "key_info")
      read(i.KeyInfo);
    else if (k == "updated_at")
      read(i.UpdatedAt);
  });
}

void Read(Events& in, const Node& n, Snippet& s) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "id")
      read(s.ID);
    else if (k == "name")
      read(s.Name);
    else if (k == "command")
      read(s.Command);
    else if (k == "tags")
      read(s.Tags);
    else if (k == "hosts")
      read(s.Hosts);
    else if (k == "updated_at")
      read(s.UpdatedAt);
  });
}

void Read(Events& in, const Node& n, Tunnel& t) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "id")
      read(t.ID);
    else if (k == "name")
      read(t.Name);
    else if (k == "host")
      read(t.Host);
    else if (k == "kind")
      read(t.Kind);
    else if (k == "local_port")
      read(t.LocalPort);
    else if (k == "remote_host")
      read(t.RemoteHost);
    else if (k == "remote_port")
      read(t.RemotePort);
    else if (k == "updated_at")
      read(t.UpdatedAt);
  });
}

void Read(Events& in, const Node& n, Tombstone& t) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "kind")
      read(t.Kind);
    else if (k == "id")
      read(t.ID);
    else if (k == "deleted_at")
      read(t.DeletedAt);
  });
}

void Read(Events& in, const Node& n, UI& ui) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "theme") read(ui.Theme);
  });
}

template <typename T>
void Read(Events& in, const Node& n, std::vector<T>& out) {
  out.clear();
  if (IsNull(n)) return;
  if (n.kind != Kind::kSequence) Fail(n, "cannot read {} as a list", Shape(n));
  for (Node item = in.Next(); item.kind != Kind::kEnd; item = in.Next()) {
    Read(in, item, out.emplace_back());
  }
}

void Read(Events& in, const Node& n, Vault& v) {
  ForEachField(in, n, [&](std::string_view k, auto&& read) {
    if (k == "version")
      read(v.Version);
    else if (k == "updated_at")
      read(v.UpdatedAt);
    else if (k == "ui")
      read(v.UI);
    else if (k == "groups")
      read(v.Groups);
    else if (k == "hosts")
      read(v.Hosts);
    else if (k == "identities")
      read(v.Identities);
    else if (k == "snippets")
      read(v.Snippets);
    else if (k == "tunnels")
      read(v.Tunnels);
    else if (k == "tombstones")
      read(v.Tombstones);
  });
}

}  // namespace

base::Result<Vault> ParseVault(std::string_view text) {
  try {
    Events in(text);
    Vault vault;
    std::optional<Node> root = in.Root();
    if (!root) return vault;
    Read(in, *root, vault);
    in.Finish();
    return vault;
  } catch (const ReadError& e) {
    if (e.line == 0) return base::Errorf("yaml: {}", e.message);
    return base::Errorf("yaml: line {}: {}", e.line, e.message);
  } catch (const std::exception& e) {
    return base::Errorf("yaml: {}", e.what());
  }
}

}  // namespace cv::model
