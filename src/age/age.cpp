/*
 * Encrypts and decrypts age files, either whole in memory or from a reader to a writer, by driving
 * one Encryptor or Decryptor per call. Encryption opens it, writes the plaintext and closes it, in
 * that order; decryption pulls chunks until an empty one marks the end. The passphrase forms wrap
 * a single scrypt recipient or identity and reuse the in-memory functions. A failing step returns
 * its error at once through CV_TRY.
 */
#include "age/age.h"

#include <cstring>

namespace cv::age {

base::Result<Bytes> Encrypt(ByteView plaintext, const RecipientList& recipients) {
  Bytes out;
  // Header and nonce are small; reserving the payload's size keeps appends from reallocating.
  out.reserve(plaintext.size() + plaintext.size() / kChunkSize * crypto::kAeadTagSize + 1024);
  BytesWriter w(&out);
  Encryptor enc = CV_TRY(Encryptor::Open(w, recipients));
  CV_TRY(enc.Write(plaintext));
  // Close has to succeed before the buffer is returned, because the final chunk is sealed there.
  CV_TRY(enc.Close());
  return out;
}

base::Result<Bytes> Encrypt(ByteView plaintext, const std::vector<X25519Recipient>& recipients) {
  RecipientList list;
  // The list points into the caller's vector, which stays in place for the whole call.
  for (const X25519Recipient& r : recipients) list.push_back(&r);
  return Encrypt(plaintext, list);
}

base::Result<crypto::SecretBytes> Decrypt(ByteView file, const IdentityList& identities) {
  BytesReader r(file);
  Decryptor dec = CV_TRY(Decryptor::Open(r, identities));
  // The plaintext is never longer than the file, so one allocation holds it.
  crypto::SecretBytes out(file.size());
  size_t len = 0;
  for (;;) {
    ByteView chunk = CV_TRY(dec.NextChunk());
    if (chunk.empty()) break;
    std::memcpy(out.data() + len, chunk.data(), chunk.size());
    len += chunk.size();
  }
  // Drops the unused tail left by the header, nonce and tags. An error in the loop returns
  // earlier, so the caller gets no partial plaintext, unlike with DecryptStream.
  out.Truncate(len);
  return out;
}

base::Result<Bytes> EncryptWithPassphrase(ByteView plaintext, std::string_view passphrase,
                                          int work_factor) {
  ScryptRecipient r = CV_TRY(ScryptRecipient::New(passphrase, work_factor));
  return Encrypt(plaintext, RecipientList{&r});
}

base::Result<crypto::SecretBytes> DecryptWithPassphrase(ByteView file,
                                                        std::string_view passphrase,
                                                        int max_work_factor) {
  ScryptIdentity id = CV_TRY(ScryptIdentity::New(passphrase, max_work_factor));
  return Decrypt(file, IdentityList{&id});
}

base::Status EncryptStream(Reader& in, const RecipientList& recipients, Writer& out) {
  Encryptor enc = CV_TRY(Encryptor::Open(out, recipients));
  Bytes buf(kChunkSize);
  for (;;) {
    size_t n = CV_TRY(in.Read(buf));
    if (n == 0) break;
    // A read may fill only part of the buffer, so just the first n bytes are passed on.
    CV_TRY(enc.Write(ByteView(buf).first(n)));
  }
  return enc.Close();
}

base::Status DecryptStream(Reader& in, const IdentityList& identities, Writer& out) {
  Decryptor dec = CV_TRY(Decryptor::Open(in, identities));
  for (;;) {
    ByteView chunk = CV_TRY(dec.NextChunk());
    if (chunk.empty()) return base::Ok();
    CV_TRY(out.Write(chunk));
  }
}

}  // namespace cv::age
