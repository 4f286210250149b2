// Our OpenSSH key encoder checked against the real readers: ssh-keygen and libssh. Comments of
// every length from 0 to 8 walk the private section through every padding length.

#include "cli/openssh_key.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/base64.h"
#include "tests/support/process.h"

namespace cv::cli {
namespace {

using testsupport::RunProcess;
using testsupport::TempDir;

std::string keygen(const std::vector<std::string>& args) {
  auto r = RunProcess("/usr/bin/ssh-keygen", args);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return "";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

TEST(OpenSSHKeyTest, ReadBackByOpenSSHAndLibssh) {
  TempDir dir;
  for (size_t len = 0; len <= 8; ++len) {
    SCOPED_TRACE(len);
    auto key = crypto::Ed25519Generate();
    ASSERT_TRUE(key.ok());
    const std::string comment(len, 'c');
    crypto::SecretBytes pem = marshalPrivateKey(*key, comment, 0x01020304u + len);
    const std::string path = dir.Join("k" + std::to_string(len));
    std::ofstream(path) << pem.str();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);  // ssh-keygen refuses readable keys

    // ssh-keygen -y prints the public key with the embedded comment.
    const std::string pub = authorizedKey(key->public_key);
    EXPECT_EQ(keygen({"-y", "-f", path}), len == 0 ? pub + "\n" : pub + " " + comment + "\n");

    // -l reads the comment from the private key when there is no .pub file beside it.
    const std::string fp = keygen({"-l", "-f", path});
    EXPECT_EQ(fp.rfind("256 SHA256:", 0), 0u) << fp;
    EXPECT_NE(fp.find(" " + comment + " (ED25519)\n"), std::string::npos) << fp;

    ssh_key imported = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &imported),
              SSH_OK);
    EXPECT_EQ(ssh_key_type(imported), SSH_KEYTYPE_ED25519);
    char* b64 = nullptr;
    ssh_key pubkey = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(imported, &pubkey), SSH_OK);
    ASSERT_EQ(ssh_pki_export_pubkey_base64(pubkey, &b64), SSH_OK);
    EXPECT_EQ("ssh-ed25519 " + std::string(b64), pub);
    ssh_string_free_char(b64);
    ssh_key_free(pubkey);
    ssh_key_free(imported);
  }
}

TEST(OpenSSHKeyTest, Layout) {
  auto key = crypto::Ed25519Generate();
  ASSERT_TRUE(key.ok());
  crypto::SecretBytes pem = marshalPrivateKey(*key, "me@box", 7);
  std::string text(pem.str());
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  ASSERT_EQ(text.rfind(begin, 0), 0u);
  ASSERT_EQ(text.substr(text.size() - end.size()), end);
  std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  // Lines of 70 characters like ssh-keygen's, the last one shorter.
  std::string joined;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    if (nl + 1 < body.size()) {
      EXPECT_EQ(nl - at, 70u);
    }
    joined += body.substr(at, nl - at);
    at = nl + 1;
  }
  auto bin = crypto::DecodeBase64(joined);
  ASSERT_TRUE(bin.ok());
  const std::string raw(crypto::AsString(*bin));
  EXPECT_EQ(raw.substr(0, 15), std::string("openssh-key-v1\0", 15));
  // The comment (6 bytes) brings the private section to 137 bytes: padding 1..7 makes 144.
  EXPECT_EQ(raw.substr(raw.size() - 13), std::string("me@box\1\2\3\4\5\6\7"));
}

}  // namespace
}  // namespace cv::cli
