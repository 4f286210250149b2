/*
 * Copies files between this machine and a host over SFTP, with one body for both directions. The
 * put and get commands parse their arguments and call transfer, which connects, creates the
 * destination directory, and hands the copying to fsx::Copy. Upload or download only decides which
 * file system is the source and which the destination. Copy reports back through a callback that
 * feeds the live line, the per-file output and the totals of the summary. An error returns early,
 * before the summary, and scope guards close the connection.
 */
#include "cli/put.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "cli/connect.h"
#include "fsx/local.h"
#include "fsx/remote.h"

namespace cv::cli {

using base::Ok;
using base::Result;
using base::Status;

namespace {

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Serves as the "is an existing directory" test: a plain file cannot be listed, so mkdirAll goes
// on to Mkdir and returns its error.
bool listable(fsx::FS& fs, const std::string& dir) { return fs.ReadDir(dir).ok(); }

// Runs `f` when the scope ends, whichever way it ends.
template <typename F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
// Lets `Finally x{lambda}` deduce F; before C++20 an aggregate needs this guide.
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

// The unit is chosen by whole-number division and the value printed from the exact count. 1536
// gives q = 1, so the unit stays K and 1536 / 1024 prints "1.5KB". 1048575 gives q = 1023, still
// K, and rounds up to "1024.0KB".
std::string humanBytes(int64_t count) {
  if (count < 1024) return fmt::format("{}B", count);
  static constexpr char kUnits[] = "KMGT";
  int unit = 0;
  double div = 1024;
  int64_t q = count / 1024;
  // Stopping at index 3 keeps `unit` inside kUnits; larger counts stay in T, as in "2048.0TB".
  while (q >= 1024 && unit < 3) {
    q /= 1024;
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f}{}B", static_cast<double>(count) / div, kUnits[unit]);
}

Status mkdirAll(fsx::FS& fs, const std::string& dir_typed) {
  const std::string dir = slashes(dir_typed);
  if (dir.empty() || dir == "/" || dir == ".") return Ok();
  if (listable(fs, dir)) return Ok();
  size_t b = dir.find_first_not_of('/');
  size_t e = dir.find_last_not_of('/');
  // An absolute path starts from "/" and a relative one from nothing. For "/a\b/c/" the outer
  // slashes are trimmed, leaving "a/b/c", and the loop tries "/a", "/a/b" and "/a/b/c".
  std::string cur = dir.front() == '/' ? "/" : "";
  std::string_view rest = std::string_view(dir).substr(b, e - b + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string el(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    cur = fsx::SlashJoin({cur, el});
    if (listable(fs, cur)) continue;
    // A failed Mkdir is forgiven if the directory can be listed now, for example because something
    // else created it in between.
    if (auto made = fs.Mkdir(cur); !made.ok() && !listable(fs, cur)) return made.error();
  }
  return Ok();
}

void ProgressLine::Update(const std::string& name, int64_t done, int64_t size) {
  if (size <= kMinSize) return;
  const auto now = clock_();
  if (name != name_ || !shown_) {
    // The clock restarts for a new name, or when the same file begins again at zero. Otherwise the
    // rate would include time spent on an earlier file.
    if (name != name_ || done <= 0) start_ = now;
    name_ = name;
  }
  // Checked before the throttle below, so the final report erases the line even within 100 ms of
  // the last drawing.
  if (done >= size) {
    if (shown_) out_ << "\r\x1b[K" << std::flush;
    shown_ = false;
    name_.clear();
    return;
  }
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double secs = std::chrono::duration<double>(now - start_).count();
  std::string rate = "-", left = "-";
  // Without elapsed time and bytes there is no rate, and dividing by it would be meaningless, so
  // both fields stay "-". With 3 MiB of 4 done after 1 s, the rate is 3.0MB/s and the rest takes
  // about 0.33 s.
  if (secs > 0 && done > 0) {
    const double per_sec = static_cast<double>(done) / secs;
    rate = humanBytes(static_cast<int64_t>(per_sec)) + "/s";
    left = roundDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(static_cast<double>(size - done) / per_sec)));
  }
  out_ << "\r\x1b[K"
       << fmt::format("{}  {} / {}  {}  {} left", name, humanBytes(done), humanBytes(size), rate,
                      left)
       << std::flush;
  shown_ = true;
}

Status transfer(Context& ctx, const std::string& reference, const std::string& source,
                const std::string& dir, bool upload, bool quiet) {
  HostTarget ht = CV_TRY(targetFor(ctx, reference));
  std::unique_ptr<sshx::Client> client = CV_TRY(sshx::Dial(ht.target));
  Finally close_client{[&] { client->Close(); }};
  auto opened = fsx::NewRemote(ht.resolved.Host.Title(), *client);
  if (!opened.ok()) return base::Wrap(opened.error(), "open sftp: {}", opened.error());
  std::unique_ptr<fsx::Remote> remote = std::move(*opened);
  // Declared after close_client, so it runs first: SFTP is closed while the connection under it is
  // still open.
  Finally close_remote{[&] { remote->Close(); }};

  fsx::Local local;
  fsx::FS& src = upload ? static_cast<fsx::FS&>(local) : *remote;
  fsx::FS& dst = upload ? static_cast<fsx::FS&>(*remote) : local;
  if (auto made = mkdirAll(dst, dir); !made.ok()) {
    return base::Wrap(made.error(), "create {}: {}", dir, made.error());
  }
  // The copy goes where mkdirAll made the directory: a backslash typed in the destination is a
  // separator there too, not part of a name.
  const std::string into = slashes(dir);

  int64_t files = 0, bytes = 0;
  std::optional<ProgressLine> line;
  // isatty looks only at the descriptor, so the stream must also be std::cerr itself; a context
  // with another stream gets no live line.
  if (!quiet && ctx.Stderr == &std::cerr && ::isatty(STDERR_FILENO) == 1) line.emplace(std::cerr);
  fsx::Progress progress = [&](const std::string& name, int64_t done, int64_t size) {
    // Comes before the per-file output, so that a finished file's live line is erased before its
    // "size  name" line is printed.
    if (line) line->Update(name, done, size);
    if (done != size) return;
    ++files;
    bytes += size;
    if (!quiet) *ctx.Stdout << fmt::format("  {}  {}\n", humanBytes(size), name) << std::flush;
  };

  std::string shown;
  // Decides between copying the directory itself and its entries: "site/" lists "site" and copies
  // each entry straight into `into`, while "site" arrives as `into`/site.
  const bool contents = !source.empty() && (source.back() == '/' || source.back() == '\\');
  if (contents) {
    std::string trimmed = source;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    std::vector<fsx::Entry> entries = CV_TRY(src.ReadDir(trimmed));
    const std::string base = slashes(trimmed);
    for (const fsx::Entry& e : entries) {
      CV_TRY(fsx::Copy(src, fsx::SlashJoin({base, e.Name}), dst, into, progress));
    }
    shown = fsx::SlashBase(base) + "/*";
  } else {
    CV_TRY(fsx::Copy(src, source, dst, into, progress));
    std::string s = slashes(source);
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    shown = fsx::SlashBase(s);
  }
  *ctx.Stdout << fmt::format("{} {} \u2192 {} ({} file{}, {})\n", upload ? "Sent" : "Fetched",
                             shown, dir, files, files == 1 ? "" : "s", humanBytes(bytes));
  return Ok();
}

namespace {

Status runTransfer(Context& ctx, const std::vector<std::string>& args, bool upload) {
  const char* name = upload ? "put" : "get";
  auto fs = flagSet(ctx, name);
  bool* quiet = fs.Bool("quiet", false, "do not print each file");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() < 3) {
    return base::Error(upload ? "usage: cv put <host> <local path> <remote dir>"
                              : "usage: cv get <host> <remote path> <local dir>");
  }
  return transfer(ctx, pos[0], pos[1], pos[2], upload, *quiet);
}

}  // namespace

void registerTransferCommands(Commands& table) {
  registerCommand(table, "put", "copy a file or directory to a host",
                  [](Context& ctx, const std::vector<std::string>& args) {
                    return runTransfer(ctx, args, true);
                  });
  registerCommand(table, "get", "copy a file or directory from a host",
                  [](Context& ctx, const std::vector<std::string>& args) {
                    return runTransfer(ctx, args, false);
                  });
}

}  // namespace cv::cli
