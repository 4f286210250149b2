// Interoperability with Debian's age and age-keygen binaries, in both directions. Passphrase mode
// of age reads only from a terminal, so it runs under script(1), which gives it a pseudo-terminal
// and types our standard input into it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "age/age.h"
#include "crypto/random.h"

namespace cv::age {
namespace {

namespace fs = std::filesystem;

class AgeInterop : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cv-age-interop-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(run("command -v age >/dev/null && command -v age-keygen >/dev/null"), 0)
        << "the age and age-keygen binaries are test peers (scripts/setup.sh installs them)";
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs a shell command with a deadline; returns its exit status (-1 when it did not exit).
  static int run(const std::string& cmd) {
    int st = std::system(("timeout 120 sh -c '" + cmd + "' </dev/null >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Runs age under a pseudo-terminal, typing `typed` into it.
  int runTyped(const std::string& typed_printf, const std::string& age_args) {
    std::string cmd = "printf " + typed_printf + " | timeout 120 script -qec \"age " + age_args +
                      "\" /dev/null >/dev/null 2>&1";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void write(const std::string& name, ByteView data) {
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(f.good());
  }
  Bytes read(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return crypto::ToBytes(ss.str());
  }

  fs::path dir_;
};

const std::vector<size_t> kSizes = {0, kChunkSize, kChunkSize + 1, 200000};

TEST_F(AgeInterop, X25519BothWays) {
  // age-keygen's identity, used by us; and its recipient as age-keygen -y derives it.
  ASSERT_EQ(run("age-keygen -o " + path("their.key")), 0);
  auto their = ParseIdentityFile(crypto::AsString(read("their.key")));
  ASSERT_TRUE(their.ok()) << their.error().message();
  ASSERT_EQ(run("age-keygen -y -o " + path("their.pub") + " " + path("their.key")), 0);
  Bytes pub = read("their.pub");
  EXPECT_EQ(crypto::AsString(pub), (*their)[0].ToRecipient().String() + "\n");

  // Our identity, in an identity file age reads.
  auto ours = X25519Identity::Generate().value();
  std::string our_file = "# ours\n" + ours.String() + "\n";
  write("our.key", crypto::AsBytes(our_file));
  ASSERT_EQ(run("age-keygen -y " + path("our.key") + " > " + path("our.pub")), 0);
  EXPECT_EQ(crypto::AsString(read("our.pub")), ours.ToRecipient().String() + "\n");

  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    Bytes pt = crypto::RandomBytes(size).value();
    write("pt", pt);
    // We encrypt, age decrypts.
    auto mine = Encrypt(pt, {(*their)[0].ToRecipient()});
    ASSERT_TRUE(mine.ok());
    write("mine.age", *mine);
    ASSERT_EQ(run("age -d -i " + path("their.key") + " -o " + path("out1") + " " +
                  path("mine.age")),
              0);
    EXPECT_EQ(read("out1"), pt);
    // age encrypts, we decrypt.
    ASSERT_EQ(run("age -r " + ours.ToRecipient().String() + " -o " + path("theirs.age") + " " +
                  path("pt")),
              0);
    auto back = Decrypt(read("theirs.age"), {&ours});
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back->view().begin(), back->view().end()));
    // Not for the other key.
    auto wrong = Decrypt(read("theirs.age"), {&(*their)[0]});
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(base::Is(wrong.error(), ErrNoMatch));
  }
}

TEST_F(AgeInterop, PassphraseBothWays) {
  const std::string pw = "correct horse battery staple";
  Bytes pt = crypto::RandomBytes(kChunkSize + 1).value();
  write("pt", pt);

  // We encrypt (a small work factor keeps the test quick; age accepts any up to 22).
  auto mine = EncryptWithPassphrase(pt, pw, 10);
  ASSERT_TRUE(mine.ok());
  write("mine.age", *mine);
  ASSERT_EQ(runTyped("'%s\\n' '" + pw + "'", "-d -o " + path("out") + " " + path("mine.age")), 0);
  EXPECT_EQ(read("out"), pt);
  EXPECT_NE(runTyped("'%s\\n' 'not it'", "-d -o " + path("out2") + " " + path("mine.age")), 0);

  // age encrypts (work factor 18; it asks for the passphrase twice), we decrypt.
  ASSERT_EQ(runTyped("'%s\\n%s\\n' '" + pw + "' '" + pw + "'",
                     "-p -o " + path("theirs.age") + " " + path("pt")),
            0);
  Bytes theirs = read("theirs.age");
  auto back = DecryptWithPassphrase(theirs, pw);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), back->view().begin(), back->view().end()));
  auto wrong = DecryptWithPassphrase(theirs, "not it");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrNoMatch));
}

}  // namespace
}  // namespace cv::age
