// The remote execution function called from many threads at once, as the runner and the palette
// call it: one vault unlock, one secret-store passphrase and one host key question for the whole
// run, however many hosts and threads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "atrest/key.h"
#include "cli/access.h"
#include "cli/connect.h"
#include "secret/secret.h"
#include "tests/sshd/harness.h"
#include "vaultseal/seal.h"

namespace cv::cli {
namespace {

TEST(SshExecConcurrent, TwentyHostsFromEightThreadsAskEachPassphraseOnce) {
  sshtest::TestHome home;
  auto key = sshtest::GenerateKey(home.path(), "id");
  ASSERT_TRUE(key.ok());
  sshtest::Sshd sshd;
  sshd.options().authorized_keys = {key->public_line};
  ASSERT_TRUE(sshd.Start().ok());

  const std::string pass = "run-pass";
  std::ostringstream out, err;
  Context ctx;
  ctx.Stdout = &out;
  ctx.Stderr = &err;
  ctx.VaultPath = home.path() + "/vault.yaml";
  ctx.SecretsPath = home.path() + "/secrets.age";
  ctx.SecretWorkFactor = 10;
  std::mutex mu;
  int passphrases = 0, host_keys = 0;
  ctx.Passphrase = [&](bool) -> base::Result<std::string> {
    std::lock_guard lock(mu);
    ++passphrases;
    return pass;
  };
  ctx.HostKey = [&](const sshx::HostKeyPrompt&) -> base::Result<bool> {
    std::lock_guard lock(mu);
    ++host_keys;
    return true;
  };

  // Twenty hosts on the one server, all with an identity whose password is stored.
  constexpr int kHosts = 20;
  {
    auto st = store::Load(ctx.VaultPath);
    ASSERT_TRUE(st.ok()) << st.error().message();
    model::Identity me;
    me.ID = "me";
    me.Name = "me";
    me.Username = sshtest::CurrentUserName();
    me.KeyPath = key->private_path;
    me.PasswordRef = "pw_me";
    st->Vault().Identities = {me};
    for (int i = 0; i < kHosts; ++i) {
      model::Host h;
      h.ID = "h" + std::to_string(i);
      h.Address = "127.0.0.1";
      h.Endpoint = {model::Endpoint{std::string(model::kProtocolSSH), sshd.port(), ""}};
      h.Identity = "me";
      st->Vault().Hosts.push_back(h);
    }
    ASSERT_TRUE(st->Save().ok());
  }
  secret::Store secrets = secret::New(ctx.SecretsPath, [&](bool) { return base::Result(pass); });
  secrets.WorkFactor = 10;
  ASSERT_TRUE(secrets.Set("pw_me", "not-needed-with-the-key").ok());
  ASSERT_TRUE(secrets.Save().ok());
  auto vault_key =
      atrest::Create(store::KeyPath(ctx.VaultPath), pass, {8192, 1, 1, crypto::Bytes(16, 3)});
  ASSERT_TRUE(vault_key.ok()) << vault_key.error().message();
  ASSERT_TRUE(vaultseal::Encrypt(ctx.VaultPath,
                                 std::make_shared<atrest::Key>(std::move(vault_key).value()))
                  .ok());

  Exec exec = sshExec(ctx);
  std::vector<Outcome> outcomes(kHosts);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < kHosts; i = next++) {
        outcomes[i] = exec(base::Context::Background(), "h" + std::to_string(i),
                           "echo out-" + std::to_string(i));
      }
    });
  }
  for (auto& t : workers) t.join();

  for (int i = 0; i < kHosts; ++i) {
    EXPECT_TRUE(outcomes[i].status.ok()) << i << ": " << outcomes[i].status.error().message();
    // Only the last line is the command's: a login shell's start-up files (pyenv's rehash, say)
    // may print complaints of their own when many shells start at once.
    EXPECT_THAT(outcomes[i].output, testing::EndsWith("out-" + std::to_string(i) + "\n"));
  }
  // The vault's passphrase and the secret store's, once each; the one server's key, once.
  EXPECT_EQ(passphrases, 2);
  EXPECT_EQ(host_keys, 1);
  // Dials that read the file before the answer append the line too; duplicates are harmless.
  std::istringstream known(sshtest::ReadFile(home.KnownHosts()));
  std::set<std::string> lines;
  for (std::string line; std::getline(known, line);) lines.insert(line);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace cv::cli
