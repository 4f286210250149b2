// The curl peer of sync.sh needs what only a signed-in device holds: reads the device key and
// refresh token from a device's secret store (passphrase in CORVANE_PASSPHRASE), renews the
// session once to obtain an access token, and prints two lines: that access token and a freshly
// signed refresh request body, so that one curl process can send the same three requests as
// `cv sync now` with nothing to do (refresh, account, vault answered 304).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "crypto/base64.h"
#include "secret/secret.h"
#include "sync/blob/device.h"
#include "sync/client/client.h"

int main(int argc, char** argv) {
  using namespace cv;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sync_peer <secrets.age> <server>\n");
    return 2;
  }
  const char* pass = std::getenv("CORVANE_PASSPHRASE");
  secret::Store store(argv[1], [&](bool) -> base::Result<std::string> {
    return std::string(pass == nullptr ? "" : pass);
  });
  auto seed_text = store.Get("sync_device_key");
  auto token = store.Get("sync_refresh_token");
  if (!seed_text.ok() || !token.ok()) {
    std::fprintf(stderr, "bench_sync_peer: no device key or refresh token\n");
    return 1;
  }
  auto seed = crypto::DecodeBase64(*seed_text);
  auto key = crypto::Ed25519FromSeed(*seed);
  if (!seed.ok() || !key.ok()) return 1;
  base::Time now = base::Time::Now();
  auto sig = sync::blob::SignRefresh(*key, *token, now);
  if (!sig.ok()) return 1;
  sync::client::Client c(argv[2]);
  auto st = c.Refresh(base::Context::Background(), *token,
                      crypto::ByteView(sig->data(), sig->size()), now);
  if (!st.ok()) {
    std::fprintf(stderr, "bench_sync_peer: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", c.Token.c_str());
  std::printf("{\"refresh_token\":\"%s\",\"sig\":\"%s\",\"ts\":\"%s\"}\n", token->c_str(),
              crypto::EncodeBase64(crypto::ByteView(sig->data(), sig->size())).c_str(),
              base::Time::FromUnix(now.UnixSec(), 0).Format().c_str());
  return 0;
}
