/*
 * Turns a Snapshot into JSON text and back. snapshotJSON builds the tree that MarshalSnapshot and
 * MarshalSnapshotSorted print, and ParseSnapshot reads text through fromJSON.
 * MarshalSnapshotSecrets takes another path: it prints everything but the secrets from trees and
 * writes the secrets by hand with writeSecrets and escapeJSON, straight into the output buffer.
 * Its key order and escaping must therefore stay in step with snapshotJSON and the JSON writer.
 */
#include "sync/blob/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "model/snapshot_json.h"
#include "sync/blob/internal/json_fields.h"

namespace cv::sync::blob {
namespace {

using Json = nlohmann::ordered_json;

// The snapshot's tombstones are written and read exactly as the vault's own list is, so one
// time format serves both.
Json tombstonesJSON(const std::vector<model::Tombstone>& tombstones) {
  model::Vault holder;
  holder.Tombstones = tombstones;
  return model::ToSnapshotJSON(holder)["Tombstones"];
}

// Wraps the list as a vault that holds nothing but tombstones, so that the vault reader checks it;
// its error is passed on unchanged.
base::Result<std::vector<model::Tombstone>> parseTombstones(const Json& j) {
  Json holder = Json::object();
  holder["Tombstones"] = j;
  auto v = model::FromSnapshotJSON(holder);
  if (!v.ok()) return v.error();
  return std::move(v->Tombstones);
}

base::Result<Snapshot> fromJSON(const Json& j) {
  if (!j.is_object()) return base::Errorf("snapshot is not a JSON object");
  Snapshot s;
  if (auto it = j.find("format"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Errorf("snapshot format is not an integer");
    // The parser stores non-negative numbers as unsigned, and get<int64_t> would wrap the large
    // ones: 9223372036854775808 would read as -9223372036854775808.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Errorf("snapshot format is out of range");
    }
    s.Format = it->get<int64_t>();
  }
  if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Errorf("snapshot created_at is not a time");
    s.CreatedAt = CV_TRY(base::Time::Parse(it->get<std::string>()));
  }
  if (auto it = j.find("vault"); it != j.end() && !it->is_null()) {
    s.Vault = CV_TRY(model::FromSnapshotJSON(*it));
  }
  if (auto it = j.find("secrets"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errorf("snapshot secrets are not an object");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return base::Errorf("secret {} is not a text", base::Quote(name));
      s.Secrets.emplace(name, value.get<std::string>());
    }
  }
  if (auto it = j.find("tombstones"); it != j.end() && !it->is_null()) {
    s.Tombstones = CV_TRY(parseTombstones(*it));
  }
  return s;
}

// Keys come out in the order they are inserted here, and MarshalSnapshotSecrets depends on
// "secrets" standing between "vault" and "tombstones".
Json snapshotJSON(const Snapshot& s) {
  Json j = Json::object();
  j["format"] = s.Format;
  j["created_at"] = s.CreatedAt.Format();
  j["vault"] = model::ToSnapshotJSON(s.Vault);
  if (!s.Secrets.empty()) {
    Json secrets = Json::object();
    for (const auto& [name, value] : s.Secrets) secrets[name] = value;
    j["secrets"] = std::move(secrets);
  }
  if (!s.Tombstones.empty()) j["tombstones"] = tombstonesJSON(s.Tombstones);
  return j;
}

// Hands `put` the JSON string body of `text` piece by piece, escaped as the JSON writer escapes
// (quote, backslash, control characters; nothing else), each byte outside valid UTF-8 replaced
// by U+FFFD.
template <typename Put>
void escapeJSON(std::string_view text, Put put) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    const size_t n = internal::utf8Sequence(text);
    const char c = text[0];
    if (n == 0) {
      // One byte is skipped at a time, so E2 82 without its third byte gives two U+FFFD.
      put("\xef\xbf\xbd");
      text.remove_prefix(1);
      continue;
    }
    if (n == 1 && (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)) {
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
          put(std::string_view(u, sizeof u));
        }
      }
      text.remove_prefix(1);
      continue;
    }
    put(text.substr(0, n));
    text.remove_prefix(n);
  }
}

template <typename Put>
void writeSecrets(const std::map<std::string, std::string>& secrets, Put put) {
  // An empty map writes nothing, as in snapshotJSON. The leading comma below counts on a member
  // standing before it.
  if (secrets.empty()) return;
  put(R"(,"secrets":{)");
  bool first = true;
  for (const auto& [name, value] : secrets) {
    put(first ? "\"" : ",\"");
    first = false;
    escapeJSON(name, put);
    put(R"(":")");
    escapeJSON(value, put);
    put("\"");
  }
  put("}");
}

}  // namespace

crypto::SecretBytes MarshalSnapshotSecrets(const Snapshot& s,
                                           const std::map<std::string, std::string>& secrets) {
  Snapshot shell;
  shell.Format = s.Format;
  shell.CreatedAt = s.CreatedAt;
  shell.Vault = s.Vault;
  // With no secrets and no tombstones in the shell, the text ends right after the vault, where
  // "secrets" has to follow.
  std::string head = MarshalSnapshot(shell);
  head.pop_back();  // the closing brace
  std::string tail;
  if (!s.Tombstones.empty()) {
    tail = R"(,"tombstones":)" +
           tombstonesJSON(s.Tombstones).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  tail += '}';
  size_t secrets_size = 0;
  // This pass only counts, so the buffer gets its exact size and never has to grow and move. For
  // {"a":"b"} it counts 20 bytes: 12 to open, 7 for the pair, 1 to close. The second pass must
  // produce the same pieces, or the copy would not fit.
  writeSecrets(secrets, [&](std::string_view piece) { secrets_size += piece.size(); });
  crypto::SecretBytes out(head.size() + secrets_size + tail.size());
  uint8_t* p = std::copy(head.begin(), head.end(), out.data());
  writeSecrets(secrets, [&](std::string_view piece) { p = std::copy(piece.begin(), piece.end(), p); });
  std::copy(tail.begin(), tail.end(), p);
  return out;
}

// Escapes `b` into a wiped buffer, then compares the pieces of `a` with it as they come. A lone
// byte FF equals a lone FE here, since each becomes U+FFFD.
bool SameJSONText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // An escaped byte takes at most six bytes ("\u00xx").
  crypto::SecretBytes escaped(b.size() * 6);
  size_t size = 0;
  escapeJSON(b, [&](std::string_view piece) {
    std::copy(piece.begin(), piece.end(), escaped.data() + size);
    size += piece.size();
  });
  size_t at = 0;
  bool same = true;
  escapeJSON(a, [&](std::string_view piece) {
    // The length test runs before substr, which would throw if it started past the end.
    same = same && at + piece.size() <= size && escaped.str().substr(at, piece.size()) == piece;
    at += piece.size();
  });
  // The total must match too: "ab" against "abc" agrees on every piece but stops at 2 of 3.
  return same && at == size;
}

std::string MarshalSnapshot(const Snapshot& s) {
  // Secrets and names may hold any bytes; invalid UTF-8 is replaced rather than thrown on, and
  // the record texts the vault holds were valid when they were read.
  return snapshotJSON(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string MarshalSnapshotSorted(const Snapshot& s) {
  // nlohmann::json keeps object keys in a std::map.
  return nlohmann::json(snapshotJSON(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<Snapshot> ParseSnapshot(std::string_view json) {
  // Covers what the parser throws, as on an empty text, and what a conversion inside fromJSON
  // throws.
  try {
    return fromJSON(Json::parse(json));
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("{}", e.what());
  }
}

}  // namespace cv::sync::blob
