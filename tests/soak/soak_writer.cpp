// cv's dispatcher and commands, with the secret store written at a small scrypt work factor, so
// that the soak can afford a thousand secret-store saves. Everything else is cv as shipped.
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const cv::cli::Commands table = cv::cli::AllCommands();
  cv::cli::Context ctx = cv::cli::Default();
  ctx.SecretWorkFactor = 10;
  return cv::cli::Run(ctx, table, args);
}
