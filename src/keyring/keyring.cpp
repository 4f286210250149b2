/*
 * Defines the errors that tell a missing keyring from a missing passphrase.
 */
#include "keyring/keyring.h"

namespace cv::keyring {

const base::Error ErrNoKeyring("no system keyring available");
const base::Error ErrNotInKeyring("not in keyring");

}  // namespace cv::keyring
