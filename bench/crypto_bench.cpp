// Command-line twin of the argon2 and age CLIs, so bench/crypto.sh can time cv's crypto against
// them process for process:
//
//   bench_crypto argon2 SALT PASSES MEMORY_KIB LANES   < password     prints the raw hash in hex
//   bench_crypto decrypt -i IDENTITY_FILE -o OUT IN                  X25519 identity file
//   bench_crypto decrypt -p -o OUT IN                                passphrase, one line on stdin

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "age/age.h"
#include "crypto/argon2.h"
#include "crypto/bytes.h"

namespace {

using cv::base::Status;

// Runs one key derivation or one file decryption per process and turns the outcome into an exit
// code. The first argument picks the path, and each path checks its own arguments before it
// touches standard input or a file. Failures the code detects go through one helper that writes to
// standard error and returns 1, so standard output carries nothing but the hash.
int fail(const std::string& msg) {
  std::fprintf(stderr, "bench_crypto: %s\n", msg.c_str());
  return 1;
}

int runArgon2(int argc, char** argv) {
  if (argc != 6) return fail("usage: argon2 SALT PASSES MEMORY_KIB LANES < password");
  // Reads to end of input, so a trailing newline counts as part of the password and changes the
  // hash.
  std::string password((std::istreambuf_iterator<char>(std::cin)), {});
  // The fields follow the struct's order, not the command line's: memory comes from argv[4],
  // passes from argv[3].
  cv::crypto::Argon2Params p{.memory_kib = static_cast<uint32_t>(std::stoul(argv[4])),
                             .passes = static_cast<uint32_t>(std::stoul(argv[3])),
                             .lanes = static_cast<uint32_t>(std::stoul(argv[5]))};
  auto key = cv::crypto::Argon2id(cv::crypto::AsBytes(password), cv::crypto::AsBytes(argv[2]), p,
                                  32);
  if (!key.ok()) return fail(key.error().message());
  std::printf("%s\n", cv::crypto::ToHex(key->view()).c_str());
  return 0;
}

int runDecrypt(int argc, char** argv) {
  std::string identity_file, out_path, in_path;
  bool passphrase = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-i" && i + 1 < argc) {
      identity_file = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (a == "-p") {
      passphrase = true;
    } else {
      in_path = a;
    }
  }
  // The comparison holds when both key sources are given (true == true) or neither is (false ==
  // false), so exactly one must be chosen.
  if (out_path.empty() || in_path.empty() || passphrase == !identity_file.empty()) {
    return fail("usage: decrypt (-i IDENTITY_FILE | -p) -o OUT IN");
  }
  // The list holds pointers into these vectors, so they must outlive it and must not grow once an
  // address is taken.
  std::vector<cv::age::X25519Identity> x25519;
  std::vector<cv::age::ScryptIdentity> scrypt;
  cv::age::IdentityList ids;
  if (passphrase) {
    std::string line;
    std::getline(std::cin, line);
    // getline drops only the '\n', so a line ending in CRLF would otherwise leave '\r' in the
    // passphrase.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto id = cv::age::ScryptIdentity::New(line);
    if (!id.ok()) return fail(id.error().message());
    scrypt.push_back(std::move(*id));
    ids.push_back(&scrypt.back());
  } else {
    std::ifstream f(identity_file);
    std::stringstream ss;
    ss << f.rdbuf();
    auto parsed = cv::age::ParseIdentityFile(ss.str());
    if (!parsed.ok()) return fail(parsed.error().message());
    x25519 = std::move(*parsed);
    for (const auto& id : x25519) ids.push_back(&id);
  }
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open " + in_path + ": " + std::strerror(errno));
  // Opened after the input, so a missing input cannot truncate an existing output. Mode 0600
  // applies only when the file is created.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return fail("open " + out_path + ": " + std::strerror(errno));
  cv::age::FdReader reader(in);
  cv::age::FdWriter writer(out);
  Status st = cv::age::DecryptStream(reader, ids, writer);
  ::close(in);
  // Closing can report a late write error, but a decryption error takes precedence over it.
  if (::close(out) != 0 && st.ok()) return fail(std::string("close: ") + std::strerror(errno));
  if (!st.ok()) return fail(st.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "argon2") return runArgon2(argc, argv);
  if (cmd == "decrypt") return runDecrypt(argc, argv);
  return fail("usage: bench_crypto (argon2 | decrypt) ...");
}
