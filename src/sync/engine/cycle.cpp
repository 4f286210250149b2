// The sync cycle: fetch, check the chain against what this device holds, decrypt, merge three
// ways, set losing copies aside, apply locally, push, and record the chain position.

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "base/file.h"
#include "crypto/hash.h"
#include "model/yaml.h"
#include "sync/engine/engine.h"

namespace cv::sync::engine {
namespace {

bool sameBytes(crypto::ByteView a, crypto::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool hasRecords(const blob::Snapshot& s) {
  const model::Vault& v = s.Vault;
  return !v.Hosts.empty() || !v.Groups.empty() || !v.Identities.empty() || !v.Snippets.empty() ||
         !v.Tunnels.empty() || !s.Secrets.empty();
}

// Names sync reserves never come from another device: a snapshot carrying them would overwrite
// this device's identity, keys or losing copies.
void dropReserved(blob::Snapshot& s) {
  std::erase_if(s.Secrets, [](const auto& kv) { return Reserved(kv.first); });
}

// The losing record in its vault YAML form.
base::Result<YAML::Node> recordYAML(const merge::Loser& loser) {
  model::Vault v;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, model::Host>) v.Hosts.push_back(r);
        if constexpr (std::is_same_v<T, model::Group>) v.Groups.push_back(r);
        if constexpr (std::is_same_v<T, model::Identity>) v.Identities.push_back(r);
        if constexpr (std::is_same_v<T, model::Snippet>) v.Snippets.push_back(r);
        if constexpr (std::is_same_v<T, model::Tunnel>) v.Tunnels.push_back(r);
      },
      loser);
  std::string text = CV_TRY(model::EmitVault(v));
  try {
    YAML::Node doc = YAML::Load(text);
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it->second.IsSequence() && it->second.size() == 1) return it->second[0];
    }
  } catch (const std::exception& e) {
    return base::Errorf("conflict record: {}", e.what());
  }
  return base::Errorf("conflict record: nothing to write");
}

// YYYYMMDDTHHMMSS in UTC.
std::string compactUTC(base::Time t) {
  time_t sec = static_cast<time_t>(t.UnixSec());
  struct tm tm {};
  gmtime_r(&sec, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// Gives each record the stamp its merged copy carries (lists in the same order, same ids).
template <typename T>
void restoreStamps(std::vector<T>& records, const std::vector<T>& merged) {
  for (size_t i = 0; i < records.size() && i < merged.size(); ++i) {
    if (records[i].ID == merged[i].ID) records[i].UpdatedAt = merged[i].UpdatedAt;
  }
}

base::Status writePrivate(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, base::TempPatternFor(path), 0600);
}

}  // namespace

std::string conflictFileName(std::string_view kind, std::string_view id, std::string_view when) {
  // Ids come from other devices: keep letters, digits, "-", "_" and "." and replace the rest,
  // so a name never leaves the directory, never starts with a dot and never holds control bytes.
  std::string safe;
  for (unsigned char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    safe.push_back(ok ? static_cast<char>(ch) : '_');
  }
  if (!safe.empty() && safe.front() == '.') safe.front() = '_';
  constexpr size_t kMaxID = 100;
  if (safe.empty() || safe.size() > kMaxID || safe != id) {
    // A changed or cut id gets a short hash of the original, so two ids never share a file.
    auto digest = crypto::Sha256(crypto::AsBytes(id));
    std::string tag = crypto::ToHex(crypto::ByteView(digest.data(), 4));
    if (safe.size() > kMaxID) safe.resize(kMaxID);
    safe += "~" + tag;
  }
  return std::string(kind) + "-" + safe + "-" + std::string(when) + ".yaml";
}

base::Result<Report> Engine::Sync(const base::Context& ctx) {
  auto r = sync(ctx);
  State.LastSyncAt = Now();
  if (r.ok()) {
    State.LastError.clear();
    State.Conflicts = static_cast<int64_t>(r->Conflicts.size());
  } else {
    State.LastError = r.error().message();
  }
  (void)SaveState(paths.State, State);
  return r;
}

base::Result<blob::Snapshot> Engine::localSnapshot() {
  blob::Snapshot s;
  s.Vault = vault_->Vault();
  s.Tombstones = std::move(s.Vault.Tombstones);
  s.Vault.Tombstones.clear();
  std::vector<std::string> refs = CV_TRY(secrets_->Refs());
  for (const auto& name : refs) {
    if (Reserved(name)) continue;
    s.Secrets[name] = CV_TRY(secrets_->Get(name));
  }
  return s;
}

base::Result<blob::Snapshot> Engine::loadBase(const keys::Identity& id) {
  auto data = base::ReadFile(paths.Base);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return blob::Snapshot{};
    return data.error();
  }
  auto s = blob::Decrypt(crypto::AsBytes(*data), id.Age);
  if (!s.ok()) {
    if (base::Is(s.error(), blob::ErrCannotDecrypt)) {
      ::unlink(paths.Base.c_str());
      return blob::Snapshot{};
    }
    return s.error();
  }
  return std::move(*s);
}

base::Status Engine::saveBase(const keys::Identity& id, const blob::Snapshot& s) {
  crypto::Bytes b = CV_TRY(blob::Encrypt({id.Recipient()}, s));
  CV_TRY(base::MkdirAll(base::Dir(paths.Base), 0700));
  return writePrivate(paths.Base, crypto::AsString(b));
}

void Engine::recordVersion(crypto::ByteView blob, const blob::Header& h) {
  State.LastVersion = h.Version;
  State.LastHeader = h.Marshal();
  auto hash = h.Hash(blob);
  State.LastHash.assign(hash.begin(), hash.end());
}

base::Result<blob::Header> Engine::verifyChain(const base::Context& ctx, client::Client& c,
                                               const std::optional<blob::Header>& last,
                                               const std::map<std::string, blob::Device>& devices,
                                               const std::string& offered,
                                               crypto::ByteView blob) {
  blob::Header h = CV_TRY(blob::ParseHeader(offered));
  if (!last) {
    CV_TRY(blob::Verify(h, blob, devices));
    return h;
  }
  uint64_t have = last->Version;
  if (h.Version <= have) {
    return base::Wrap(blob::ErrOlderVersion, "{}: have {}, server offers {}", blob::ErrOlderVersion,
                      have, h.Version);
  }
  crypto::Bytes expected = State.LastHash;
  for (uint64_t n = have + 1; n < h.Version; ++n) {
    auto v = c.GetVersion(ctx, n);
    if (!v.ok()) return base::Wrap(v.error(), "cannot verify version {}: {}", n, v.error());
    blob::Header gh = CV_TRY(blob::ParseHeader(v->Header));
    if (gh.Version != n) {
      return base::Wrap(blob::ErrChainBroken, "version {}: {}", n, blob::ErrChainBroken);
    }
    if (auto st = blob::Verify(gh, v->Blob, devices); !st.ok()) {
      return base::Wrap(st.error(), "version {}: {}", n, st.error());
    }
    if (!sameBytes(gh.PrevHash, expected)) {
      return base::Wrap(blob::ErrChainBroken, "version {}: {}", n, blob::ErrChainBroken);
    }
    auto hash = gh.Hash(v->Blob);
    expected.assign(hash.begin(), hash.end());
  }
  CV_TRY(blob::Verify(h, blob, devices));
  if (!sameBytes(h.PrevHash, expected)) return blob::ErrChainBroken;
  return h;
}

base::Result<Report> Engine::sync(const base::Context& ctx) {
  client::Client* c = CV_TRY(session(ctx));
  keys::Identity id = CV_TRY(identity());
  crypto::Ed25519KeyPair device_key = CV_TRY(devicePriv());

  client::Account acct = CV_TRY(c->GetAccount(ctx));
  if (acct.IdentityGen < State.IdentityGen) {
    // Going back to an older identity would let whoever held it read what this device pushes.
    return base::Errorf("the server offers account identity generation {}, older than the {} "
                        "this device holds",
                        acct.IdentityGen, State.IdentityGen);
  }
  if (acct.IdentityGen != State.IdentityGen) {
    return base::Errorf("the account identity was rotated from another device; run cv sync login");
  }
  // The device map is built with the verify key this device holds, never the server's: with
  // the server's key a hostile server could enrol a device of its own.
  const auto& vk = id.VerifyKey();
  crypto::ByteView held(vk.data(), vk.size());
  if (!sameBytes(acct.VerifyKey, held)) {
    return base::Errorf("the server's account verify key differs from the account identity this "
                        "device holds");
  }
  std::vector<blob::Enrolment> enrolments;
  for (const auto& raw : acct.Enrolments) {
    if (auto e = blob::ParseEnrolment(raw); e.ok()) enrolments.push_back(std::move(*e));
  }
  auto devices = blob::Devices(enrolments, acct.Revoked, held);

  auto last = lastHeader();
  if (!last.ok()) return base::Wrap(last.error(), "local sync state is corrupt: {}", last.error());

  Report report;
  blob::Snapshot theirs;
  uint64_t chain_version = State.LastVersion;
  crypto::Bytes chain_hash = State.LastHash;
  std::optional<std::pair<blob::Header, crypto::Bytes>> pulled;
  bool server_empty = false;
  bool stale_base = false;

  client::VaultAnswer answer = CV_TRY(c->GetVault(ctx, State.LastVersion));
  if (answer.Version) {
    blob::Header h = CV_TRY(verifyChain(ctx, *c, *last, devices, answer.Version->Header,
                                        answer.Version->Blob));
    theirs = CV_TRY(blob::Decrypt(answer.Version->Blob, id.Age));
    dropReserved(theirs);
    chain_version = h.Version;
    auto hash = h.Hash(answer.Version->Blob);
    chain_hash.assign(hash.begin(), hash.end());
    report.Pulled = true;
    State.LastPulled = Now();
    pulled.emplace(std::move(h), std::move(answer.Version->Blob));
  } else if (answer.Status == 204) {
    server_empty = true;
    chain_version = 0;
    chain_hash.clear();
    // The server holds no version although this device agreed on one with it before: the base
    // is stale. Merged against it, an empty server would read as "everything deleted", so the
    // base is dropped and the local vault is pushed whole.
    stale_base = State.LastVersion > 0 || base::Exists(paths.Base);
  }

  blob::Snapshot mine = CV_TRY(localSnapshot());
  blob::Snapshot base;
  if (stale_base) {
    ::unlink(paths.Base.c_str());
  } else {
    base = CV_TRY(loadBase(id));
    dropReserved(base);
  }
  if (!answer.Version && !server_empty) theirs = base;  // 304: the server still has the base

  merge::Result m = merge::Three(base, mine, theirs, Now());
  if (!m.Conflicts.empty()) CV_TRY(writeConflicts(m.Conflicts));
  report.Conflicts = m.Conflicts;
  if (!merge::sameSnapshot(m.Merged, mine)) {
    CV_TRY(apply(m.Merged));
    report.Merged = true;
  }

  bool push = m.Changed || (server_empty && hasRecords(mine));
  if (!push) {
    if (pulled) {
      report.Version = pulled->first.Version;
      recordVersion(pulled->second, pulled->first);
    }
  } else {
    crypto::Bytes b = CV_TRY(blob::Encrypt({id.Recipient()}, m.Merged));
    blob::Header h = CV_TRY(
        blob::NewHeaderFrom(chain_version, chain_hash, b, State.DeviceID, device_key, Now()));
    auto v = c->PutVault(ctx, chain_version, b, h.Marshal());
    if (!v.ok()) {
      if (base::Is(v.error(), client::ErrVaultChanged)) {
        return base::Wrap(v.error(), "{}; run sync again", v.error());
      }
      return v.error();
    }
    report.Pushed = true;
    report.Version = *v;
    State.LastPushed = Now();
    recordVersion(b, h);
  }
  if (report.Pulled || report.Pushed) CV_TRY(saveBase(id, m.Merged));
  return report;
}

base::Status Engine::apply(const blob::Snapshot& merged) {
  model::Vault& v = vault_->Vault();
  v.Groups = merged.Vault.Groups;
  v.Hosts = merged.Vault.Hosts;
  v.Identities = merged.Vault.Identities;
  v.Snippets = merged.Vault.Snippets;
  v.Tunnels = merged.Vault.Tunnels;
  v.UI.Theme = merged.Vault.UI.Theme;
  v.Tombstones = merged.Tombstones;
  // Records keep the stamps the merge gave them: one pulled from another device is not an edit
  // made here, and stamping it would make every device push once more after each pull. Save
  // stamps whatever differs from the copy it last wrote, so the vault is saved once to make the
  // merged content that copy, then again with the merged stamps and tombstones, which Save then
  // leaves alone (its content comparison ignores stamps).
  CV_TRY(vault_->Save());
  model::Vault& again = vault_->Vault();
  restoreStamps(again.Groups, merged.Vault.Groups);
  restoreStamps(again.Hosts, merged.Vault.Hosts);
  restoreStamps(again.Identities, merged.Vault.Identities);
  restoreStamps(again.Snippets, merged.Vault.Snippets);
  restoreStamps(again.Tunnels, merged.Vault.Tunnels);
  again.Tombstones = merged.Tombstones;
  CV_TRY(vault_->Save());

  std::vector<std::string> refs = CV_TRY(secrets_->Refs());
  bool changed = false;
  for (const auto& name : refs) {
    if (Reserved(name) || merged.Secrets.count(name) != 0) continue;
    if (secrets_->Delete(name).ok()) changed = true;
  }
  for (const auto& [name, value] : merged.Secrets) {
    if (Reserved(name)) continue;
    auto cur = secrets_->Get(name);
    if (cur.ok() && *cur == value) continue;
    CV_TRY(secrets_->Set(name, value));
    changed = true;
  }
  if (changed) CV_TRY(secrets_->Save());
  return base::Ok();
}

base::Status Engine::writeConflicts(const std::vector<merge::Conflict>& conflicts) {
  CV_TRY(base::MkdirAll(paths.Conflicts, 0700));
  std::string when = compactUTC(Now());
  bool stored = false;
  for (const auto& cf : conflicts) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "id" << YAML::Value << cf.ID;
    out << YAML::Key << "kept" << YAML::Value << cf.Winner;
    out << YAML::Key << "kind" << YAML::Value << cf.Kind;
    out << YAML::Key << "this_copy_lost" << YAML::Value;
    if (const auto* value = std::get_if<std::string>(&cf.Loser)) {
      std::string name = std::string(kConflictPrefix) + cf.ID + "_" + when;
      CV_TRY(secrets_->Set(name, *value));
      stored = true;
      out << ("stored encrypted in the secret store as " + name);
    } else {
      YAML::Node rec = CV_TRY(recordYAML(cf.Loser));
      out << rec;
    }
    out << YAML::EndMap;
    std::string text = std::string(out.c_str()) + "\n";
    CV_TRY(writePrivate(base::JoinPath(paths.Conflicts, conflictFileName(cf.Kind, cf.ID, when)),
                        text));
  }
  if (stored) CV_TRY(secrets_->Save());
  return base::Ok();
}

}  // namespace cv::sync::engine
