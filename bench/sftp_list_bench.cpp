// What the file browser does to show a remote directory, without a terminal: connect to the host
// of the vault, start SFTP, read and sort the directory into a pane, and draw the frame. Prints
// the number of entries shown, so the script can check it against OpenSSH's listing.
//
//   bench_sftp_list <host> <remote dir>

#include <cstdio>

#include "cli/cli.h"
#include "cli/connect.h"
#include "fsx/local.h"
#include "fsx/remote.h"
#include "tui/kit/color.h"
#include "tui/kit/frame.h"
#include "tui/sftp.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_sftp_list <host> <remote dir>\n");
    return 2;
  }
  namespace kit = cv::tui::kit;
  cv::cli::Context ctx = cv::cli::Default();
  auto ht = cv::cli::targetFor(ctx, argv[1]);
  if (!ht.ok()) return std::fprintf(stderr, "%s\n", ht.error().message().c_str()), 1;
  auto client = cv::sshx::Dial(ht->target);
  if (!client.ok()) return std::fprintf(stderr, "%s\n", client.error().message().c_str()), 1;
  auto remote = cv::fsx::NewRemote("bench", **client);
  if (!remote.ok()) return std::fprintf(stderr, "%s\n", remote.error().message().c_str()), 1;
  cv::fsx::Local local;
  auto sftp = cv::tui::NewSFTP(local, **remote);
  if (!sftp.ok()) return std::fprintf(stderr, "%s\n", sftp.error().message().c_str()), 1;
  cv::tui::pane& p = *sftp->panes[1];
  p.path = argv[2];
  p.cursor = 0;
  p.load();
  if (!p.err.empty()) return std::fprintf(stderr, "%s\n", p.err.c_str()), 1;
  (void)sftp->Update(kit::Msg(kit::WindowSizeMsg{200, 50}));
  kit::SetColorProfile(kit::ColorProfile::kAnsi256);
  kit::FrameWriter writer;
  std::string frame = writer.Render(sftp->View(), kit::WindowSize{200, 50});
  std::printf("%zu entries, frame %zu bytes\n", p.shown.size(), frame.size());
  (*remote)->Close();
  (*client)->Close();
  return 0;
}
