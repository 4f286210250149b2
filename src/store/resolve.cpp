#include "store/store.h"

#include <algorithm>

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

namespace {

// The chain as pointers into the vault's group list, so that resolving a host copies no group.
// `find` gives the first group whose ID or Name is a reference, or null.
template <typename Find>
base::Result<std::vector<const model::Group*>> chainOf(std::string_view ref, const Find& find) {
  std::vector<const model::Group*> chain;
  // References as written (an id and a name differ); a chain is at most 33 long, so a list
  // searched from the front costs less than a set's allocations on every host.
  std::vector<std::string_view> seen;
  std::string_view current = ref;
  while (!current.empty()) {
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) {
      return base::Errorf("group {}: cycle in parent chain", base::Quote(current));
    }
    seen.push_back(current);
    if (chain.size() == kMaxGroupDepth) {
      return base::Errorf("group {}: nesting deeper than {}", base::Quote(current), kMaxGroupDepth);
    }
    const model::Group* g = find(current);
    if (g == nullptr) {
      return base::Wrap(ErrNotFound, "group {}: {}", base::Quote(current), ErrNotFound);
    }
    chain.push_back(g);
    current = g->Parent;
  }
  return chain;
}

}  // namespace

base::Result<std::vector<model::Group>> Store::groupChain(std::string_view ref) const {
  std::vector<const model::Group*> found =
      CV_TRY(chainOf(ref, [this](std::string_view r) { return findGroup(r); }));
  std::vector<model::Group> chain;
  chain.reserve(found.size());
  for (const model::Group* g : found) chain.push_back(*g);
  return chain;
}

base::Result<Resolved> Store::Resolve(const model::Host& host) const {
  // Assigned field by field: GCC 12 at -O3 warns (falsely) about a designated initializer here.
  Resolved r;
  r.Host = host;
  r.Jump = host.Jump;
  std::string identity_ref = host.Identity;
  int64_t port = endpointPort(host);
  std::vector<const model::Group*> chain =
      CV_TRY(chainOf(host.Group, [this](std::string_view r) { return findGroup(r); }));
  for (const model::Group* g : chain) {
    if (r.Jump.empty()) r.Jump = g->Jump;
    for (const auto& [name, value] : g->Env) r.Env.emplace(name, value);  // nearer group wins
    if (identity_ref.empty()) identity_ref = g->Identity;
  }
  for (const auto& [name, value] : host.Env) r.Env[name] = value;
  r.Port = port != 0 ? port : 22;
  if (!identity_ref.empty()) r.Identity = CV_TRY(Identity(identity_ref));
  return r;
}

}  // namespace cv::store
