/*
 * Checks the parameter limits, the production values and the JSON form of a key file, all in
 * memory. The validation table probes each limit and the order in which failures are reported. The
 * key file tests fix the exact text written, read it back, and then feed in malformed documents
 * that must be refused.
 */
#include "atrest/params.h"

#include <gtest/gtest.h>

#include <thread>

namespace cv::atrest {
namespace {

// Every field sits at its lowest accepted value, so the "minimums" row shows that the bounds are
// inclusive.
Params valid() { return Params{8192, 1, 1, crypto::Bytes(16, 7)}; }

TEST(ParamsTest, ValidateMinimumsInOrder) {
  struct Case {
    const char* name;
    Params p;
    std::string error;  // empty: valid
  };
  // Messages are compared whole. Rows with several bad fields fix the order of the checks: 9000
  // KiB passes, so time 0 is reported although threads and salt are wrong as well.
  const Case cases[] = {
      {"minimums", valid(), ""},
      {"memory 4096", {4096, 1, 1, crypto::Bytes(16)}, "argon2 memory 4096 KiB is too low"},
      {"memory 8191", {8191, 1, 1, crypto::Bytes(16)}, "argon2 memory 8191 KiB is too low"},
      {"time 0", {8192, 0, 1, crypto::Bytes(16)}, "argon2 time must be at least 1"},
      {"threads 0", {8192, 1, 0, crypto::Bytes(16)}, "argon2 threads must be at least 1"},
      {"short salt", {8192, 1, 1, crypto::Bytes(15)}, "salt is 15 bytes, want 16"},
      {"no salt", {8192, 1, 1, {}}, "salt is 0 bytes, want 16"},
      // Upper bounds: a planted key file must not make unlocking take all memory or for ever.
      {"maximums", {1 << 20, 16, 16, crypto::Bytes(16)}, ""},
      {"memory 16 GiB", {16777216, 1, 1, crypto::Bytes(16)},
       "argon2 memory 16777216 KiB is too high (at most 1048576)"},
      {"memory 1 GiB + 1", {(1 << 20) + 1, 1, 1, crypto::Bytes(16)},
       "argon2 memory 1048577 KiB is too high (at most 1048576)"},
      {"time 100000", {8192, 100000, 1, crypto::Bytes(16)},
       "argon2 time 100000 is too high (at most 16)"},
      {"threads 255", {8192, 1, 255, crypto::Bytes(16)},
       "argon2 threads 255 are too many (at most 16)"},
      {"first failure wins", {0, 0, 0, {}}, "argon2 memory 0 KiB is too low"},
      {"time before threads", {9000, 0, 0, {}}, "argon2 time must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = c.p.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ParamsTest, ProdParams) {
  // Two calls are needed to see that the salt is fresh each time; the other fields are checked on
  // the first alone.
  auto a = ProdParams();
  auto b = ProdParams();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Memory, 65536u);
  EXPECT_EQ(a->Time, 3u);
  // Works out the thread count separately from the code under test. An unknown processor count of
  // 0 becomes 1 here too.
  unsigned cpus = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  EXPECT_EQ(a->Threads, cpus);
  EXPECT_EQ(a->Salt.size(), 16u);
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_TRUE(a->validate().ok());
}

TEST(KeyfileTest, LayoutAndRoundTrip) {
  // The byte values make the Base64 easy to check by eye. Sixteen 0xff bytes are five full groups
  // and one byte over, giving 21 slashes, a "w" and two padding signs. Seventy-two zero bytes
  // divide evenly by three and give 96 letters A with no padding.
  keyfile kf{1, {65536, 3, 4, crypto::Bytes(16, 0xff)}, crypto::Bytes(72, 0)};
  std::string text = marshalKeyfile(kf);
  // The whole text is compared, so a change in key order, indentation or the final newline fails
  // here even if the result would still parse.
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"kdf\": {\n"
            "    \"memory\": 65536,\n"
            "    \"time\": 3,\n"
            "    \"threads\": 4,\n"
            "    \"salt\": \"/////////////////////w==\"\n"
            "  },\n"
            "  \"wrapped_dek\": \"" + std::string(96, 'A') + "\"\n"
            "}\n");
  auto back = unmarshalKeyfile(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, kf);
}

TEST(KeyfileTest, Unmarshal) {
  // Absent fields read as zero, so the version and parameter checks report them.
  auto empty = unmarshalKeyfile("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, keyfile{});

  // Each entry must be refused by unmarshalKeyfile itself, without help from validate. Thus 256
  // threads fails as a number too large for its field, not for exceeding the limit of 16.
  const char* bad[] = {
      "",                                         // not JSON
      "[1]",                                      // not an object
      R"({"version": "1"})",                      // wrong type
      R"({"kdf": {"threads": 256}})",             // does not fit 8 bits
      R"({"kdf": {"memory": -1}})",               // negative
      R"({"kdf": {"memory": 1.5}})",              // not an integer
      R"({"kdf": {"salt": "not base64!"}})",      // bad Base64
      R"({"wrapped_dek": "AAA"})",                // unpadded Base64
      R"({"kdf": 3})",                            // kdf not an object
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(unmarshalKeyfile(text).ok());
  }
}

}  // namespace
}  // namespace cv::atrest
