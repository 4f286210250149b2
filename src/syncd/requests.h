#pragma once
// The request bodies cv-syncd accepts, read strictly: a JSON object with exactly the known keys
// (no key twice, none unknown, every required one present), each of the right type and size.
// Anything else is refused before the request reaches storage. Every failure wraps
// ErrBadRequest.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "sync/blob/blob.h"
#include "sync/blob/device.h"

namespace cv::syncd {

extern const base::Error ErrBadRequest;  // "bad request"

inline constexpr size_t kMaxEmailBytes = 254;
inline constexpr size_t kMaxDeviceNameBytes = 256;
inline constexpr size_t kMaxTokenBytes = 128;
/// Small bodies: everything but a push and a rotation.
inline constexpr size_t kMaxSmallBody = 64 * 1024;
/// A push or rotation: the largest blob in base64 plus room for the rest.
inline constexpr size_t kMaxLargeBody = (sync::blob::kMaxBlobBytes + 2) / 3 * 4 + 64 * 1024;

struct SignupBody {
  std::string email;
  crypto::Bytes auth_key;
  std::string kdf_params;  ///< compact JSON
  std::string wrapped_by_kek;
  std::string wrapped_by_recovery;
  crypto::Bytes verify_key;
  std::string recipient;
};

struct LoginBody {
  std::string email;
  crypto::Bytes auth_key;
};

struct RefreshBody {
  std::string refresh_token;
  crypto::Bytes sig;
  base::Time ts;
};

struct PushBody {
  sync::blob::Header header;
  std::string header_json;  ///< compact JSON of the header object
  crypto::Bytes blob;
};

struct EnrolBody {
  sync::blob::Enrolment enrolment;
  std::string json;  ///< compact JSON of the enrolment object
};

struct RotateBody {
  std::string wrapped_by_kek;
  std::string wrapped_by_recovery;
  crypto::Bytes verify_key;
  std::string recipient;
  EnrolBody enrolment;
  PushBody push;
};

[[nodiscard]] base::Result<SignupBody> ParseSignup(std::string_view body);
/// {"email"} of login/params.
[[nodiscard]] base::Result<std::string> ParseEmail(std::string_view body);
[[nodiscard]] base::Result<LoginBody> ParseLogin(std::string_view body);
[[nodiscard]] base::Result<RefreshBody> ParseRefresh(std::string_view body);
[[nodiscard]] base::Result<PushBody> ParsePush(std::string_view body);
[[nodiscard]] base::Result<EnrolBody> ParseEnrol(std::string_view body);
[[nodiscard]] base::Result<RotateBody> ParseRotate(std::string_view body);

/// An entity tag holding a version: "\"N\"" in decimal (a bare N is taken too).
[[nodiscard]] base::Result<uint64_t> ParseVersionTag(std::string_view tag);
/// A decimal version number of a path, 1 to 20 digits.
[[nodiscard]] base::Result<uint64_t> ParseDecimal(std::string_view text);

}  // namespace cv::syncd
