#pragma once
// JSON output of the commands: two-space indentation, keys in the order they were added.

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/result.h"
#include "model/vault.h"
#include "store/store.h"

namespace cv::cli {

using Json = nlohmann::ordered_json;

/// Writes `value` indented by two spaces and a newline. Invalid UTF-8 in strings becomes
/// U+FFFD rather than failing the command. Fails when the stream does.
[[nodiscard]] base::Status writeJSON(std::ostream& out, const Json& value);

/// One element of `ls --json`: the host with its resolved settings, or, when `resolved` is an
/// error, the host's own references, port 0 and the error's text. Keys are in the documented
/// order and the optional ones are left out when empty.
[[nodiscard]] Json hostJSON(const model::Host& host, const base::Result<store::Resolved>& resolved);

/// Writes a list of hostJSON records exactly as writeJSON would write the array, record by
/// record as they are added, without building the document: on a vault of thousands of hosts
/// the tree and its serialisation cost more than loading the vault.
class HostListWriter {
 public:
  explicit HostListWriter(std::ostream& out) : out_(out) {}
  void Add(const model::Host& host, const base::Result<store::Resolved>& resolved);
  /// Closes the list; fails when the stream does.
  [[nodiscard]] base::Status Finish();

 private:
  std::ostream& out_;
  std::string buf_;
  bool empty_ = true;
};

}  // namespace cv::cli
