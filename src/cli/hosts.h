#pragma once
// `cv ls`, `add`, `rm` and `edit`, and the password helpers other commands share.

#include <string>

#include "base/result.h"
#include "cli/cli.h"
#include "store/store.h"

namespace cv::cli {

/// Registers ls, add, rm and edit.
void registerHostCommands(Commands& table);

/// The secret store reference of an identity's password: "pw_" + identity id.
[[nodiscard]] std::string passwordRef(const std::string& identity_id);

/// Asks for the password of user@address and stores it encrypted under the identity's
/// reference, which the identity then carries. Saves the secret store; the caller saves the
/// vault.
[[nodiscard]] base::Status storePassword(Context& ctx, store::Store& st,
                                         const std::string& identity_id, const std::string& user,
                                         const std::string& address);

/// Sets the identity's PasswordRef (empty clears it). An unknown identity is
/// `identity "x": not found`.
[[nodiscard]] base::Status setPasswordRef(store::Store& st, const std::string& identity_id,
                                          const std::string& ref);

}  // namespace cv::cli
