// The age conformance vectors (C2SP CCTV testkit), one test case per core vector. Armored vectors
// are not run: ASCII armor is optional and this implementation does not accept it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "age/age.h"
#include "crypto/hash.h"

namespace cv::age {
namespace {

namespace fs = std::filesystem;

// The conformance vectors are part of the repository (testdata/ORIGIN.md says where from).
fs::path vectorDir() { return fs::path(CV_SOURCE_DIR) / "src" / "age" / "testdata"; }

// One parsed test file: its "key: value" lines and the age file that follows them. A multimap is
// used because a vector may list several identities or passphrases, and run() needs each of them.
struct Vector {
  std::string name;
  std::multimap<std::string, std::string> fields;
  Bytes file;  // the age file, inflated

  [[nodiscard]] std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

// Inflates a whole zlib stream in 64 KiB steps. The loop goes on while zlib reports Z_OK, so both
// the end of the stream and an error, such as Z_BUF_ERROR on truncated input, stop it; the check
// after the loop tells them apart.
Bytes inflate(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit(&zs), Z_OK);
  Bytes out;
  std::vector<uint8_t> buf(1 << 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    // The leading :: is needed to reach zlib's function, because the enclosing function has the
    // same name.
    rc = ::inflate(&zs, Z_NO_FLUSH);
    // avail_out is what zlib left unused, so the difference is the number of bytes written in this
    // step.
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - zs.avail_out));
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Splits the file at its first blank line: the text before it holds the fields, the bytes after it
// the age file. The file is read in binary mode so that those bytes arrive unchanged.
Vector load(const std::string& name) {
  std::ifstream f(vectorDir() / name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  Vector v{name, {}, {}};
  size_t end = all.find("\n\n");
  std::string head = all.substr(0, end);
  std::string body = end == std::string::npos ? "" : all.substr(end + 2);
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // Only the first ": " separates, so a value may contain the same two characters. Lines without
    // it are ignored.
    size_t sep = line.find(": ");
    if (sep != std::string::npos) v.fields.emplace(line.substr(0, sep), line.substr(sep + 2));
  }
  v.file = v.Get("compressed") == "zlib" ? inflate(body) : Bytes(body.begin(), body.end());
  return v;
}

// Every non-armored vector except the post-quantum ones; hybrid_x25519_arg is an X25519 stanza.
bool isCore(const std::string& name) {
  for (const char* p : {"empty", "header_", "version_", "hmac_", "stanza_", "stream_", "x25519_",
                        "scrypt_"}) {
    if (name.starts_with(p)) return true;
  }
  return name == "x25519" || name == "scrypt" || name == "hybrid_x25519_arg";
}

// Reads just the field lines and stops at the blank one, so choosing vectors by outcome does not
// need to inflate their bodies.
std::string expectOf(const std::string& name) {
  std::ifstream f(vectorDir() / name, std::ios::binary);
  for (std::string line; std::getline(f, line) && !line.empty();) {
    if (line.starts_with("expect: ")) return line.substr(8);
  }
  return "";
}

// Core vector names, optionally only those whose expected outcome passes `keep`.
std::vector<std::string> coreVectors(bool (*keep)(const std::string& expect) = nullptr) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code argument, a directory that cannot be opened gives an empty list instead of
  // an exception. That matters because the list is built while tests are being registered;
  // DirectoryHoldsTheCoreSet then reports the problem.
  for (const auto& e : fs::directory_iterator(vectorDir(), ec)) {
    std::string n = e.path().filename().string();
    if (e.is_regular_file() && isCore(n) && (keep == nullptr || keep(expectOf(n)))) {
      names.push_back(n);
    }
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Maps an error to the wording of the vectors' "expect" field, so the strings must match it
// exactly. Any other error gets text that matches no expectation and shows its message in the test
// output.
std::string classify(const base::Error& e) {
  if (base::Is(e, ErrHeader)) return "header failure";
  if (base::Is(e, ErrNoMatch)) return "no match";
  if (base::Is(e, ErrHeaderMac)) return "HMAC failure";
  if (base::Is(e, ErrPayload)) return "payload failure";
  return "unclassified error: " + e.message();
}

struct Outcome {
  std::string result;
  Bytes released;
};

// Decrypts a vector with the identities and passphrases it lists. Plaintext is collected chunk by
// chunk, so after a payload failure `released` still holds what was handed out before the error.
Outcome run(const Vector& v) {
  std::vector<X25519Identity> x25519;
  std::vector<ScryptIdentity> scrypt;
  for (auto [it, end] = v.fields.equal_range("identity"); it != end; ++it) {
    // Post-quantum keys are skipped, since X25519Identity::Parse would refuse their prefix and
    // fail the test.
    if (it->second.starts_with("AGE-SECRET-KEY-PQ-")) continue;
    auto id = X25519Identity::Parse(it->second);
    EXPECT_TRUE(id.ok()) << it->second;
    if (id.ok()) x25519.push_back(std::move(*id));
  }
  for (auto [it, end] = v.fields.equal_range("passphrase"); it != end; ++it) {
    scrypt.push_back(ScryptIdentity::New(it->second).value());
  }
  // Pointers are taken only after both vectors are complete; a later push_back could move the
  // elements and leave the pointers dangling.
  IdentityList ids;
  for (const auto& id : x25519) ids.push_back(&id);
  for (const auto& id : scrypt) ids.push_back(&id);

  Outcome out;
  BytesReader reader(v.file);
  auto dec = Decryptor::Open(reader, ids);
  if (!dec.ok()) return {classify(dec.error()), {}};
  for (;;) {
    auto chunk = dec->NextChunk();
    if (!chunk.ok()) {
      out.result = classify(chunk.error());
      return out;
    }
    if (chunk->empty()) break;
    out.released.insert(out.released.end(), chunk->begin(), chunk->end());
  }
  out.result = "success";
  return out;
}

// A missing or partial vector directory fails here (an empty parameter list would run nothing).
TEST(AgeVectors, DirectoryHoldsTheCoreSet) {
  ASSERT_TRUE(fs::is_directory(vectorDir())) << "missing " << vectorDir();
  // Both counts are exact, so a change to the set of core vectors or to isCore has to update them.
  EXPECT_EQ(coreVectors().size(), 93u);
  EXPECT_EQ(coreVectors([](const std::string& e) { return e == "success"; }).size(), 15u);
}

class AgeVector : public testing::TestWithParam<std::string> {};

TEST_P(AgeVector, DecryptsAsExpected) {
  Vector v = load(GetParam());
  ASSERT_NE(v.Get("armored"), "yes");
  std::string expect = v.Get("expect");
  ASSERT_FALSE(expect.empty()) << "vector without expect";
  Outcome got = run(v);
  EXPECT_EQ(got.result, expect);
  // A payload failure also has a hash to compare: it covers the plaintext released before the
  // error. The remaining outcomes end in Open, before any plaintext exists.
  if (expect == "success" || expect == "payload failure") {
    EXPECT_EQ(crypto::ToHex(crypto::Sha256(got.released)), v.Get("payload"))
        << "released " << got.released.size() << " bytes";
  }
}

// Every header that parses re-encodes to the same bytes (line wrapping, empty final lines).
class AgeVectorHeader : public testing::TestWithParam<std::string> {};

// The MAC read from the file is passed back unverified, so vectors that expect an HMAC failure can
// take part as well.
TEST_P(AgeVectorHeader, ReencodesExactly) {
  Vector v = load(GetParam());
  BytesReader r(v.file);
  BufferedReader in(r);
  auto h = ReadHeader(in);
  ASSERT_TRUE(h.ok()) << h.error().message();
  std::string encoded = EncodeHeader(h->stanzas, h->mac);
  // Taking more bytes than the span holds would be undefined behaviour, so an overlong encoding
  // must stop the test here.
  ASSERT_LE(encoded.size(), v.file.size());
  EXPECT_EQ(encoded, crypto::AsString(ByteView(v.file).first(encoded.size())));
}

// Re-encrypting the plaintext of a good file with its own file key and nonce gives its payload
// byte for byte (chunk sizes and final flags).
class AgeVectorPayload : public testing::TestWithParam<std::string> {};

TEST_P(AgeVectorPayload, ReencryptsExactly) {
  Vector v = load(GetParam());
  Outcome got = run(v);
  ASSERT_EQ(got.result, "success");
  BytesReader r(v.file);
  BufferedReader in(r);
  auto h = ReadHeader(in);
  ASSERT_TRUE(h.ok());
  // The payload starts after the header and the 16-byte nonce. The header's length is taken from
  // its re-encoding, which relies on the property that ReencodesExactly tests.
  size_t payload_at = EncodeHeader(h->stanzas, h->mac).size() + kPayloadNonceSize;
  ASSERT_LE(payload_at, v.file.size());
  ByteView nonce = ByteView(v.file).subspan(payload_at - kPayloadNonceSize, kPayloadNonceSize);
  auto key = crypto::FromHex(v.Get("file key"));
  ASSERT_TRUE(key.ok());
  Bytes payload;
  BytesWriter w(&payload);
  auto enc = Encryptor::OpenPayload(w, crypto::SecretBytes::CopyOf(*key), nonce);
  ASSERT_TRUE(enc.ok());
  // All the plaintext goes in with one call and the encryptor does the splitting: 65537 bytes
  // become sealed chunks of 65552 and 17 bytes.
  ASSERT_TRUE(enc->Write(got.released).ok());
  ASSERT_TRUE(enc->Close().ok());
  EXPECT_TRUE(payload == Bytes(v.file.begin() + static_cast<std::ptrdiff_t>(payload_at),
                               v.file.end()));
}

// GoogleTest accepts only letters, digits and underscores here, so a core vector's file name must
// not contain a dot or a dash.
std::string paramName(const testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Core, AgeVector, testing::ValuesIn(coreVectors()), paramName);
// Files expected to end in a header failure are left out, because the test asserts that ReadHeader
// succeeds.
INSTANTIATE_TEST_SUITE_P(Core, AgeVectorHeader,
                         testing::ValuesIn(coreVectors([](const std::string& e) {
                           return e != "header failure";
                         })),
                         paramName);
INSTANTIATE_TEST_SUITE_P(Core, AgeVectorPayload,
                         testing::ValuesIn(coreVectors([](const std::string& e) {
                           return e == "success";
                         })),
                         paramName);

}  // namespace
}  // namespace cv::age
