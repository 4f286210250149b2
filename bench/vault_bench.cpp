// Times the vault's hot path at a given size: load (read + parse), resolution of every host,
// save (stamp + write), plus the YAML parse and write alone so that a slow phase can be pinned
// on the library or on our code.
//
//   bench_vault [hosts] [scratch dir]      (defaults: 5000, $TMPDIR)

#include <yaml-cpp/yaml.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "model/yaml.h"
#include "store/store.h"

namespace {

using cv::model::Vault;
using Clock = std::chrono::steady_clock;

// Every field is derived from the loop index, so the same host count gives the same vault and
// separate runs can be compared. Parents, groups and identities are named by ID strings that this
// function also creates.
Vault MakeVault(int hosts) {
  Vault v;
  v.Version = 1;
  // Dividing by 4 and multiplying back rounds down to whole chains: 5000 hosts give 100 groups,
  // 700 give 14 / 4 * 4 = 12. The minimum of 4 also keeps groups / 4, a divisor in the host loop,
  // above zero.
  const int groups = std::max(4, hosts / 50 / 4 * 4);
  // The minimum of 2 keeps the divisor in i % identities above zero when there are fewer than 100
  // hosts.
  const int identities = std::max(2, hosts / 100);
  for (int i = 0; i < identities; ++i) {
    v.Identities.push_back({.ID = "id-" + std::to_string(i), .Name = "Identity " + std::to_string(i),
                            .Username = "user" + std::to_string(i),
                            .KeyPath = "~/.ssh/id_ed25519_" + std::to_string(i),
                            .PasswordRef = "pw_id-" + std::to_string(i)});
  }
  // Chains of four: every fourth group is a root, the next three hang below one another.
  for (int i = 0; i < groups; ++i) {
    cv::model::Group g{.ID = "g" + std::to_string(i), .Name = "Group " + std::to_string(i)};
    // Within a chain the settings sit at different heights: g23 leads through g22 and g21 to the
    // root g20, with the jump on g21 and the identity on g20.
    if (i % 4 != 0) g.Parent = "g" + std::to_string(i - 1);
    if (i % 4 == 0) g.Identity = "id-" + std::to_string(i % identities);
    if (i % 4 == 1) g.Jump = "bastion-" + std::to_string(i);
    g.Env = {{"REGION", "eu-" + std::to_string(i % 3)}, {"TIER", std::to_string(i % 4)}};
    v.Groups.push_back(std::move(g));
  }
  for (int i = 0; i < hosts; ++i) {
    std::string n = std::to_string(i);
    // The address spells the index in base 256, so host 300 gets 10.0.1.44. With 100 groups there
    // are 25 chains, and host 30 lands in 30 % 25 * 4 + 3 = g23.
    cv::model::Host h{.ID = "host-" + n,
                      .Address = "10." + std::to_string(i / 65536 % 256) + "." +
                                 std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                      .Label = "Server " + n,
                      .Group = "g" + std::to_string(i % (groups / 4) * 4 + 3),  // a leaf
                      .Tags = {"prod", "rack-" + std::to_string(i % 40)},
                      .Endpoint = {{.Type = "ssh", .Port = 22 + i % 3}}};
    // Own settings are mixed in at different intervals: host 35 has both an Env and an identity of
    // its own, host 1 has neither.
    if (i % 5 == 0) h.Env = {{"APP", "svc-" + n}};
    if (i % 7 == 0) h.Identity = "id-" + std::to_string(i % identities);
    v.Hosts.push_back(std::move(h));
  }
  return v;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// All values are milliseconds. The total spans load to save, while parse, emit and yaml_load are
// timed after it and are not part of it.
struct Round {
  double load, resolve, save, total, total_cpu, parse, emit, yaml_load;
};

// Processor time of this process: on a busy machine wall time also counts other programs' turns.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Unwraps a result or ends the program with status 1, so a failed phase can't contribute a timing.
// The result is moved out, not copied.
template <typename T>
T Must(cv::base::Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

// Leaves the file changed for the next round, because the edited vault is saved back to the same
// path.
Round RunOnce(const std::string& path) {
  Round r{};
  double cpu0 = CpuMs();
  auto t0 = Clock::now();
  cv::store::Store s = Must(cv::store::Load(path), "load");
  auto t1 = Clock::now();
  size_t resolved = 0;
  for (const cv::model::Host& h : s.Vault().Hosts) {
    cv::store::Resolved res = Must(s.Resolve(h), "resolve");
    // Counting the resolved ports uses each result and lets the check after the timed part confirm
    // that no host came out with port 0.
    resolved += res.Port != 0;
  }
  auto t2 = Clock::now();
  // The label grows by one star per round, so each save differs from what was just loaded. With
  // 5000 hosts it is host 2500 that changes.
  s.Vault().Hosts[s.Vault().Hosts.size() / 2].Label += "*";  // one real change to stamp
  cv::base::Status st = s.Save();
  if (!st.ok()) {
    std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  auto t3 = Clock::now();
  // Taken before the count check and the separate library timings, so that it covers the same span
  // as the wall-clock total.
  r.total_cpu = CpuMs() - cpu0;
  if (resolved != s.Vault().Hosts.size()) std::exit(1);
  r.load = Ms(t1 - t0), r.resolve = Ms(t2 - t1), r.save = Ms(t3 - t2), r.total = Ms(t3 - t0);

  // Reads the file as just saved, outside the timed spans, so parse and yaml_load work on the same
  // text in memory without disk time.
  std::string text = Must(cv::base::ReadFile(path), "read");
  auto p0 = Clock::now();
  Vault v = Must(cv::model::ParseVault(text), "parse");
  auto p1 = Clock::now();
  std::string out = Must(cv::model::EmitVault(v), "emit");
  auto p2 = Clock::now();
  YAML::Node node = YAML::Load(text);
  auto p3 = Clock::now();
  r.parse = Ms(p1 - p0), r.emit = Ms(p2 - p1), r.yaml_load = Ms(p3 - p2);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = argc > 1 ? std::atoi(argv[1]) : 5000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // The host count is part of the directory name, so runs of different sizes use separate
  // directories.
  std::string path = dir + "/bench-vault-" + std::to_string(hosts) + "/vault.yaml";

  cv::store::Store setup = Must(cv::store::Load(path), "setup load");
  setup.Vault() = MakeVault(hosts);
  if (!setup.Save().ok()) return 1;
  auto size = std::filesystem::file_size(path);

  constexpr int kRounds = 7;
  std::vector<Round> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(RunOnce(path));
  // Sorts one field over all rounds and takes the middle: index 3 of 7. Each field gets its own
  // median, so load, resolve and save need not add up to the printed total.
  auto median = [&](double Round::*field) {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "hosts=%d groups=%zu identities=%zu file=%.1fKiB  load=%.1fms resolve_all=%.1fms "
      "save=%.1fms total=%.1fms total_cpu=%.1fms  (parse=%.1fms, yaml-cpp Load alone for comparison=%.1fms, emit=%.1fms)\n",
      hosts, setup.Vault().Groups.size(), setup.Vault().Identities.size(), size / 1024.0,
      median(&Round::load), median(&Round::resolve), median(&Round::save), median(&Round::total),
      median(&Round::total_cpu), median(&Round::parse), median(&Round::yaml_load), median(&Round::emit));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  return 0;
}
