// Convergence of the sync core: two devices edit their vaults and secrets at random and sync
// through an in-memory chain of signed, encrypted versions, in random interleavings (a cycle may
// be overtaken between its pull and its push). The cycle below is the one the sync engine runs,
// built from the same operations: ParseHeader, Verify and Hash along the chain, Decrypt, Three,
// apply with change stamping, Encrypt, NewHeaderFrom, and a push refused when the server moved.
// Each device reads its own clock: some seeds run one a day or a year ahead of the other.
//
// Properties, for every seed:
//   - once the edits stop, both devices reach a state where a cycle neither pushes nor changes
//     anything, with equal vaults (records, their order and stamps) and secrets that also equal
//     the server's latest version; and they stay settled: later rounds without edits, on either
//     side of the tombstone horizon, push no version;
//   - an edit is never lost silently: it is kept, or was overwritten or deleted by an event that
//     had seen it, or is reported as a conflict's losing copy;
//   - a record whose last event on both devices was a deletion stays deleted.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include "age/x25519.h"
#include "store/changes.h"
#include "sync/blob/blob.h"
#include "sync/keys/keys.h"
#include "sync/merge/merge.h"

namespace cv::sync {
namespace {

using blob::Snapshot;
using crypto::Bytes;

constexpr int kSeeds = 120;
constexpr int kSteps = 40;
constexpr int kDevices = 2;

// One saved change: an edit (content is a token unique to the event) or a deletion.
struct Event {
  int id = 0;
  int device = 0;
  std::string kind;  // "host", "snippet", "secret"
  std::string key;
  bool deletion = false;
  std::string content;
  base::Time at;
  std::set<int> knew;  // events the device had seen when it made this one
};

struct Version {
  std::string header;
  Bytes blob;
  std::set<int> seen;  // events the pushing device had seen
};

struct Pending {
  uint64_t if_match = 0;
  std::string header;
  Bytes blob;
  Snapshot merged;
};

struct Device {
  blob::DeviceKey key;
  model::Vault vault, loaded;
  std::map<std::string, std::string> secrets;
  Snapshot base;
  uint64_t last_version = 0;
  Bytes last_hash;
  std::set<int> seen;
  std::optional<Pending> pending;
};

struct Account {
  keys::Identity identity;
  std::vector<age::X25519Recipient> recipients;
};

const Account& SharedAccount() {
  static const Account* account = [] {
    auto id = keys::NewIdentity();
    auto* a = new Account{std::move(id).value(), {}};
    a->recipients.push_back(a->identity.Recipient());
    return a;
  }();
  return *account;
}

class World {
 public:
  explicit World(uint64_t seed) : rng_(seed), now_(base::Time::FromUnix(1'767'000'000, 0)) {
    // How far each device's clock runs ahead of the world's.
    const base::Duration day = std::chrono::hours(24);
    const base::Duration offsets[][kDevices] = {
        {base::Duration(0), base::Duration(0)},
        {base::Duration(0), day},
        {base::Duration(0), 365 * day},
        {day, 365 * day},
    };
    for (int i = 0; i < kDevices; ++i) ahead_[i] = offsets[seed % 4][i];
    std::vector<blob::Enrolment> enrolments;
    for (int i = 0; i < kDevices; ++i) {
      devices_[i].key = std::move(blob::NewDeviceKey()).value();
      enrolments.push_back(*blob::Enrol("device", devices_[i].key.Key.public_key,
                                        account().identity.Sign, clock(i)));
    }
    device_map_ = blob::Devices(enrolments, {}, account().identity.VerifyKey());
  }

  // Runs the random phase, then syncs until quiet. Returns a failure description, or "".
  std::string Run() {
    for (int step = 0; step < kSteps; ++step) {
      now_ = now_.Add(std::chrono::seconds(pick(3)));  // equal stamps happen too
      const int d = pick(kDevices);
      if (devices_[d].pending) {
        if (auto err = push(d); !err.empty()) return err;
      } else if (pick(10) < 6) {
        edit(d);
      } else if (auto err = pull(d); !err.empty()) {
        return err;
      }
    }
    for (int d = 0; d < kDevices; ++d) {
      if (auto err = push(d); !err.empty()) return err;
    }
    for (int round = 0; round < 8; ++round) {
      bool busy = false;
      for (int d = 0; d < kDevices; ++d) {
        now_ = now_.Add(std::chrono::seconds(1));
        const model::Vault before = devices_[d].vault;
        const auto secrets_before = devices_[d].secrets;
        if (auto err = pull(d); !err.empty()) return err;
        busy |= devices_[d].pending.has_value() || !(before == devices_[d].vault) ||
                secrets_before != devices_[d].secrets;
        if (auto err = push(d); !err.empty()) return err;
      }
      if (!busy) return stayQuiet();
    }
    return "devices did not settle after 8 rounds of syncing";
  }

  // Settled devices stay settled: rounds without edits push nothing, whatever the clocks say
  // about the tombstones' horizon.
  std::string stayQuiet() {
    if (auto err = check(); !err.empty()) return err;
    const size_t versions = server_.size();
    for (int days : {1, 88, 1, 1, 1, 30}) {
      now_ = now_.Add(std::chrono::hours(24 * days));
      for (int d = 0; d < kDevices; ++d) {
        if (auto err = pull(d); !err.empty()) return err;
        if (auto err = push(d); !err.empty()) return err;
      }
    }
    if (server_.size() != versions) {
      return std::to_string(server_.size() - versions) + " versions pushed without an edit";
    }
    return check();
  }

 private:
  static const Account& account() { return SharedAccount(); }
  base::Time clock(int d) const { return now_.Add(ahead_[d]); }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  void save(Device& dev) {
    store::stampVault(dev.vault, dev.loaded, clock(static_cast<int>(&dev - devices_)));
    dev.loaded = store::cloneVault(dev.vault);
  }

  template <typename T>
  static T* findRecord(std::vector<T>& list, const std::string& id) {
    for (auto& r : list) {
      if (r.ID == id) return &r;
    }
    return nullptr;
  }

  template <typename T, typename Set>
  bool editList(std::vector<T>& list, const std::string& id, bool remove, Set set_content,
                const std::string& token) {
    T* existing = findRecord(list, id);
    if (remove) {
      if (existing == nullptr) return false;
      list.erase(list.begin() + (existing - list.data()));
      return true;
    }
    if (existing == nullptr) {
      T r;
      r.ID = id;
      set_content(r, token);
      // New records go anywhere in the list, so that the devices' orders differ.
      list.insert(list.begin() + pick(static_cast<int>(list.size()) + 1), r);
    } else {
      set_content(*existing, token);
    }
    return true;
  }

  template <typename T>
  void reorder(std::vector<T>& list) {
    if (list.size() < 2) return;
    const int from = pick(static_cast<int>(list.size()));
    T moved = list[from];
    list.erase(list.begin() + from);
    list.insert(list.begin() + pick(static_cast<int>(list.size()) + 1), std::move(moved));
  }

  void edit(int d) {
    Device& dev = devices_[d];
    Event e;
    e.id = next_event_++;
    e.device = d;
    e.at = clock(d);
    e.knew = dev.seen;
    e.content = "e" + std::to_string(e.id);
    e.deletion = pick(10) < 3;
    const int what = pick(12);
    bool done = false;
    if (what < 1) {
      dev.vault.UI.Theme = e.content;  // themes converge; they never conflict by design
      save(dev);
      return;
    }
    if (what >= 10) {  // a reorder: no stamp, no tombstone, but the order must converge
      if (what == 10) reorder(dev.vault.Hosts);
      if (what == 11) reorder(dev.vault.Snippets);
      save(dev);
      return;
    }
    if (what < 5) {
      e.kind = "host";
      e.key = "h" + std::to_string(pick(4));
      done = editList(dev.vault.Hosts, e.key, e.deletion,
                      [](model::Host& h, const std::string& t) { h.Address = t; }, e.content);
    } else if (what < 8) {
      e.kind = "snippet";
      e.key = "s" + std::to_string(pick(3));
      done = editList(dev.vault.Snippets, e.key, e.deletion,
                      [](model::Snippet& s, const std::string& t) { s.Command = t; }, e.content);
    } else {
      e.kind = "secret";
      e.key = "pw" + std::to_string(pick(3));
      if (e.deletion) {
        done = dev.secrets.erase(e.key) == 1;
      } else {
        dev.secrets[e.key] = e.content;
        done = true;
      }
    }
    if (!done) return;
    if (e.deletion) e.content.clear();
    save(dev);
    dev.seen.insert(e.id);
    events_.push_back(std::move(e));
  }

  Snapshot localSnapshot(const Device& dev) const {
    Snapshot s;
    s.Vault = dev.vault;
    s.Tombstones = std::move(s.Vault.Tombstones);
    s.Vault.Tombstones.clear();
    s.Secrets = dev.secrets;
    return s;
  }

  void apply(Device& dev, const Snapshot& merged) {
    const model::Vault& m = merged.Vault;
    dev.vault.Groups = m.Groups;
    dev.vault.Hosts = m.Hosts;
    dev.vault.Identities = m.Identities;
    dev.vault.Snippets = m.Snippets;
    dev.vault.Tunnels = m.Tunnels;
    dev.vault.UI.Theme = m.UI.Theme;
    dev.vault.Tombstones = merged.Tombstones;
    save(dev);
    dev.secrets = merged.Secrets;
  }

  // Checks the versions after `dev`'s last one, as a device does before trusting the newest.
  std::string verifyChain(const Device& dev, uint64_t latest, Bytes& latest_hash) {
    Bytes expected = dev.last_hash;
    for (uint64_t n = dev.last_version == 0 ? latest : dev.last_version + 1; n <= latest; ++n) {
      const Version& v = server_[n - 1];
      auto h = blob::ParseHeader(v.header);
      if (!h.ok()) return "version " + std::to_string(n) + ": " + h.error().message();
      if (auto st = blob::Verify(*h, v.blob, device_map_); !st.ok()) return st.error().message();
      if (dev.last_version != 0 && h->PrevHash != expected) return "version chain is broken";
      const auto hash = h->Hash(v.blob);
      expected.assign(hash.begin(), hash.end());
    }
    latest_hash = expected;
    return "";
  }

  // The first half of a cycle: fetch, verify, decrypt, merge, apply; leaves a pending push.
  std::string pull(int d) {
    Device& dev = devices_[d];
    const uint64_t latest = server_.size();
    Snapshot theirs;
    uint64_t pos = 0;
    Bytes pos_hash;
    bool pulled = false;
    if (latest != 0 && latest == dev.last_version) {
      theirs = dev.base;
      pos = dev.last_version;
      pos_hash = dev.last_hash;
    } else if (latest != 0) {
      if (auto err = verifyChain(dev, latest, pos_hash); !err.empty()) return err;
      auto snap = blob::Decrypt(server_[latest - 1].blob, account().identity.Age);
      if (!snap.ok()) return snap.error().message();
      theirs = std::move(snap).value();
      pos = latest;
      pulled = true;
      dev.seen.insert(server_[latest - 1].seen.begin(), server_[latest - 1].seen.end());
    }
    const Snapshot mine = localSnapshot(dev);
    merge::Result r = merge::Three(dev.base, mine, theirs, clock(d));
    conflicts_.insert(conflicts_.end(), r.Conflicts.begin(), r.Conflicts.end());
    if (!merge::sameSnapshot(r.Merged, mine)) apply(dev, r.Merged);
    const bool has_records = !mine.Vault.Hosts.empty() || !mine.Vault.Snippets.empty() ||
                             !mine.Secrets.empty();
    if (!r.Changed && !(latest == 0 && has_records)) {
      if (pulled) record(dev, pos, pos_hash, r.Merged);
      return "";
    }
    auto blob = blob::Encrypt(account().recipients, r.Merged);
    if (!blob.ok()) return blob.error().message();
    auto header = blob::NewHeaderFrom(pos, pos_hash, *blob, dev.key.ID, dev.key.Key, clock(d));
    if (!header.ok()) return header.error().message();
    dev.pending = Pending{pos, header->Marshal(), std::move(blob).value(), std::move(r.Merged)};
    return "";
  }

  // The second half: the server takes the push only if nobody pushed since the pull. A refused
  // push moves neither the chain position nor the base; the next cycle merges again.
  std::string push(int d) {
    Device& dev = devices_[d];
    if (!dev.pending) return "";
    Pending p = std::move(*dev.pending);
    dev.pending.reset();
    if (server_.size() != p.if_match) return "";
    auto header = blob::ParseHeader(p.header);
    if (!header.ok()) return header.error().message();
    server_.push_back({p.header, p.blob, dev.seen});
    const auto hash = header->Hash(p.blob);
    record(dev, server_.size(), Bytes(hash.begin(), hash.end()), p.merged);
    return "";
  }

  static void record(Device& dev, uint64_t version, Bytes hash, const Snapshot& merged) {
    dev.last_version = version;
    dev.last_hash = std::move(hash);
    dev.base = merged;
  }

  // The content a record or secret holds at the end, or nullopt when it is absent.
  std::optional<std::string> finalContent(const std::string& kind, const std::string& key) {
    Device& dev = devices_[0];
    if (kind == "host") {
      if (auto* h = findRecord(dev.vault.Hosts, key)) return h->Address;
    } else if (kind == "snippet") {
      if (auto* s = findRecord(dev.vault.Snippets, key)) return s->Command;
    } else if (auto it = dev.secrets.find(key); it != dev.secrets.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  bool lostInConflict(const Event& e) const {
    for (const auto& c : conflicts_) {
      if (c.Kind != e.kind || c.ID != e.key) continue;
      if (const auto* h = std::get_if<model::Host>(&c.Loser); h && h->Address == e.content) {
        return true;
      }
      if (const auto* s = std::get_if<model::Snippet>(&c.Loser); s && s->Command == e.content) {
        return true;
      }
      if (const auto* v = std::get_if<std::string>(&c.Loser); v && *v == e.content) return true;
    }
    return false;
  }

  std::string check() {
    const Device& a = devices_[0];
    const Device& b = devices_[1];
    if (!(a.vault.Hosts == b.vault.Hosts) || !(a.vault.Snippets == b.vault.Snippets) ||
        a.vault.UI.Theme != b.vault.UI.Theme || a.secrets != b.secrets) {
      return "devices ended with different vaults or secrets";
    }
    if (!server_.empty()) {
      auto latest = blob::Decrypt(server_.back().blob, account().identity.Age);
      if (!latest.ok()) return latest.error().message();
      if (!(latest->Vault.Hosts == a.vault.Hosts) || latest->Secrets != a.secrets) {
        return "the server's latest version differs from the devices";
      }
    }
    for (const Event& e : events_) {
      if (e.deletion) continue;
      const std::string what = e.kind + " " + e.key + " edit " + e.content;
      if (finalContent(e.kind, e.key) == e.content || lostInConflict(e)) continue;
      bool explained = false;
      for (const Event& later : events_) {
        if (later.kind != e.kind || later.key != e.key || later.id == e.id) continue;
        if (later.knew.count(e.id) != 0) explained = true;  // overwritten or deleted knowingly
      }
      if (!explained) return what + " was lost without a conflict record";
    }
    std::map<std::pair<std::string, std::string>, std::map<int, bool>> last_is_deletion;
    for (const Event& e : events_) last_is_deletion[{e.kind, e.key}][e.device] = e.deletion;
    for (const auto& [key, per_device] : last_is_deletion) {
      if (per_device.size() < kDevices) continue;
      bool all = true;
      for (const auto& [dev, deletion] : per_device) all &= deletion;
      if (all && finalContent(key.first, key.second)) {
        return key.first + " " + key.second + " was deleted on both devices but came back";
      }
    }
    return "";
  }

  std::mt19937_64 rng_;
  base::Time now_;
  base::Duration ahead_[kDevices]{};
  Device devices_[kDevices];
  std::map<std::string, blob::Device> device_map_;
  std::vector<Version> server_;
  std::vector<Event> events_;
  std::vector<merge::Conflict> conflicts_;
  int next_event_ = 0;
};

TEST(Convergence, RandomHistoriesOnTwoDevices) {
  // Fixed seeds keep the test repeatable; CV_CONVERGENCE_SEED explores (or replays) others.
  uint64_t first_seed = 1;
  if (const char* env = std::getenv("CV_CONVERGENCE_SEED")) first_seed = std::strtoull(env, nullptr, 10);
  for (uint64_t seed = first_seed; seed < first_seed + kSeeds; ++seed) {
    World world(seed);
    const std::string err = world.Run();
    ASSERT_EQ(err, "") << "seed " << seed;
  }
}

}  // namespace
}  // namespace cv::sync
