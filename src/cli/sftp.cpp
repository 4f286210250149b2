/*
 * Opens the file browser on a host. The command checks its argument and the terminal, then hands
 * over to sftpByID, which resolves the host, dials it, starts SFTP on that connection and blocks
 * in the browser. Callers that enter at sftpByID directly skip the terminal check.
 */
#include "cli/sftp.h"

#include <termios.h>
#include <unistd.h>

#include "cli/connect.h"
#include "fsx/local.h"
#include "fsx/remote.h"
#include "tui/sftp.h"
#include "tui/theme.h"

namespace cv::cli {
namespace {

// Runs `f` when the scope ends, whichever way it ends.
template <typename F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

base::Status runSFTP(Context& ctx, const std::vector<std::string>& args) {
  flags::FlagSet fs = flagSet(ctx, "sftp");
  std::vector<std::string> pos = CV_TRY(parse(fs, args));
  if (pos.size() != 1) return base::Errorf("usage: cv sftp <host>");
  termios mode{};
  if (!ctx.StdoutIsTerminal || ::tcgetattr(STDOUT_FILENO, &mode) != 0) {
    return base::Errorf("cv sftp needs a terminal");
  }
  return sftpByID(ctx, pos[0]);
}

}  // namespace

base::Status sftpByID(Context& ctx, const std::string& reference) {
  HostTarget ht = CV_TRY(targetFor(ctx, reference));
  tui::ApplyVaultTheme(ht.store);
  std::unique_ptr<sshx::Client> client = CV_TRY(sshx::Dial(ht.target));
  // Declared before the SFTP client so that it runs after close_remote, as locals are destroyed in
  // reverse order. It is also already in place if NewRemote fails, so that return closes the
  // connection too.
  Finally close_client{[&] { client->Close(); }};
  auto opened = fsx::NewRemote(ht.resolved.Host.Title(), *client);
  if (!opened.ok()) return base::Wrap(opened.error(), "open sftp: {}", opened.error());
  std::unique_ptr<fsx::Remote> remote = std::move(*opened);
  Finally close_remote{[&] { remote->Close(); }};
  fsx::Local local;
  return tui::RunSFTP(local, *remote);
}

void registerSFTPCommand(Commands& table) {
  registerCommand(table, "sftp", "browse and copy files on a host", runSFTP);
}

}  // namespace cv::cli
