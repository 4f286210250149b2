/*
 * Tests the age code by round trips, by damaging or hand-building files, and by parsing keys in
 * text form. Most cases make fresh keys, encrypt in memory and check either the plaintext or the
 * error class, and in places the exact message. Helper readers and writers expose how data moves
 * through the streaming calls. The size of the encoded header serves as the base for offsets into
 * a file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/age.h"
#include "crypto/base64.h"
#include "crypto/bech32.h"
#include "crypto/random.h"

namespace cv::age {
namespace {

Bytes randomBytes(size_t n) { return crypto::RandomBytes(n).value(); }

// Records each write, so tests can see what was released and when.
class RecordingWriter final : public Writer {
 public:
  // Keeps the size of each call apart from the joined bytes, so a test can check both how the data
  // was split and what it was.
  base::Status Write(ByteView data) override {
    writes.push_back(data.size());
    all.insert(all.end(), data.begin(), data.end());
    return base::Ok();
  }
  std::vector<size_t> writes;
  Bytes all;
};

// Hands out one byte per call, the worst case for the header reader's buffering.
class TrickleReader final : public Reader {
 public:
  // Holds only a view, so the bytes must outlive the reader.
  explicit TrickleReader(ByteView data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    // Zero means end of stream here, and is also returned when the caller offers no room.
    if (data_.empty() || out.empty()) return size_t{0};
    out[0] = data_[0];
    data_ = data_.subspan(1);
    return size_t{1};
  }

 private:
  ByteView data_;
};

// Measures the header by parsing it and encoding it again. The parse result is used without a
// check, so the file must start with a well-formed header.
size_t headerSize(ByteView file) {
  BytesReader r(file);
  BufferedReader in(r);
  auto h = ReadHeader(in);
  return EncodeHeader(h->stanzas, h->mac).size();
}

// Plaintext sizes around the chunk boundary: the payload is one tag per chunk, and a plaintext
// that fills its last chunk exactly gets no extra empty chunk.
TEST(Age, X25519RoundTripAcrossChunkBoundaries) {
  auto id = X25519Identity::Generate().value();
  X25519Recipient r = id.ToRecipient();
  struct Case {
    size_t size, chunks;
  };
  // An empty plaintext still takes one chunk and so one tag, while one byte over the boundary adds
  // a second.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{kChunkSize - 1, 1}, Case{kChunkSize, 1},
                 Case{kChunkSize + 1, 2}, Case{3 * kChunkSize, 3}}) {
    SCOPED_TRACE(c.size);
    Bytes pt = randomBytes(c.size);
    // Passing the recipient by value selects the overload for X25519 lists; the tests that pass
    // addresses use the pointer list.
    auto file = Encrypt(pt, {r});
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file->size(),
              headerSize(*file) + kPayloadNonceSize + c.size + c.chunks * crypto::kAeadTagSize);
    auto back = Decrypt(*file, {&id});
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The sizes are compared first because std::equal walks the full length of pt and would read
    // past a shorter result.
    EXPECT_TRUE(back->view().size() == pt.size() &&
                std::equal(pt.begin(), pt.end(), back->view().begin()));
  }
}

TEST(Age, EveryRecipientCanDecryptAndOthersCannot) {
  auto a = X25519Identity::Generate().value();
  auto b = X25519Identity::Generate().value();
  auto stranger = X25519Identity::Generate().value();
  auto file = Encrypt(crypto::AsBytes("snapshot"), {a.ToRecipient(), b.ToRecipient()});
  ASSERT_TRUE(file.ok());
  // Each identity is tried alone, so success shows that its own stanza opens the file.
  for (const X25519Identity* id : {&a, &b}) {
    auto pt = Decrypt(*file, {id});
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(pt->str(), "snapshot");
  }
  auto wrong = Decrypt(*file, {&stranger});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrNoMatch)) << wrong.error().message();
  // A stranger listed first does not stop a later identity from matching.
  EXPECT_TRUE(Decrypt(*file, {&stranger, &b}).ok());
}

TEST(Age, PassphraseRoundTripAndWrongPassphrase) {
  // Factor 10 means N = 1024, about 1 MiB of scrypt memory, which keeps the repeated derivations
  // quick.
  auto file = EncryptWithPassphrase(crypto::AsBytes("pw_x: secret\n"), "right", 10);
  ASSERT_TRUE(file.ok());
  auto pt = DecryptWithPassphrase(*file, "right");
  ASSERT_TRUE(pt.ok()) << pt.error().message();
  EXPECT_EQ(pt->str(), "pw_x: secret\n");
  auto wrong = DecryptWithPassphrase(*file, "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrNoMatch)) << wrong.error().message();
  // An X25519 identity finds nothing for it in a passphrase file.
  auto id = X25519Identity::Generate().value();
  auto other = Decrypt(*file, {&id});
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), ErrNoMatch));
}

TEST(Age, DefaultWorkFactorIs18) {
  auto file = EncryptWithPassphrase(crypto::AsBytes("x"), "pw");
  ASSERT_TRUE(file.ok());
  // Reads the factor straight from the header, so the expensive derivation at N = 2^18 runs only
  // once, for the encryption.
  BytesReader r(*file);
  BufferedReader in(r);
  auto h = ReadHeader(in);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->stanzas.size(), 1u);
  EXPECT_EQ(h->stanzas[0].type, "scrypt");
  // The first argument is the salt and the second the work factor, as decimal text.
  EXPECT_EQ(h->stanzas[0].args.at(1), "18");
}

// A hand-made scrypt stanza with the given work-factor argument, with a dummy MAC and nonce: the
// argument is judged before anything is derived or authenticated.
Bytes scryptFile(const std::string& work_factor) {
  // Salt and body have the lengths of a real scrypt stanza, so the work factor is the only
  // argument that can make the header invalid.
  Stanza s{"scrypt", {crypto::EncodeBase64(Bytes(16, 1), crypto::Padding::kUnpadded), work_factor},
           Bytes(32, 2)};
  std::string text = EncodeHeader({s}, Bytes(32, 3)) + std::string(16, 'n') + std::string(32, 'p');
  return crypto::ToBytes(text);
}

// The reading limit is checked before scrypt runs: 23 would need 8 GiB.
TEST(Age, WorkFactorAboveTheLimitIsRefused) {
  auto pt = DecryptWithPassphrase(scryptFile("23"), "pw");
  ASSERT_FALSE(pt.ok());
  EXPECT_TRUE(base::Is(pt.error(), ErrHeader)) << pt.error().message();
  EXPECT_EQ(pt.error().message(), "scrypt work factor 23 is above the limit of 22");
  // The limit is inclusive and the caller's to lower.
  auto small = EncryptWithPassphrase(crypto::AsBytes("x"), "pw", 10);
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(DecryptWithPassphrase(*small, "pw", 10).ok());
  // The passphrase is right, but factor 10 exceeds the limit of 9, so the error is about the
  // header and not about a missing match.
  auto lowered = DecryptWithPassphrase(*small, "pw", 9);
  ASSERT_FALSE(lowered.ok());
  EXPECT_TRUE(base::Is(lowered.error(), ErrHeader));
}

TEST(Age, PassphraseArgumentErrors) {
  EXPECT_EQ(EncryptWithPassphrase(crypto::AsBytes("x"), "").error().message(),
            "passphrase can't be empty");
  // 0 and 31 lie just outside the accepted range of 1 to 30.
  EXPECT_FALSE(EncryptWithPassphrase(crypto::AsBytes("x"), "pw", 0).ok());
  EXPECT_FALSE(EncryptWithPassphrase(crypto::AsBytes("x"), "pw", 31).ok());
  EXPECT_FALSE(DecryptWithPassphrase(Bytes{}, "").ok());
  // A passphrase recipient never shares a file with another recipient.
  auto s = ScryptRecipient::New("pw", 10).value();
  auto x = X25519Identity::Generate().value().ToRecipient();
  auto mixed = Encrypt(crypto::AsBytes("x"), RecipientList{&s, &x});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(), "a passphrase recipient must be the only recipient");
  EXPECT_EQ(Encrypt(crypto::AsBytes("x"), RecipientList{}).error().message(), "no recipients");
}

TEST(Age, WorkFactorSyntaxIsStrict) {
  // The strings cover stray letters, a leading zero, signs, exponent and hex notation, zero, and a
  // three-digit number. A lenient number parser would accept several of them.
  for (std::string wf : {"10a", "a10", "010", "+10", "1e1", "0x0a", "0", "100", "-1"}) {
    auto pt = DecryptWithPassphrase(scryptFile(wf), "pw");
    ASSERT_FALSE(pt.ok()) << wf;
    EXPECT_TRUE(base::Is(pt.error(), ErrHeader)) << wf << ": " << pt.error().message();
  }
  // A well-formed factor gets as far as the key derivation and fails as a wrong passphrase.
  auto ok_syntax = DecryptWithPassphrase(scryptFile("4"), "pw");
  ASSERT_FALSE(ok_syntax.ok());
  EXPECT_TRUE(base::Is(ok_syntax.error(), ErrNoMatch)) << ok_syntax.error().message();
}

TEST(Age, DamageIsClassified) {
  auto id = X25519Identity::Generate().value();
  Bytes pt = randomBytes(3 * kChunkSize);
  Bytes file = Encrypt(pt, {id.ToRecipient()}).value();
  size_t header = headerSize(file);
  // Header bytes are replaced by another base64 character (so the header still parses);
  // payload bytes get a bit flipped; "truncated" drops the last byte.
  struct Case {
    const char* name;
    size_t offset;
    const base::Error* want;
  };
  // The header ends with a 48-byte MAC line, preceded by the 44-byte stanza body line, both
  // counted with their newline. So 70 bytes back falls inside the body and 3 bytes back inside the
  // MAC, one short of its last character. A damaged body yields no file key, hence ErrNoMatch
  // before the MAC can be checked. A damaged nonce gives a different payload key, so it shows up
  // as a payload error.
  for (Case c : {Case{"stanza body", header - 70, &ErrNoMatch},
                 Case{"mac", header - 3, &ErrHeaderMac},
                 Case{"nonce", header + 2, &ErrPayload},
                 Case{"payload", header + kPayloadNonceSize + 100, &ErrPayload},
                 Case{"truncated", file.size(), &ErrPayload}}) {
    SCOPED_TRACE(c.name);
    Bytes bad = file;
    // An offset equal to the file size stands for truncation, as no byte exists there to alter.
    if (c.offset == file.size()) {
      bad.pop_back();
    } else if (c.offset < header) {
      // Choosing B when the byte is already A makes sure that it really changes.
      bad[c.offset] = bad[c.offset] == 'A' ? 'B' : 'A';
    } else {
      bad[c.offset] ^= 0x01;
    }
    auto got = Decrypt(bad, {&id});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().message();
  }
  // The plaintext fills its third chunk exactly, so the added byte can't be taken as part of that
  // chunk and must be seen as trailing data.
  Bytes extra = file;
  extra.push_back(0);
  auto got = Decrypt(extra, {&id});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "age payload: data after the final chunk");
}

// Only authenticated chunks reach the writer: damage in the second chunk leaves exactly the
// first chunk written, and nothing of the damaged one.
TEST(Age, StreamReleasesOnlyAuthenticatedChunks) {
  auto id = X25519Identity::Generate().value();
  Bytes pt = randomBytes(2 * kChunkSize + 10);
  Bytes file = Encrypt(pt, {id.ToRecipient()}).value();
  // Skips the header, the nonce and the first chunk with its tag, which gives the start of the
  // second sealed chunk.
  size_t second = headerSize(file) + kPayloadNonceSize + kSealedChunkSize;
  file[second + 7] ^= 0x80;
  BytesReader in(file);
  RecordingWriter out;
  base::Status st = DecryptStream(in, {&id}, out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), ErrPayload));
  // One write of a full chunk shows that nothing of the second or third chunk was released.
  EXPECT_EQ(out.writes, std::vector<size_t>{kChunkSize});
  // Compares only as many bytes as were written, so it checks them against the start of the
  // plaintext.
  EXPECT_TRUE(std::equal(out.all.begin(), out.all.end(), pt.begin()));
}

TEST(Age, StreamsThroughSmallReadsAndWrites) {
  auto id = X25519Identity::Generate().value();
  X25519Recipient r = id.ToRecipient();
  // 300 bytes over the boundary makes two chunks, so the one-byte writes have to be gathered into
  // a full chunk and a short last one.
  Bytes pt = randomBytes(kChunkSize + 300);
  // Encrypt through the Reader interface, one byte at a time.
  Bytes file;
  BytesWriter w(&file);
  TrickleReader trickle_pt(pt);
  ASSERT_TRUE(EncryptStream(trickle_pt, {&r}, w).ok());
  // Decrypt through Decryptor::Read with odd-sized reads.
  TrickleReader trickle_file(file);
  auto dec = Decryptor::Open(trickle_file, {&id});
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  Bytes back;
  // 777 does not divide the chunk size: 84 reads cover 65268 of 65536 bytes, so the next one meets
  // the chunk boundary partway through.
  std::vector<uint8_t> buf(777);
  for (;;) {
    auto n = dec->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    // A read may return fewer bytes than asked for, so only the first *n are appended.
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(back, pt);
}

TEST(Age, EncryptorRefusesWritesAfterClose) {
  auto r = X25519Identity::Generate().value().ToRecipient();
  Bytes file;
  BytesWriter w(&file);
  auto enc = Encryptor::Open(w, {&r});
  ASSERT_TRUE(enc.ok());
  // Closing without a write is valid and makes the file of an empty plaintext; after it the final
  // chunk is sealed and nothing can follow.
  ASSERT_TRUE(enc->Close().ok());
  EXPECT_FALSE(enc->Write(crypto::AsBytes("late")).ok());
}

// Known pairs checked with age-keygen -y.
TEST(AgeKeys, TextFormsMatchAgeKeygen) {
  struct Pair {
    const char* identity;
    const char* recipient;
  };
  for (Pair p : {Pair{"AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0",
                      "age1xmwwc06ly3ee5rytxm9mflaz2u56jjj36s0mypdrwsvlul66mv4q47ryef"},
                 Pair{"AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX",
                      "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj"}}) {
    auto id = X25519Identity::Parse(p.identity);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Parsing and printing must give back the same text, including its upper case.
    EXPECT_EQ(id->String(), p.identity);
    EXPECT_EQ(id->ToRecipient().String(), p.recipient);
    auto r = X25519Recipient::Parse(p.recipient);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->PublicKey(), id->ToRecipient().PublicKey());
  }
  auto fresh = X25519Identity::Generate().value();
  // 32 key bytes take 52 characters at 5 bits each, plus 6 for the checksum. With the 16-character
  // prefix that is 74, and with the 4 characters of age1 it is 62.
  EXPECT_EQ(fresh.String().size(), 74u);
  EXPECT_EQ(fresh.ToRecipient().String().size(), 62u);
  EXPECT_EQ(X25519Identity::Parse(fresh.String()).value().ToRecipient().String(),
            fresh.ToRecipient().String());
}

TEST(AgeKeys, MalformedTextFormsAreRefused) {
  const std::string id = "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
  const std::string rcpt = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
  std::string lower_id = id, upper_rcpt = rcpt, bad_sum = rcpt, mixed = id;
  for (char& c : lower_id) c = static_cast<char>(std::tolower(c));
  for (char& c : upper_rcpt) c = static_cast<char>(std::toupper(c));
  // Both j and k belong to the Bech32 alphabet, so the changed text fails on its checksum and not
  // on an invalid character.
  bad_sum.back() = bad_sum.back() == 'j' ? 'k' : 'j';
  // Position 20 is a letter within the key data, so lowering it gives mixed case, which Bech32
  // forbids.
  mixed[20] = static_cast<char>(std::tolower(mixed[20]));
  // The all-lowercase form is consistent Bech32, so its refusal shows that identities must be in
  // upper case. The other entries are mixed case, a recipient in place of an identity, and a bare
  // prefix.
  for (const std::string& s : {lower_id, mixed, rcpt, std::string("AGE-SECRET-KEY-1")}) {
    auto got = X25519Identity::Parse(s);
    ASSERT_FALSE(got.ok()) << s;
    // The message never repeats secret key material.
    EXPECT_EQ(got.error().message().find("GFPYY"), std::string::npos);
    EXPECT_EQ(got.error().message().find("gfpyy"), std::string::npos);
  }
  // Prefix and checksum are valid here, so only the length of 31 bytes instead of 32 can cause the
  // refusal.
  auto short_key = crypto::Bech32EncodeBytes("age", Bytes(31, 1)).value();
  for (const std::string& s : {upper_rcpt, bad_sum, id, short_key, std::string("")}) {
    EXPECT_FALSE(X25519Recipient::Parse(s).ok()) << s;
  }
  // Finding the text at position 0 tests how the message starts. A recipient is public, so its
  // error may quote the input, unlike the identity errors above.
  EXPECT_EQ(X25519Recipient::Parse("age1x").error().message().rfind("malformed recipient \"age1x\": ", 0),
            0u);
}

TEST(AgeKeys, IdentityFileSkipsCommentsAndBlankLines) {
  std::string text =
      "# created: 2024-01-01T00:00:00Z\n"
      "# public key: age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj\n"
      "\n"
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX\n";
  auto ids = ParseIdentityFile(text);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].ToRecipient().String(),
            "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj");
  auto bad = ParseIdentityFile("# only a comment\nnot a key\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("identity file line 2: ", 0), 0u);
  // A file without any key is an error rather than an empty list.
  EXPECT_FALSE(ParseIdentityFile("# nothing\n").ok());
}

}  // namespace
}  // namespace cv::age
