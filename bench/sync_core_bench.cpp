// Sync core timings: DeriveKEK at the default parameters (compared with the argon2 CLI by
// sync_core.sh), Three on two 3,000-host snapshots with 10% of the hosts changed on each side,
// and Encrypt + Decrypt of a snapshot at the 1 MiB limit. Prints one "name seconds" line each.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "age/x25519.h"
#include "sync/blob/blob.h"
#include "sync/keys/keys.h"
#include "sync/merge/merge.h"

namespace {

using namespace cv;
using Clock = std::chrono::steady_clock;

template <typename F>
double bestOf(int runs, F f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The same, in CPU time of this thread: on a shared machine the wall clock also counts the time
// other processes held the CPU.
template <typename F>
double bestCpuOf(int runs, F f) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

sync::blob::Snapshot hosts(int n, const std::string& tag, int changed_from, int changed_to) {
  sync::blob::Snapshot s;
  const base::Time t = base::Time::FromUnix(1'767'000'000, 0);
  for (int i = 0; i < n; ++i) {
    model::Host h;
    h.ID = "host-" + std::to_string(i);
    h.Address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    h.Label = "server " + std::to_string(i);
    h.Tags = {"prod", "web"};
    h.Endpoint = {{"ssh", 22, ""}};
    h.UpdatedAt = t;
    if (i >= changed_from && i < changed_to) {
      h.Label += " " + tag;
      h.UpdatedAt = t.Add(std::chrono::seconds(1));
    }
    s.Vault.Hosts.push_back(std::move(h));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool skip_kdf = argc > 1 && std::string(argv[1]) == "--no-kdf";
  if (!skip_kdf) {
    sync::keys::KDFParams p{sync::keys::kDefaultMemoryKiB, sync::keys::kDefaultPasses,
                            sync::keys::kDefaultLanes, crypto::ToBytes("saltsaltsaltsalt")};
    sync::keys::SecretKey sk;
    const double t = bestOf(3, [&] {
      if (!sync::keys::DeriveKEK("correct horse battery", p, sk).ok()) std::abort();
    });
    std::printf("derive_kek %.4f\n", t);
  }

  const auto base = hosts(3000, "", 0, 0);
  const auto mine = hosts(3000, "mine", 0, 300);
  const auto theirs = hosts(3000, "theirs", 2700, 3000);
  auto three = [&] {
    if (!sync::merge::Three(base, mine, theirs).Changed) std::abort();
  };
  std::printf("three_3000 %.4f\n", bestOf(5, three));
  std::printf("three_3000_cpu %.4f\n", bestCpuOf(5, three));

  sync::blob::Snapshot big;
  big.Format = 1;
  big.CreatedAt = base::Time::FromUnix(1'767'000'000, 0);
  big.Secrets["pad"] = "";
  big.Secrets["pad"] = std::string(sync::blob::kMaxSnapshotBytes - sync::blob::MarshalSnapshot(big).size(), 'a');
  auto id = std::move(age::X25519Identity::Generate()).value();
  const std::vector<age::X25519Recipient> recipients = {id.ToRecipient()};
  std::printf("encrypt_decrypt_1mib %.4f\n", bestOf(5, [&] {
                auto blob = sync::blob::Encrypt(recipients, big);
                if (!blob.ok() || !sync::blob::Decrypt(*blob, id).ok()) std::abort();
              }));
  return 0;
}
