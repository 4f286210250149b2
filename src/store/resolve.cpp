#include "store/store.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace cv::store {
namespace {

constexpr size_t kMaxGroupDepth = 32;

}  // namespace

int64_t endpointPort(const model::Host& host) {
  for (const model::Endpoint& e : host.Endpoint) {
    if (e.Type == model::kProtocolSSH) return e.Port;
  }
  return 0;
}

base::Result<std::vector<model::Group>> Store::groupChain(std::string_view ref) const {
  std::vector<model::Group> chain;
  std::set<std::string, std::less<>> seen;  // references as written: an id and a name differ
  std::string current(ref);
  while (!current.empty()) {
    if (!seen.insert(current).second) {
      return base::Errorf("group {}: cycle in parent chain", base::Quote(current));
    }
    if (chain.size() == kMaxGroupDepth) {
      return base::Errorf("group {}: nesting deeper than {}", base::Quote(current),
                          kMaxGroupDepth);
    }
    auto it = std::find_if(vault_.Groups.begin(), vault_.Groups.end(),
                           [&](const model::Group& g) { return g.ID == current || g.Name == current; });
    if (it == vault_.Groups.end()) {
      return base::Wrap(ErrNotFound, "group {}: {}", base::Quote(current), ErrNotFound);
    }
    chain.push_back(*it);
    current = it->Parent;
  }
  return chain;
}

base::Result<Resolved> Store::Resolve(const model::Host& host) const {
  // Assigned field by field: GCC 12 at -O3 warns (falsely) about a designated initializer here.
  Resolved r;
  r.Host = host;
  r.Jump = host.Jump;
  std::string identity_ref = host.Identity;
  int64_t port = endpointPort(host);
  std::vector<model::Group> chain = CV_TRY(groupChain(host.Group));
  for (const model::Group& g : chain) {
    if (r.Jump.empty()) r.Jump = g.Jump;
    for (const auto& [name, value] : g.Env) r.Env.emplace(name, value);  // nearer group wins
    if (identity_ref.empty()) identity_ref = g.Identity;
  }
  for (const auto& [name, value] : host.Env) r.Env[name] = value;
  r.Port = port != 0 ? port : 22;
  if (!identity_ref.empty()) r.Identity = CV_TRY(Identity(identity_ref));
  return r;
}

}  // namespace cv::store
