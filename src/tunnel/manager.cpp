/*
 * Keeps one tunnel per id together with the connection it runs over. Start dials, starts the
 * tunnel and stores both; Stop takes them out, stops the tunnel and closes the connection. The
 * mutex guards just the map, so a slow dial or stop for one id does not hold up the others.
 */
#include "tunnel/manager.h"

#include "base/strings.h"

namespace cv::tunnel {

Manager::~Manager() { StopAll(); }

base::Status Manager::Start(const std::string& id, const Dialer& dial, const Spec& spec) {
  {
    std::lock_guard lock(mu_);
    if (running_.contains(id)) return base::Ok();
  }
  Dialed conn = CV_TRY(dial());
  auto tun = tunnel::Start(conn.transport, spec);
  if (!tun.ok()) {
    // Nothing owns the connection yet, so it is closed here.
    if (conn.closer) (void)conn.closer();
    return std::move(tun).error();
  }
  std::shared_ptr<Tunnel> started = std::move(tun).value();
  {
    std::lock_guard lock(mu_);
    if (!running_.contains(id)) {
      running_.emplace(id, entry{started, std::move(conn)});
      return base::Ok();
    }
  }
  // Another caller started the same id meanwhile: theirs stays, ours goes.
  started->Stop();
  if (conn.closer) (void)conn.closer();
  return base::Ok();
}

base::Status Manager::Stop(const std::string& id) {
  entry e;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return base::Errorf("tunnel {} is not running", base::Quote(id));
    // Taken out under the lock, so of two callers stopping the same id only one gets the entry.
    e = std::move(it->second);
    running_.erase(it);
  }
  e.tun->Stop();
  return e.conn.closer ? e.conn.closer() : base::Ok();
}

void Manager::StopAll() {
  // Running() returns a copy of the ids, so Stop may erase entries during the loop.
  for (const auto& id : Running()) (void)Stop(id);
}

TunnelStatus Manager::Status(const std::string& id) const {
  std::shared_ptr<Tunnel> tun;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return {};
    // The shared pointer keeps the tunnel alive if Stop removes it meanwhile.
    tun = it->second.tun;
  }
  TunnelStatus st;
  st.err = tun->Err();
  // A tunnel that failed stays in the map until stopped, but counts as not running here.
  st.running = !st.err.has_value();
  Counts c = tun->Stats();
  st.active = c.active;
  st.total = c.total;
  st.in = c.in;
  st.out = c.out;
  return st;
}

std::vector<std::string> Manager::Running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, e] : running_) ids.push_back(id);
  return ids;
}

std::optional<base::Error> Manager::ConnectionEnded(const std::string& id) const {
  std::function<std::optional<base::Error>()> ended;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return std::nullopt;
    ended = it->second.conn.ended;
  }
  if (!ended) return std::nullopt;
  return ended();
}

}  // namespace cv::tunnel
