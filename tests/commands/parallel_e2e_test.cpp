// Several cv processes changing one vault at the same time, as a user with a few terminals (or a
// script running commands in the background) does: every change must land and no command may
// fail, on a plain and on a sealed vault.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "atrest/key.h"
#include "crypto/random.h"
#include "store/store.h"
#include "tests/commands/e2e.h"
#include "vaultseal/seal.h"

namespace cv::testsupport {
namespace {

constexpr int kWriters = 4;
constexpr int kAddsEach = 10;

// Seals the (missing) vault with the cheapest key file cv accepts, so that each of the many
// runs below pays little for unlocking it.
void SealCheaply(Sandbox& box) {
  auto salt = crypto::RandomBytes(16);
  ASSERT_TRUE(salt.ok());
  auto key = atrest::Generate(store::KeyPath(box.VaultPath()), kPassphrase,
                              {atrest::kMinMemoryKiB, 1, 1, *salt});
  ASSERT_TRUE(key.ok()) << key.error().message();
  base::Status st = vaultseal::Encrypt(box.VaultPath(),
                                       std::make_shared<atrest::Key>(std::move(key).value()));
  ASSERT_TRUE(st.ok()) << st.error().message();
}

TEST(ParallelE2E, ConcurrentAddsAllLand) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    Sandbox box;
    ASSERT_TRUE(base::MkdirAll(base::Dir(box.VaultPath()), 0700).ok());
    if (sealed) SealCheaply(box);
    // Each writer adds its hosts one command after another; a failed command prints FAIL.
    const std::string script =
        "for w in $(seq 1 " + std::to_string(kWriters) + "); do (for i in $(seq 1 " +
        std::to_string(kAddsEach) +
        "); do \"$CV\" add --id h$w-$i --address 10.0.$w.$i --user u$w >/dev/null ||"
        " echo \"FAIL h$w-$i\"; done) & done; wait";
    ProcessOptions opts;
    opts.env = box.Env();
    opts.env["CV"] = CvBinary();
    auto r = RunProcess("/bin/sh", {"-c", script}, opts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "");

    ProcessResult ls = box.Run({"ls", "--json"});
    ASSERT_EQ(ls.exit_code, 0) << ls.err;
    std::set<std::string> ids;
    for (const auto& h : nlohmann::json::parse(ls.out)) ids.insert(h["id"].get<std::string>());
    std::set<std::string> want;
    for (int w = 1; w <= kWriters; ++w) {
      for (int i = 1; i <= kAddsEach; ++i) {
        want.insert("h" + std::to_string(w) + "-" + std::to_string(i));
      }
    }
    EXPECT_EQ(ids, want);
    const std::set<std::string> want_files =
        sealed ? std::set<std::string>{"vault.enc", "vault.key", "vault.lock"}
               : std::set<std::string>{"vault.lock", "vault.yaml"};
    EXPECT_EQ(ListDir(base::Dir(box.VaultPath())), want_files);
  }
}

}  // namespace
}  // namespace cv::testsupport
