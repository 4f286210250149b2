#include "cli/cli.h"

#include <unistd.h>

#include <iostream>

#include "base/strings.h"
#include "cli/access.h"
#include "cli/connect.h"

namespace cv::cli {

Context Default() {
  Context ctx;
  ctx.Stdout = &std::cout;
  ctx.Stderr = &std::cerr;
  ctx.StdoutIsTerminal = isatty(STDOUT_FILENO) == 1;
  usePrompts(ctx);
  ctx.HostKey = confirmHostKey;
  // This build has no keyring backend, so Keyring stays empty.
  return ctx;
}

void registerCommand(Commands& table, std::string name, std::string summary, RunFunc run) {
  Command c{name, std::move(summary), std::move(run)};
  table[std::move(name)] = std::move(c);
}

void usage(std::ostream& out, const Commands& table) {
  out << "cv \u2014 SSH connection manager\n\nUsage:\n  cv <command> [arguments]\n\nCommands:\n";
  for (const auto& [name, cmd] : table) {
    out << fmt::format("  {:<10} {}\n", name, cmd.Summary);
  }
  out << "\nRun cv with no arguments to browse hosts interactively.\n"
      << "The vault lives at ~/.config/corvane/vault.yaml (override with CORVANE_VAULT).\n";
}

int Run(Context& ctx, const Commands& table, const std::vector<std::string>& args) {
  if (args.empty()) {
    // Output going to a file or a pipe means a script: the full-screen interface would be
    // useless there. Until a `ui` command is registered, a console gets the usage as well.
    if (!ctx.StdoutIsTerminal || table.count("ui") == 0) {
      usage(*ctx.Stdout, table);
      return 0;
    }
    return Run(ctx, table, {"ui"});
  }
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "--help") {
    usage(*ctx.Stdout, table);
    return 0;
  }
  auto it = table.find(word);
  if (it == table.end()) {
    *ctx.Stderr << "unknown command " << base::Quote(word) << "\n\n";
    usage(*ctx.Stderr, table);
    return 2;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  base::Status st = it->second.Run(ctx, rest);
  if (st.ok() || base::Is(st.error(), flags::ErrHelp)) return 0;
  *ctx.Stderr << "cv " << word << ": " << st.error().message() << "\n";
  return 1;
}

flags::FlagSet flagSet(Context& ctx, const std::string& name) {
  return flags::FlagSet(name, ctx.Stderr);
}

base::Result<std::vector<std::string>> parse(flags::FlagSet& fs,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  // Each round consumes at least one argument, so this ends after at most args.size() rounds.
  while (true) {
    CV_TRY(fs.Parse(rest));
    rest = fs.Args();
    if (rest.empty()) return positional;
    positional.push_back(std::move(rest.front()));
    rest.erase(rest.begin());
  }
}

}  // namespace cv::cli
