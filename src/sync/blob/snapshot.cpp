#include "sync/blob/snapshot.h"

#include <fmt/format.h>

#include "model/snapshot_json.h"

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

}  // namespace

nlohmann::ordered_json SnapshotJSON(const Snapshot& s) {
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

std::string MarshalSnapshot(const Snapshot& s) {
  // Secrets and names may hold any bytes; invalid UTF-8 is replaced rather than thrown on, and
  // the record texts the vault holds were valid when they were read.
  return SnapshotJSON(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<Snapshot> ParseSnapshot(std::string_view json) {
  try {
    return fromJSON(Json::parse(json));
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("{}", e.what());
  }
}

}  // namespace cv::sync::blob
