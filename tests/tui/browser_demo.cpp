// Runs the host browser full screen on a vault file, then prints the chosen action. Used by the
// tmux smoke tests to see the screens in a real terminal.
//
//   browser_demo <vault.yaml> [pid-file]

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "store/store.h"
#include "tui/model.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: browser_demo <vault.yaml> [pid-file]\n");
    return 2;
  }
  if (argc > 2) std::ofstream(argv[2]) << getpid() << "\n";
  auto store = cv::store::Load(argv[1]);
  if (!store.ok()) {
    std::fprintf(stderr, "browser_demo: %s\n", store.error().message().c_str());
    return 1;
  }
  auto action = cv::tui::Run(*store, 0, nullptr, "");
  if (!action.ok()) {
    std::fprintf(stderr, "browser_demo: %s\n", action.error().message().c_str());
    return 1;
  }
  std::printf("action: connect=%s sftp=%s tunnels=%d\n", action->Connect.c_str(),
              action->SFTP.c_str(), action->Tunnels ? 1 : 0);
  return 0;
}
