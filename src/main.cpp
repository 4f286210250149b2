// The cv entry point: answers the version request, otherwise hands the arguments to the
// dispatcher and exits with its code.

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "version" || args[0] == "--version")) {
    std::cout << "cv " << CV_VERSION << "\n";
    return 0;
  }
  const cv::cli::Commands table = cv::cli::AllCommands();
  cv::cli::Context ctx = cv::cli::Default();
  return cv::cli::Run(ctx, table, args);
}
