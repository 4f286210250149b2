// The cv dispatcher with the connect and exec commands registered, so their terminal behaviour
// can be tested in a real pseudo-terminal without depending on the rest of the command table.

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/connect.h"

int main(int argc, char** argv) {
  cv::cli::Commands table;
  cv::cli::registerConnectCommands(table);
  cv::cli::Context ctx = cv::cli::Default();
  ctx.HostKey = cv::cli::confirmHostKey;
  std::vector<std::string> args(argv + 1, argv + argc);
  return cv::cli::Run(ctx, table, args);
}
