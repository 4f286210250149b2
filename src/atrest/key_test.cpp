/*
 * Exercises the key file and the sealed files against a real directory, checking contents,
 * permission bits, leftover files and exact error texts. Most tests make a key at the cheapest
 * accepted cost, then damage, rename or swap one thing and expect a particular refusal. The
 * failure tests are tables whose rows differ from a working setup in one respect, so a failing row
 * points at one rule. Only the last test pays for the production cost.
 */
#include "atrest/key.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/file.h"
#include "crypto/base64.h"
#include "tests/support/process.h"

namespace cv::atrest {
namespace {

using testsupport::TempDir;

// The smallest accepted cost keeps each derivation in the milliseconds.
Params cheap() { return Params{8192, 1, 1, crypto::Bytes(16, 0x5a)}; }

// A failed read comes back as its message in angle brackets, so a comparison that uses it fails
// with the reason on show.
std::string slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : "<" + r.error().message() + ">";
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the file
// can be read at once.
void spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The mask drops the file type bits, leaving a value that compares directly with 0600. If stat
// fails, the zeroed struct gives 0, which matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, so each starts with its own dir_ and key files
// cannot clash between tests.
class KeyTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros need a function that returns void.
  Key create(const std::string& name = "vault.key", std::string_view pass = "correct horse") {
    auto k = Create(dir_.Join(name), pass, cheap());
    EXPECT_TRUE(k.ok()) << k.error().message();
    return std::move(k).value();
  }
  TempDir dir_;
};

TEST_F(KeyTest, CreateThenOpenGivesTheSameDataKey) {
  // Neither sub nor sub/dir exists yet, so this also covers creating the missing parents.
  std::string path = dir_.Join("sub/dir/vault.key");
  auto created = Create(path, "correct horse", cheap());
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir_.Join("sub/dir")), 0700u);
  EXPECT_EQ(testsupport::ListDir(dir_.Join("sub/dir")), std::set<std::string>{"vault.key"});

  // The file is the record the key holds, in its JSON form, with a 72-byte wrapped key.
  const keyfile& kf = created->Keyfile();
  EXPECT_EQ(kf.Version, 1);
  EXPECT_EQ(kf.Params, cheap());
  // 24 bytes of nonce, 32 of encrypted data key and 16 of tag.
  EXPECT_EQ(kf.Wrapped.size(), 72u);
  EXPECT_EQ(slurp(path), marshalKeyfile(kf));

  auto opened = Open(path, "correct horse");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->Path(), path);
  EXPECT_EQ(opened->Keyfile(), kf);
  // Same data key: what one seals, the other opens.
  auto sealed = created->Seal("vault", crypto::AsBytes("hosts: []\n"));
  ASSERT_TRUE(sealed.ok());
  auto plain = opened->Open("vault", *sealed);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->str(), "hosts: []\n");
}

// The first three rows must fail before anything is written, and the last must leave the file
// already there alone. The checks after the loop cover all four: "precious" is unchanged and no
// a.key or temporary has appeared.
TEST_F(KeyTest, CreateRefuses) {
  spit(dir_.Join("existing.key"), "precious");
  struct Case {
    const char* name;
    std::string file;
    std::string pass;
    Params params;
    std::string error;
  };
  const Case cases[] = {
      {"empty passphrase", "a.key", "", cheap(), "a passphrase is required"},
      {"low memory",
       "a.key",
       "pw",
       {4096, 1, 1, crypto::Bytes(16)},
       "argon2 memory 4096 KiB is too low"},
      {"short salt", "a.key", "pw", {8192, 1, 1, crypto::Bytes(8)}, "salt is 8 bytes, want 16"},
      {"existing file", "existing.key", "pw", cheap(),
       dir_.Join("existing.key") + " already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Create(dir_.Join(c.file), c.pass, c.params);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), c.error);
  }
  EXPECT_EQ(slurp(dir_.Join("existing.key")), "precious");
  EXPECT_EQ(testsupport::ListDir(dir_.path()), std::set<std::string>{"existing.key"});
}

// Each row changes one thing about a good key file or its passphrase. The rows follow the order of
// the checks in Open: reading, parsing, version, parameters, then unwrapping.
TEST_F(KeyTest, OpenFailures) {
  Key key = create();
  const std::string good = slurp(dir_.Join("vault.key"));
  // Replaces the first match in the good text. The patterns rely on the exact spacing
  // marshalKeyfile writes; if that changes, the expectation names the pattern that was not found.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  std::string wrapped = crypto::EncodeBase64(key.Keyfile().Wrapped);
  std::string flipped = wrapped;
  // Swapping one letter for another keeps the Base64 valid and the length at 72 bytes, so only
  // authentication can reject it. Character 10 falls in the first 32, which encode the 24-byte
  // nonce. Choosing between A and B makes sure the character really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string content;  // written to the key file; empty: no file
    std::string pass;
    std::string error;
  };
  // In the last rows, "AAAA" decodes to 3 bytes, fewer than a nonce, and a missing wrapped_dek
  // reads as 0 bytes. Both stop at the length test in unwrap and look like a wrong passphrase.
  const Case cases[] = {
      {"missing", "", "correct horse", "no keyfile"},
      {"wrong passphrase", good, "wrong horse", "wrong passphrase"},
      {"not JSON", "{", "correct horse", "keyfile is not readable: "},
      {"version 2", edited("\"version\": 1", "\"version\": 2"), "correct horse",
       "keyfile version 2 is not supported by this build"},
      {"memory 4096", edited("\"memory\": 8192", "\"memory\": 4096"), "correct horse",
       "keyfile parameters: argon2 memory 4096 KiB is too low"},
      {"zero passes", edited("\"time\": 1", "\"time\": 0"), "correct horse",
       "keyfile parameters: argon2 time must be at least 1"},
      {"zero threads", edited("\"threads\": 1", "\"threads\": 0"), "correct horse",
       "keyfile parameters: argon2 threads must be at least 1"},
      // Refused before any derivation: 16 GiB, or passes without end.
      {"memory 16 GiB", edited("\"memory\": 8192", "\"memory\": 16777216"), "correct horse",
       "keyfile parameters: argon2 memory 16777216 KiB is too high (at most 1048576)"},
      {"100000 passes", edited("\"time\": 1", "\"time\": 100000"), "correct horse",
       "keyfile parameters: argon2 time 100000 is too high (at most 16)"},
      {"damaged wrapped key", edited(wrapped, flipped), "correct horse", "wrong passphrase"},
      {"wrapped key shorter than a nonce", edited(wrapped, "AAAA"), "correct horse",
       "wrong passphrase"},
      {"wrapped key missing", edited("\"wrapped_dek\": \"" + wrapped + "\"", "\"x\": 0"),
       "correct horse", "wrong passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per row keeps the listing below exact and lets the "missing" row start with no
    // file.
    TempDir dir;
    std::string path = dir.Join("vault.key");
    if (!c.content.empty()) spit(path, c.content);
    auto k = Open(path, c.pass);
    ASSERT_FALSE(k.ok());
    // Only the start is compared, because for the "not JSON" row the JSON library's own text
    // follows the prefix.
    EXPECT_EQ(k.error().message().substr(0, c.error.size()), c.error);
    // Matching the text is not enough: callers tell these failures apart with base::Is, so the
    // error's identity is checked too.
    if (c.error == "wrong passphrase") {
      EXPECT_TRUE(base::Is(k.error(), ErrWrongPassphrase));
    }
    if (c.error == "no keyfile") {
      EXPECT_TRUE(base::Is(k.error(), ErrNoKeyfile));
    }
    // Opening never writes: the file is as it was and nothing else appeared.
    if (!c.content.empty()) {
      EXPECT_EQ(slurp(path), c.content);
      EXPECT_EQ(testsupport::ListDir(dir.path()), std::set<std::string>{"vault.key"});
    } else {
      EXPECT_TRUE(testsupport::ListDir(dir.path()).empty());
    }
  }
}

TEST_F(KeyTest, SealedBytesOpenOnlyUnderTheirNameAndKey) {
  Key key = create();
  // Made with the same passphrase as key, yet its data key is a separate random one. The "other
  // key" row below depends on that.
  Key other = create("other.key");
  const std::string kDoesNotOpen =
      "encrypted file does not open: it is corrupt, or belongs to another vault";
  auto sealed = key.Seal("vault", crypto::AsBytes("secret hosts"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 24u + 12u + 16u);

  // Two seals of the same plaintext differ (fresh nonce) and both open.
  auto again = key.Seal("vault", crypto::AsBytes("secret hosts"));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*sealed, *again);
  for (const auto* s : {&*sealed, &*again}) {
    auto p = key.Open("vault", *s);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->str(), "secret hosts");
  }

  crypto::Bytes tampered = *sealed;
  // Byte 30 lies past the 24-byte nonce and inside the 12 bytes of ciphertext, at offsets 24 to
  // 35, so one flipped bit there must fail authentication.
  tampered[30] ^= 1;
  struct Case {
    const char* name;
    const Key* key;
    std::string open_as;
    crypto::Bytes bytes;
    std::string error;
  };
  // The lengths sit on both sides of each limit: 23 is one short of a nonce, 24 is a nonce with
  // nothing after it, and 39 is one short of the 40 that nonce and tag take. Only lengths below 24
  // are called truncated.
  const Case cases[] = {
      {"other name", &key, "vaultx", *sealed, kDoesNotOpen},
      {"empty name", &key, "", *sealed, kDoesNotOpen},
      {"other key", &other, "vault", *sealed, kDoesNotOpen},
      {"tampered", &key, "vault", tampered, kDoesNotOpen},
      {"empty", &key, "vault", {}, "encrypted file is truncated"},
      {"23 bytes", &key, "vault", crypto::Bytes(sealed->begin(), sealed->begin() + 23),
       "encrypted file is truncated"},
      {"24 bytes", &key, "vault", crypto::Bytes(sealed->begin(), sealed->begin() + 24),
       kDoesNotOpen},
      {"39 bytes", &key, "vault", crypto::Bytes(sealed->begin(), sealed->begin() + 39),
       kDoesNotOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.key->Open(c.open_as, c.bytes);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
  }
  // An empty plaintext is a valid sealed file of exactly 40 bytes.
  auto empty = key.Seal("vault", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_TRUE(key.Open("vault", *empty).ok());
}

TEST_F(KeyTest, SealToFileAndOpenFile) {
  Key key = create();
  std::string path = dir_.Join("nested/vault.enc");
  ASSERT_TRUE(key.SealToFile(path, "vault", crypto::AsBytes("v1")).ok());
  // The second write goes to an existing file, which must be replaced without complaint, unlike a
  // key file. Reading back "v2" below proves it.
  ASSERT_TRUE(key.SealToFile(path, "vault", crypto::AsBytes("v2")).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(testsupport::ListDir(dir_.Join("nested")), std::set<std::string>{"vault.enc"});
  auto plain = key.OpenFile(path, "vault");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->str(), "v2");

  // A missing file keeps its identity so the store can tell a first run.
  auto missing = key.OpenFile(dir_.Join("none.enc"), "vault");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // A failed rename (the target is a directory) leaves no temporary file behind.
  ASSERT_EQ(mkdir(dir_.Join("occupied").c_str(), 0700), 0);
  // The temporary would have to show up in the listing of the parent directory below; vault.key
  // there comes from create() and nested from the first part of this test.
  spit(dir_.Join("occupied/x"), "x");
  base::Status st = key.SealToFile(dir_.Join("occupied"), "vault", crypto::AsBytes("v"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(testsupport::ListDir(dir_.path()),
            (std::set<std::string>{"nested", "occupied", "vault.key"}));
}

// The production cost: 64 MiB and 3 passes still round-trip (and prove the parameters are
// accepted by the library on this machine).
TEST_F(KeyTest, ProductionParametersRoundTrip) {
  auto params = ProdParams();
  ASSERT_TRUE(params.ok());
  std::string path = dir_.Join("prod.key");
  auto created = Create(path, "correct horse", *params);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto opened = Open(path, "correct horse");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Equality includes the salt and the thread count, so the cost that Open used is the one that
  // was written.
  EXPECT_EQ(opened->Keyfile().Params, *params);
}

}  // namespace
}  // namespace cv::atrest
