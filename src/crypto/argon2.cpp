/*
 * Derives key bytes from a password and salt by filling the reference library's context and making
 * a single call on it. The result is written straight into a `SecretBytes`, and library failures
 * are returned as error text.
 */
#include "crypto/argon2.h"

#include <argon2.h>

namespace cv::crypto {

base::Result<SecretBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                   size_t out_len) {
  SecretBytes out(out_len);
  // argon2_ctx takes non-const pointers but only reads the inputs (the clear flags stay off).
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out_len);
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = const_cast<uint8_t*>(params.secret.data());
  ctx.secretlen = static_cast<uint32_t>(params.secret.size());
  ctx.ad = const_cast<uint8_t*>(params.associated_data.data());
  ctx.adlen = static_cast<uint32_t>(params.associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // Lanes change the derived bytes, while the thread count affects only speed.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The casts above keep just the low 32 bits: a length of 2^32 + 8 would become 8. Rejecting it
  // before the call prevents deriving from a truncated input.
  if (out_len > UINT32_MAX || password.size() > UINT32_MAX || salt.size() > UINT32_MAX) {
    return base::Errorf("argon2id: input too long");
  }
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return base::Errorf("argon2id: {}", argon2_error_message(rc));
  return out;
}

}  // namespace cv::crypto
