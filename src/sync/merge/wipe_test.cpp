// Secrets go back to the allocator wiped. An allocator hook scans every block freed while one of
// the sync core's operations runs for the secrets it handles: the identity's seed and age
// secret-key text (raw and as written in the wrapped JSON), the Secret Key and Recovery Code
// bytes and text, and secret values. What an operation returns is the caller's to wipe, so only
// frees during the call count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <cstring>
#include <string>
#include <string_view>

#include "age/x25519.h"
#include "crypto/base32.h"
#include "crypto/base64.h"
#include "sync/blob/blob.h"
#include "sync/keys/keys.h"
#include "sync/merge/merge.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void*);
#define CV_FREE_HOOK 1
#endif

namespace cv::sync {
namespace {

// Fixed storage: the hook must not allocate, and the patterns must not be heap blocks themselves.
struct Pattern {
  char bytes[64];
  size_t size = 0;
  char what[48];
};
Pattern g_patterns[8];
size_t g_pattern_count = 0;
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{-1};

#ifdef CV_FREE_HOOK
void onFree(const volatile void* ptr) {
  if (!g_watching.load(std::memory_order_relaxed) || ptr == nullptr) return;
  const size_t n = __sanitizer_get_allocated_size(ptr);
  const void* block = const_cast<const void*>(ptr);
  for (size_t i = 0; i < g_pattern_count; ++i) {
    if (memmem(block, n, g_patterns[i].bytes, g_patterns[i].size) != nullptr) {
      g_found.store(static_cast<int>(i));
    }
  }
}
void onMalloc(const volatile void*, size_t) {}
[[maybe_unused]] const bool g_installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
#endif

// Watches for `secrets` (16 bytes of each is enough to recognise a copy, whole or partial).
class FreedMemory {
 public:
  void Watch(std::string_view what, crypto::ByteView secret) {
    ASSERT_LT(g_pattern_count, std::size(g_patterns));
    ASSERT_GE(secret.size(), 16u) << what;
    Pattern& p = g_patterns[g_pattern_count++];
    p.size = std::min<size_t>(secret.size(), sizeof p.bytes);
    std::memcpy(p.bytes, secret.data(), p.size);
    const size_t w = std::min(what.size(), sizeof p.what - 1);
    std::memcpy(p.what, what.data(), w);
    p.what[w] = '\0';
  }
  void Watch(std::string_view what, std::string_view secret) { Watch(what, crypto::AsBytes(secret)); }

  // Runs `f` with the hook armed; fails naming the first secret found in a freed block.
  template <typename F>
  auto During(std::string_view operation, F f) {
    int found = -1;
    auto result = Scan(f, found);
    EXPECT_EQ(found, -1) << operation << " freed a block holding "
                         << (found >= 0 ? g_patterns[found].what : "");
    return result;
  }

  // Runs `f` with the hook armed; `found` is the index of a secret found in a freed block, or -1.
  template <typename F>
  auto Scan(F f, int& found) {
    g_found = -1;
    g_watching = true;
    auto result = f();
    g_watching = false;
    found = g_found.load();
    return result;
  }

  ~FreedMemory() { g_pattern_count = 0; }
};

class Wiped : public testing::Test {
 protected:
  void SetUp() override {
#ifndef CV_FREE_HOOK
    GTEST_SKIP() << "needs the AddressSanitizer allocator's free hook";
#endif
  }
  FreedMemory freed_;
};

// The hook itself: an unwiped copy freed during the call is seen.
TEST_F(Wiped, HookSeesAnUnwipedCopy) {
  freed_.Watch("the probe", std::string_view("probe-secret-0123456789"));
  int found = -1;
  (void)freed_.Scan(
      [] {
        std::string copy = "probe-secret-0123456789, long enough for the heap";
        asm volatile("" : : "r"(copy.data()) : "memory");
        return 0;
      },
      found);
  EXPECT_EQ(found, 0);
}

keys::KEK SmallKEK(const keys::SecretKey& sk) {
  keys::KDFParams p{keys::kMinMemoryKiB, 1, 1, crypto::Bytes(16, 7)};
  return std::move(keys::DeriveKEK("pw", p, sk)).value();
}

TEST_F(Wiped, WrapAndUnwrap) {
  auto id = std::move(keys::NewIdentity()).value();
  auto code = std::move(keys::NewRecoveryCode()).value();
  const keys::KEK kek = SmallKEK(keys::SecretKey{});
  const std::string age_text = id.Age.String();  // "AGE-SECRET-KEY-1" and the key
  const std::string seed_b64 = crypto::EncodeBase64(id.Sign.seed);
  freed_.Watch("the age secret-key text", std::string_view(age_text).substr(16));
  freed_.Watch("the seed", id.Sign.seed.view());
  freed_.Watch("the seed in base64", seed_b64);
  freed_.Watch("the Recovery Code", crypto::ByteView(code.bytes));

  auto wrapped = freed_.During("Wrap", [&] { return keys::Wrap(id, kek); });
  ASSERT_TRUE(wrapped.ok());
  auto recovery = freed_.During("WrapRecovery", [&] { return keys::WrapRecovery(id, code); });
  ASSERT_TRUE(recovery.ok());
  auto back = freed_.During("Unwrap", [&] { return keys::Unwrap(*wrapped, kek); });
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Sign.seed, id.Sign.seed);
}

TEST_F(Wiped, ParseSecretKey) {
  auto sk = std::move(keys::NewSecretKey()).value();
  const std::string text = sk.String();
  const std::string body = crypto::EncodeBase32(sk.bytes, crypto::Padding::kUnpadded);
  // Typed in lower case, so that the upper-case text exists only inside the parser.
  std::string typed;
  for (char c : text) typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  freed_.Watch("the Secret Key", crypto::ByteView(sk.bytes));
  freed_.Watch("the Secret Key's text", body);

  auto parsed = freed_.During("ParseSecretKey", [&] { return keys::ParseSecretKey(typed); });
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, sk);
}

blob::Snapshot WithSecret(std::string value) {
  blob::Snapshot s;
  model::Host h;
  h.ID = "web";
  h.Address = "10.0.0.1";
  s.Vault.Hosts.push_back(h);
  s.Secrets["pw_web"] = std::move(value);
  s.Secrets["pw_other"] = "another-secret-value-that-is-long";
  return s;
}

TEST_F(Wiped, Encrypt) {
  auto id = std::move(age::X25519Identity::Generate()).value();
  const blob::Snapshot s = WithSecret("correct-horse-battery-staple-0001");
  freed_.Watch("a secret value", std::string_view("correct-horse-battery-staple"));
  freed_.Watch("another secret value", std::string_view("another-secret-value"));
  auto sealed = freed_.During("Encrypt", [&] { return blob::Encrypt({id.ToRecipient()}, s); });
  ASSERT_TRUE(sealed.ok());
}

TEST_F(Wiped, Three) {
  const base::Time now = base::Time::FromUnix(1'767'000'000, 0);
  const blob::Snapshot base = WithSecret("value-in-the-base-0123456789");
  const blob::Snapshot mine = WithSecret("value-made-here-0123456789");
  const blob::Snapshot theirs = WithSecret("value-made-elsewhere-0123456789");
  freed_.Watch("the base's value", std::string_view("value-in-the-base"));
  freed_.Watch("mine's value", std::string_view("value-made-here-"));
  freed_.Watch("theirs' value", std::string_view("value-made-elsewhere"));
  freed_.Watch("the value both share", std::string_view("another-secret-value"));
  auto r = freed_.During("Three", [&] { return merge::Three(base, mine, theirs, now); });
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_TRUE(r.Changed);
}

}  // namespace
}  // namespace cv::sync
