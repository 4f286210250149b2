#pragma once
// Every fixed text that separates the sync formats from each other and from anything else the
// program signs or derives. Each names its purpose and format version. Every device of an
// account, and the server where it checks a value, must use exactly these bytes: changing one
// breaks sync between devices, so they live here and nowhere else, with their lengths pinned.

#include <string_view>

namespace cv::sync::keys {

/// Tag of a Secret Key's text form: a capital letter and a digit.
inline constexpr std::string_view kSecretKeyTag = "K1";
/// Tag of a Recovery Code's text form.
inline constexpr std::string_view kRecoveryCodeTag = "R1";

/// HKDF info mixing the Secret Key into the password-derived key.
inline constexpr std::string_view kTwoSecretLabel = "corvane-2skd-v1";
/// HKDF info of the auth key the server checks at login.
inline constexpr std::string_view kAuthLabel = "corvane-auth-v1";
/// HKDF info of the key derived from the Recovery Code.
inline constexpr std::string_view kRecoveryLabel = "corvane-recovery-v1";
/// Associated data of both wrapped copies of the account identity.
inline constexpr std::string_view kWrapLabel = "corvane-identity-v1";

/// First bytes of a version header's signed message.
inline constexpr std::string_view kHeaderTag = "corvane-header-v1\n";
/// First bytes of a device enrolment's signed message.
inline constexpr std::string_view kEnrolmentTag = "corvane-enrol-v1\n";
/// First bytes of a session refresh's signed message.
inline constexpr std::string_view kRefreshTag = "corvane-refresh-v1\n";

static_assert(kSecretKeyTag.size() == 2 && kRecoveryCodeTag.size() == 2);
static_assert(kSecretKeyTag != kRecoveryCodeTag);
static_assert(kTwoSecretLabel.size() == 15);
static_assert(kAuthLabel.size() == 15);
static_assert(kRecoveryLabel.size() == 19);
static_assert(kWrapLabel.size() == 19);
static_assert(kHeaderTag.size() == 18 && kHeaderTag.back() == '\n');
static_assert(kEnrolmentTag.size() == 17 && kEnrolmentTag.back() == '\n');
static_assert(kRefreshTag.size() == 19 && kRefreshTag.back() == '\n');

}  // namespace cv::sync::keys
