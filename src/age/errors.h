#pragma once
// Error classes of age decryption. They stay distinct so that a malformed file is never reported
// as, say, a wrong key: callers and tests tell them apart with base::Is.

#include "base/error.h"

namespace cv::age {

/// The header (or the payload nonce after it) is malformed, or a recognised stanza is invalid.
extern const base::Error ErrHeader;  // "invalid age header"
/// The header is well formed but no identity unwraps any stanza (wrong key or passphrase).
extern const base::Error ErrNoMatch;  // "no identity matched any of the recipients"
/// A file key was unwrapped but the header MAC does not verify.
extern const base::Error ErrHeaderMac;  // "age header authentication failed"
/// The payload does not decrypt to a valid end: damaged, truncated or followed by extra data.
extern const base::Error ErrPayload;  // "age payload is damaged or truncated"

}  // namespace cv::age
