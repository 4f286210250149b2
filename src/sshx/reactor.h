#pragma once
// The I/O threads that SSH connections share (internal to sshx).
//
// A thread per connection makes a program that holds many connections (the parallel runner)
// hold twice as many threads as it has workers. Instead a small process-wide set of reactors
// serves every connection: each new Loop goes to the least loaded one and stays there for its
// whole life, so a libssh session and its channels are still used by one thread only.
//
// A reactor waits on one epoll set holding its loops' descriptors (each loop's session socket
// and the pump ends of its channels, plus one wake-up fd) and gives a turn only to the loops
// that have something to do, naming the channels that are ready: an idle channel costs nothing
// per wake-up, however many there are. Registrations persist and change only when what a
// descriptor waits for changes. Each loop keeps an ssh_event of its own holding just its
// session: libssh's nested polls (a non-blocking write that handles pending packets) then stay
// inside that one connection.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace cv::sshx::internal {

class Loop;

class Reactor {
 public:
  /// The least loaded reactor of the process-wide set (started on first use); an error when
  /// they cannot be started (no descriptors or threads left).
  [[nodiscard]] static base::Result<Reactor*> Pick();
  /// True on any reactor thread: blocking there for another loop could wait on itself.
  static bool OnReactorThread();

  /// Starts serving `loop` (its session set up for non-blocking use).
  void Add(std::shared_ptr<Loop> loop);
  /// Makes the thread look at its loops again (a command was posted, a stop requested).
  void Wake();
  [[nodiscard]] size_t load() const { return load_.load(); }
  /// The epoll set the loops register their descriptors in (reactor thread only).
  [[nodiscard]] int epollFd() const { return epoll_fd_; }

 private:
  Reactor() = default;
  [[nodiscard]] base::Status start();
  void run();

  std::thread thread_;
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  std::atomic<size_t> load_{0};  // loops added and not yet ended
  std::mutex mu_;                // guards adding_
  std::vector<std::shared_ptr<Loop>> adding_;
  // Reactor thread only.
  std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace cv::sshx::internal
