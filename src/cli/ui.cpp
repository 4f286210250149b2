#include "cli/ui.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "cli/access.h"
#include "cli/connect.h"
#include "cli/sftp.h"
#include "cli/tunnel.h"
#include "sshx/dial.h"
#include "store/store.h"
#include "tui/model.h"
#include "tui/tunnels.h"
#include "tunnel/manager.h"

namespace cv::cli {
namespace {

using base::Status;

// The browser's Exec on top of the command's: same call, the outcome reshaped. The full screen
// owns the terminal while commands run, so a question that would read an answer from it (an
// unknown host key, a key's or a password's passphrase) is refused instead of fighting the screen
// for the keyboard. The vault is unlocked by then and its key kept in the context.
tui::Exec browserExec(Context& ctx) {
  auto quiet = std::make_shared<Context>(ctx);
  const auto refuse = [](const std::string& what) {
    return base::Errorf("{} cannot be asked from the full-screen interface; run cv connect once",
                        what);
  };
  quiet->HostKey = [refuse](const sshx::HostKeyPrompt& p) -> base::Result<bool> {
    return refuse("the host key of " + p.host);
  };
  quiet->KeyPassphrase = [refuse](const std::string& path) -> base::Result<std::string> {
    return refuse("the passphrase of " + path);
  };
  quiet->AskPassword = [refuse](const std::string&) -> base::Result<std::string> {
    return refuse("a password");
  };
  quiet->Passphrase = [refuse](bool) -> base::Result<std::string> {
    return refuse("the master passphrase");
  };
  Exec run = sshExec(*quiet);  // holds *quiet by reference: the lambda below keeps it alive
  return [quiet, run](const base::Context& c, const std::string& host, const std::string& command) {
    Outcome o = run(c, host, command);
    tui::ExecResult r{.output = std::move(o.output)};
    if (!o.status.ok()) r.error = o.status.error();
    return r;
  };
}

Status perform(Context& ctx, const tui::Action& action, store::Store& store, tunnel::Manager& mgr) {
  if (!action.Connect.empty()) return connectByID(ctx, action.Connect);
  if (!action.SFTP.empty()) return sftpByID(ctx, action.SFTP);
  return tui::RunTunnels(store, mgr,
                         [&ctx](const std::string& host) { return tunnelDialer(ctx, host); });
}

Status runUI(Context& ctx, const std::vector<std::string>& args) {
  (void)args;
  termios mode{};
  if (!ctx.StdoutIsTerminal || ::tcgetattr(STDOUT_FILENO, &mode) != 0) {
    return base::Errorf("cv ui needs a terminal");
  }
  tunnel::Manager mgr;
  // Tunnels started from the tunnels screen live as long as this command, whichever way it ends.
  struct StopAll {
    tunnel::Manager& m;
    ~StopAll() { m.StopAll(); }
  } stop_all{mgr};
  for (;;) {
    {
      store::Store first = CV_TRY(openStore(ctx));
      afterSave(ctx, first);
    }
    store::Store st = CV_TRY(openStore(ctx));
    const int running = static_cast<int>(mgr.Running().size());
    tui::Action action = CV_TRY(tui::Run(st, running, browserExec(ctx), syncStatusLine(ctx, st)));
    if (action == tui::Action{}) return base::Ok();
    if (Status done = perform(ctx, action, st, mgr); !done.ok()) {
      *ctx.Stderr << "\n"
                  << done.error().message() << "\n\nPress enter to go back.\n"
                  << std::flush;
      std::string line;
      if (!std::getline(std::cin, line)) std::cin.clear();
    }
  }
}

}  // namespace

void registerUICommand(Commands& table) {
  registerCommand(table, "ui", "browse hosts interactively", runUI);
}

}  // namespace cv::cli
