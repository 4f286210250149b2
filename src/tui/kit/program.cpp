/*
 * Runs a model on one thread: key bytes, resizes, timers and worker results all become messages in
 * one queue, which is emptied through the model's Update before the screen is drawn and poll
 * sleeps again. Commands returned by Update feed the same queue, directly or through an inbox that
 * worker threads write to and whose pipe wakes the poll. RunProgram sets up the decoder, inbox,
 * terminal session, colours and resize notifier in that order, then runs the loop and restores the
 * terminal. Perform carries out the same commands without a loop.
 */
#include "tui/kit/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "tui/kit/frame.h"
#include "tui/kit/terminal.h"

namespace cv::tui::kit {

// The immutable content of a command, shared by all copies of a Cmd, so copying even a large batch
// copies one pointer. A null pointer is the command that does nothing, which is why no alternative
// stands for it.
struct Cmd::Rep {
  struct Async {
    std::function<Msg()> fn;
  };
  struct Tick {
    std::chrono::milliseconds delay;
    std::function<Msg()> fn;
  };
  struct Send {
    Msg msg;
  };
  struct Batch {
    std::vector<Cmd> cmds;
  };
  struct Quit {};
  std::variant<Async, Tick, Send, Batch, Quit> v;
};

Cmd Cmd::Async(std::function<Msg()> fn) {
  return Cmd(std::make_shared<const Rep>(Rep{Rep::Async{std::move(fn)}}));
}
Cmd Cmd::Tick(std::chrono::milliseconds delay, std::function<Msg()> fn) {
  return Cmd(std::make_shared<const Rep>(Rep{Rep::Tick{delay, std::move(fn)}}));
}
Cmd Cmd::Send(Msg msg) { return Cmd(std::make_shared<const Rep>(Rep{Rep::Send{std::move(msg)}})); }

Cmd Batch(std::vector<Cmd> cmds) {
  // With the empty commands gone, a batch of nothing collapses to the empty command and a batch of
  // one to its only member, so a Batch node made here holds at least two commands that do
  // something.
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return cmds[0];
  return Cmd(std::make_shared<const Cmd::Rep>(Cmd::Rep{Cmd::Rep::Batch{std::move(cmds)}}));
}

Cmd Quit() { return Cmd(std::make_shared<const Cmd::Rep>(Cmd::Rep{Cmd::Rep::Quit{}})); }

// Looks through nested batches. A QuitMsg that an async function, a timer or Send would deliver is
// not found, because only the command itself is examined.
bool IsQuit(const Cmd& cmd) {
  if (!cmd) return false;
  if (std::holds_alternative<Cmd::Rep::Quit>(cmd.rep()->v)) return true;
  if (const auto* b = std::get_if<Cmd::Rep::Batch>(&cmd.rep()->v)) {
    return std::any_of(b->cmds.begin(), b->cmds.end(), [](const Cmd& c) { return IsQuit(c); });
  }
  return false;
}

std::vector<Msg> Perform(const Cmd& cmd) {
  std::vector<Msg> out;
  if (!cmd) return out;
  const auto& v = cmd.rep()->v;
  if (const auto* a = std::get_if<Cmd::Rep::Async>(&v)) {
    out.push_back(a->fn());
  } else if (const auto* t = std::get_if<Cmd::Rep::Tick>(&v)) {
    out.push_back(t->fn());
  } else if (const auto* s = std::get_if<Cmd::Rep::Send>(&v)) {
    out.push_back(s->msg);
  } else if (const auto* b = std::get_if<Cmd::Rep::Batch>(&v)) {
    // One slot per command, created before any thread starts. Each thread writes only its own
    // slot, so no lock is needed and the results keep the order of the batch whichever finishes
    // first.
    std::vector<std::vector<Msg>> parts(b->cmds.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < b->cmds.size(); ++i) {
      threads.emplace_back([&parts, &b, i] { parts[i] = Perform(b->cmds[i]); });
    }
    for (auto& th : threads) th.join();
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Messages from worker threads. Shared with the workers, which may outlive the loop; the pipe
// wakes the loop's poll.
class Inbox {
 public:
  static base::Result<std::shared_ptr<Inbox>> New() {
    int fds[2];
    // Both ends are non-blocking: TakeAll can read until the pipe is empty without hanging, and a
    // worker never stalls on a full pipe.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoError("pipe2", errno);
    return std::shared_ptr<Inbox>(new Inbox(fds[0], fds[1]));
  }
  ~Inbox() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void Push(Msg m) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(m));
    }
    // Written after the message is queued, so a loop woken by this byte finds the message.
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &b, 1);  // a full pipe already wakes
  }
  std::deque<Msg> TakeAll() {
    char buf[64];
    // The pipe is emptied before the queue is taken. A push landing in between leaves its byte
    // behind and costs at most one needless wake-up; in the reverse order its byte could be
    // swallowed while its message stayed in the queue unnoticed.
    while (::read(read_fd_, buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mu_);
    return std::exchange(q_, {});
  }
  [[nodiscard]] int fd() const { return read_fd_; }

 private:
  Inbox(int r, int w) : read_fd_(r), write_fd_(w) {}
  const int read_fd_, write_fd_;
  std::mutex mu_;  // guards q_
  std::deque<Msg> q_;
};

struct Timer {
  Clock::time_point due;
  std::function<Msg()> fn;
};

// All methods run on the thread that called RunProgram. Workers get only their function and the
// inbox, so the other members need no lock.
class Loop {
 public:
  Loop(Model& model, const ProgramOptions& opts, KeyDecoder keys, std::shared_ptr<Inbox> inbox,
       const ResizeNotifier& resize)
      : model_(model), opts_(opts), keys_(std::move(keys)), inbox_(std::move(inbox)),
        resize_(resize) {}

  base::Status Run(std::string_view early_input) {
    // The size is queued ahead of the early input, the bytes handed back by the background query,
    // so a model learns its size before it sees the first key.
    exec(model_.Init());
    deliverSize();
    keys_.Push(early_input);
    drainKeys(false);
    while (!quit_) {
      drainReady();
      if (quit_) break;
      draw();
      CV_TRY(waitAndRead());
    }
    return base::Ok();
  }

 private:
  void exec(const Cmd& cmd) {
    if (!cmd) return;
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          // The worker takes its own copies of the function and the inbox pointer, so neither goes
          // away if the loop ends first.
          if constexpr (std::is_same_v<T, Cmd::Rep::Async>) {
            // Detached: a command blocked on the network must not hold up quitting.
            std::thread([fn = c.fn, inbox = inbox_] { inbox->Push(fn()); }).detach();
          } else if constexpr (std::is_same_v<T, Cmd::Rep::Tick>) {
            timers_.push_back(Timer{Clock::now() + c.delay, c.fn});
          } else if constexpr (std::is_same_v<T, Cmd::Rep::Send>) {
            ready_.push_back(c.msg);
          } else if constexpr (std::is_same_v<T, Cmd::Rep::Batch>) {
            for (const auto& sub : c.cmds) exec(sub);
          } else {
            quit_ = true;
          }
        },
        cmd.rep()->v);
  }

  void deliver(const Msg& m) {
    if (quit_) return;
    if (m.type() == typeid(QuitMsg)) {
      quit_ = true;
      return;
    }
    if (m.type() == typeid(Cmd)) {  // a command may answer with further commands
      exec(std::any_cast<const Cmd&>(m));
      return;
    }
    exec(model_.Update(m));
  }

  // Messages queued by the updates made here are handled in the same pass, so one draw covers them
  // all. A quit leaves the rest of the queue undelivered.
  void drainReady() {
    while (!ready_.empty() && !quit_) {
      Msg m = std::move(ready_.front());
      ready_.pop_front();
      deliver(m);
    }
  }

  void deliverSize() {
    auto size = GetWindowSize(opts_.out_fd);
    // The input descriptor is asked when the output one has no size. If neither has one, no size
    // message is queued and the previous size stays.
    if (!size.ok()) size = GetWindowSize(opts_.in_fd);
    if (!size.ok()) return;
    size_ = *size;
    frame_.Invalidate();
    ready_.push_back(WindowSizeMsg{size_.width, size_.height});
  }

  void drainKeys(bool force) {
    while (auto k = force ? keys_.Flush() : keys_.Next()) ready_.push_back(*k);
  }

  void draw() {
    std::string out = frame_.Render(model_.View(), size_);
    std::string_view rest = out;
    while (!rest.empty()) {
      // A terminal may accept only part of the frame, so the remainder is sent by further calls.
      ssize_t n = ::write(opts_.out_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Time until the pending key's wait ends or the earliest timer is due, whichever comes first; -1
  // lets poll sleep without limit when there is neither.
  int pollTimeout() const {
    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    if (keys_.Pending()) wake = now + keys_.PendingWait();
    for (const auto& t : timers_) {
      if (!wake || t.due < *wake) wake = t.due;
    }
    if (!wake) return -1;
    // Rounded up so that poll does not wake just short of a timer and spin: 20.3 ms left becomes
    // 21. An overdue timer gives 0. A timer more than a minute away is reached in several polls,
    // and the cap keeps the value within an int.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::clamp<long>(ms, 0, 60'000));
  }

  base::Status waitAndRead() {
    pollfd fds[3] = {{opts_.in_fd, POLLIN, 0}, {resize_.fd(), POLLIN, 0}, {inbox_->fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, pollTimeout());
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    // A hang-up or error also leads to the read, which then reports it; ignoring it would make
    // poll return at once again and again.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t got = ::read(opts_.in_fd, buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        return got == 0 ? base::Errorf("read terminal: end of input")
                        : base::ErrnoError("read terminal", errno);
      }
      if (got > 0) keys_.Push(std::string_view(buf, static_cast<size_t>(got)));
      drainKeys(false);
    } else if (keys_.Pending()) {
      drainKeys(true);  // nothing more came: a lone ESC is the Escape key
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      resize_.Drain();
      deliverSize();
    }
    if (n > 0 && (fds[2].revents & POLLIN)) {
      for (auto& m : inbox_->TakeAll()) ready_.push_back(std::move(m));
    }
    // Called after every wake-up, since poll may have returned for another reason while a timer
    // came due.
    fireTimers();
    return base::Ok();
  }

  void fireTimers() {
    auto now = Clock::now();
    std::vector<Timer> due;
    std::erase_if(timers_, [&](Timer& t) {
      if (t.due > now) return false;
      due.push_back(std::move(t));
      return true;
    });
    // The list is in starting order, so due timers are sorted by time: a 50 ms timer started just
    // before a 10 ms one is still delivered second when both are due. Equal times keep their
    // starting order.
    std::stable_sort(due.begin(), due.end(),
                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
    for (auto& t : due) ready_.push_back(t.fn());
  }

  Model& model_;
  const ProgramOptions& opts_;
  KeyDecoder keys_;
  std::shared_ptr<Inbox> inbox_;
  const ResizeNotifier& resize_;
  FrameWriter frame_;
  WindowSize size_;
  std::deque<Msg> ready_;
  std::vector<Timer> timers_;
  bool quit_ = false;
};

}  // namespace

base::Status RunProgram(Model& model, const ProgramOptions& options) {
  // Tested first, so a refusal leaves the terminal untouched.
  if (isatty(options.in_fd) != 1) return base::Errorf("terminal input is not a terminal");
  // TERM may be unset, and a string_view cannot be built from a null pointer, so that case is
  // passed on as an empty string.
  const char* term = std::getenv("TERM");
  auto keys = CV_TRY(KeyDecoder::New(term == nullptr ? "" : term));
  auto inbox = CV_TRY(Inbox::New());
  auto session = CV_TRY(TerminalSession::Start(options.in_fd, options.out_fd, options.alt_screen));
  std::string early;
  if (options.profile) {
    SetColorProfile(*options.profile);
  } else {
    ColorProfile p = ProfileFromEnv(options.out_fd);
    SetColorProfile(p);
    if (p != ColorProfile::kPlain) {
      // Asked only after the session has started, because outside raw mode the terminal's reply
      // would be echoed and held back until Enter.
      SetDarkBackground(QueryDarkBackground(options.in_fd, options.out_fd,
                                            options.background_timeout, &early));
    }
  }
  auto resize = CV_TRY(ResizeNotifier::Install());
  Loop loop(model, options, std::move(keys), std::move(inbox), resize);
  base::Status st = loop.Run(early);
  // Reached after a quit and after a loop error alike, so the caller gets the status with the
  // terminal already restored.
  session.Restore();
  return st;
}

}  // namespace cv::tui::kit
