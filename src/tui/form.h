#pragma once
// The host form: eight one-line fields for adding or editing a host. Only the address is
// required; an added host's id is derived from it, an edited host keeps its id. A user typed
// here lives in the host's own identity "id_<host id>".

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "model/vault.h"
#include "tui/kit/textinput.h"

namespace cv::store {
class Store;
}

namespace cv::tui {

class Model;

/// What `build` makes of the fields.
struct Built {
  model::Host host;
  std::optional<model::Identity> identity;  // the host's own identity, when a user was typed
};

class Form {
 public:
  static constexpr int kFields = 8;
  enum Field { kAddress, kLabel, kUser, kPort, kGroup, kTags, kJump, kStartup };

  /// Eight empty inputs with their placeholders and limits; nothing focused.
  Form();

  std::array<kit::TextInput, kFields> inputs;
  int focus = 0;
  std::string err;
  std::string editing;  // id of the host being edited; empty when adding

  /// Empties every field, clears `err` and `editing`, focuses the address.
  void reset();
  /// reset, then fills the fields from `host`, with `user` in the user field.
  void load(const model::Host& host, std::string_view user);
  /// Moves the focus by `step`, wrapping around at both ends.
  void moveFocus(int step);
  /// Field `i` without surrounding white space.
  [[nodiscard]] std::string value(int i) const;
  /// The host (and its own identity) the fields describe; `hosts` are the vault's, for the id.
  [[nodiscard]] base::Result<Built> build(const std::vector<model::Host>& hosts) const;
};

/// The labels drawn before the fields, in field order.
extern const std::array<const char*, Form::kFields> kFormLabels;

/// A host id made from `address` that no host in `hosts` has yet.
[[nodiscard]] std::string uniqueID(std::string_view address,
                                   const std::vector<model::Host>& hosts);

/// Gives `host` its own identity "id_<ID>" with user name `user` (copying the key path and
/// password reference of the identity it named before); an empty user changes nothing.
void updateIdentity(store::Store& store, model::Host& host, std::string_view user);

/// Saves the form into the browser's vault and returns to the list, or leaves the error in
/// the form.
void submitForm(Model& m);

/// The form screen.
[[nodiscard]] std::string viewForm(const Model& m);

/// The key handling of form mode.
[[nodiscard]] kit::Cmd updateForm(Model& m, const kit::KeyMsg& key);

}  // namespace cv::tui
