#pragma once
// Runs one command on many hosts at once: at most `Parallel` executions at the same time, a
// deadline for each host, and the results handed back one by one as the hosts finish. The runner
// knows nothing of SSH; the caller supplies the function that executes a command on one host.
//
//   runner::Queue q = runner::Run(ctx, exec, {"web", "db"}, "uptime", {});
//   for (const runner::Result& r : runner::Collect(q, {"web", "db"})) ...
//
// A fixed set of min(Parallel, hosts) worker threads takes the hosts in list order. A worker
// hands its result over directly to the consumer (the queue holds nothing) and starts on the
// next host only once the result has been taken, so a consumer that stops reading stops new
// executions from starting. Cancelling the context passed to Run stops the hosts not yet started
// and drops every result not yet taken.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/strings.h"

namespace cv::runner {

/// Executes `command` on the host `host_id`: everything the command wrote goes to *output (also
/// when it fails); the error is the execution's, none on success. Must honour `ctx` (cancelled
/// at the host's deadline or when the run is cancelled). Called from up to Options::Parallel
/// threads at once.
using Exec = std::function<base::Status(const base::Context& ctx, const std::string& host_id,
                                        const std::string& command, std::string* output)>;

struct Options {
  /// Deadline for one host's execution; 0 means 60 seconds.
  base::Duration Timeout{0};
  /// How many executions may run at the same time; 0 or less means 8.
  int Parallel = 0;
};

/// One host's outcome.
struct Result {
  std::string HostID;  // exactly as passed to Run
  std::string Output;  // what the execution returned, also on failure
  base::Status Err;    // the execution's error; ok on success
  base::Duration Duration{0};  // from the start of the execution to its return
};

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);
inline constexpr int kDefaultParallel = 8;

namespace internal {
struct RunState;
}

/// The results of one Run, in the order the hosts finish. Owns the run: destroying the queue
/// before it is closed cancels the run (hosts not started are skipped, executions in progress
/// see their context cancelled) and waits for the workers to end. Move-only; one consumer at a
/// time.
class Queue {
 public:
  Queue(Queue&&) noexcept;
  Queue& operator=(Queue&&) noexcept;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue();

  /// Blocks until a host's result is handed over; nullopt once every host has been dealt with
  /// (the queue is closed), and from then on.
  std::optional<Result> Recv();
  /// As Recv, but waits no later than `until`; *timed_out tells a timeout from the close.
  std::optional<Result> RecvUntil(std::chrono::steady_clock::time_point until, bool* timed_out);

 private:
  friend Queue Run(const base::Context&, Exec, std::vector<std::string>, std::string, Options);
  explicit Queue(std::shared_ptr<internal::RunState> s);
  void shutdown();

  std::shared_ptr<internal::RunState> s_;
  std::vector<std::thread> workers_;
};

/// Starts executing `command` on every host of `host_ids` (repeats run repeatedly) and returns
/// at once. Each execution gets a child of `ctx` with a deadline `Timeout` from its start; its
/// deadline error is the context's ("context deadline exceeded").
[[nodiscard]] Queue Run(const base::Context& ctx, Exec exec, std::vector<std::string> host_ids,
                        std::string command, Options options);

/// Drains the queue and orders its results: first, for each id of `host_ids` in order, the last
/// result received for that id (an id listed twice yields it twice); then the results whose ids
/// are not in `host_ids`, in ascending byte order of id.
[[nodiscard]] std::vector<Result> Collect(Queue& queue, const std::vector<std::string>& host_ids);

}  // namespace cv::runner
