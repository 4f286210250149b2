#pragma once
// Giving a host its own login identity when its user or key changes.

#include <string>

#include "base/result.h"
#include "model/vault.h"
#include "store/store.h"

namespace cv::cli {

/// The id of the identity made for one host: "id_" + host id.
[[nodiscard]] std::string ownIdentityID(const std::string& host_id);

/// Applies a user name and key path change to the host's identity. A host that already owns
/// its identity ("id_" + host id) has it updated in place; any other host gets a new identity
/// of its own, copied from the one it used, and `host.Identity` is pointed at it. An identity
/// that other hosts share is never changed. A key of "-" means no key.
[[nodiscard]] base::Status UpdateIdentity(store::Store& st, model::Host& host,
                                          const std::string& user, const std::string& key);

}  // namespace cv::cli
