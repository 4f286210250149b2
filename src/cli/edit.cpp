/*
 * Moves a host onto a login identity that belongs to it alone, so a change of user or key cannot
 * reach other hosts. If the host already uses that identity, the entry is edited where it stands;
 * otherwise a new one is filled from the identity in use. All changes are made to the objects
 * passed in, and the caller must store the host and save.
 */
#include "cli/edit.h"

#include <algorithm>

namespace cv::cli {

std::string ownIdentityID(const std::string& host_id) { return "id_" + host_id; }

base::Status UpdateIdentity(store::Store& st, model::Host& host, const std::string& user,
                            const std::string& key_flag) {
  const std::string key = key_flag == "-" ? "" : key_flag;
  const std::string own = ownIdentityID(host.ID);
  auto& identities = st.Vault().Identities;
  auto find = [&](const std::string& id) {
    return std::find_if(identities.begin(), identities.end(),
                        [&](const model::Identity& i) { return i.ID == id; });
  };

  if (host.Identity == own) {
    if (auto it = find(own); it != identities.end()) {
      if (!user.empty()) it->Username = user;
      // With a user change alone the key stays; a key change, or "-" alone, replaces it.
      if (!key.empty() || user.empty()) it->KeyPath = key;
      return base::Ok();
    }
  }

  model::Identity fresh;
  fresh.ID = own;
  if (!host.Identity.empty()) {
    if (auto it = find(host.Identity); it != identities.end()) {
      fresh.Username = it->Username;
      fresh.KeyPath = it->KeyPath;
      fresh.PasswordRef = it->PasswordRef;
    }
  }
  if (!user.empty()) fresh.Username = user;
  if (!key.empty()) fresh.KeyPath = key;
  // Checked before anything is stored, so this failure leaves both vault and host unchanged.
  if (fresh.Username.empty()) return base::Errorf("a username is required");

  // An entry with this id may exist although the host points elsewhere; overwriting it avoids a
  // duplicate id.
  bool replaced = false;
  for (model::Identity& i : identities) {
    if (i.ID == own) {
      i = fresh;
      replaced = true;
    }
  }
  if (!replaced) identities.push_back(fresh);
  host.Identity = own;
  return base::Ok();
}

}  // namespace cv::cli
