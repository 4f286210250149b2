#pragma once
// The command-line spine: the command context every handler receives, the command table, the
// dispatcher that turns a handler's outcome into text and an exit code, and the flag parsing
// rule all commands share.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "flags/flags.h"

namespace cv::atrest {
class Key;
}
namespace cv::keyring {
class Backend;
}
namespace cv::sshx {
struct HostKeyPrompt;
}
namespace cv::store {
class Store;
}

namespace cv::cli {

/// Overrides for the sync engine's files; an empty `state` means the engine's defaults.
struct SyncPaths {
  std::string state;
  std::string base;
  std::string conflicts;
};

/// Asks for the master passphrase; `confirm_new` is set when a new one is being chosen.
using PassphraseFunc = std::function<base::Result<std::string>(bool confirm_new)>;
/// Asks for the passphrase of the encrypted private key at `path`.
using KeyPassphraseFunc = std::function<base::Result<std::string>(const std::string& path)>;
/// Asks for a host password with the given prompt text.
using AskPasswordFunc = std::function<base::Result<std::string>(const std::string& prompt)>;
/// Asks whether to trust an unknown host key.
using HostKeyFunc = std::function<base::Result<bool>(const sshx::HostKeyPrompt&)>;

/// What a command runs with. One per process; lives for the whole command. An empty function
/// or pointer means "not available".
struct Context {
  std::ostream* Stdout = nullptr;  // normal output; not owned
  std::ostream* Stderr = nullptr;  // errors, warnings, flag messages; not owned
  /// Whether Stdout is a terminal (console). Decides what a bare `cv` does.
  bool StdoutIsTerminal = false;
  std::string VaultPath;    // empty: the vault's default path
  std::string SecretsPath;  // empty: the secret store's default path
  PassphraseFunc Passphrase;
  KeyPassphraseFunc KeyPassphrase;
  AskPasswordFunc AskPassword;
  /// The vault's data key, cached after the first unlock in this run.
  std::shared_ptr<atrest::Key> vaultKey;
  HostKeyFunc HostKey;
  cli::SyncPaths SyncPaths;
  bool NoSync = false;  // when set, afterSave does nothing
  std::shared_ptr<keyring::Backend> Keyring;
  int SecretWorkFactor = 0;  // scrypt work factor for the secret store; 0: its default
};

/// A command's handler: the context and the arguments after the command word.
using RunFunc = std::function<base::Status(Context&, const std::vector<std::string>&)>;

/// One row of the command table.
struct Command {
  std::string Name;
  std::string Summary;
  RunFunc Run;
};

/// The context of a real process: the standard streams, everything else empty or off.
[[nodiscard]] Context Default();

/// The command table: rows by name, in byte order (the order the usage text prints them). A
/// value, built once by the entry point and handed to Run, so a test builds the table it needs.
using Commands = std::map<std::string, Command>;

/// Adds a row to the table (a later row of the same name replaces the earlier one). `register`
/// itself is a C++ keyword.
void registerCommand(Commands& table, std::string name, std::string summary, RunFunc run);

/// Every command of this program.
[[nodiscard]] Commands AllCommands();

/// The dispatcher: runs the command named by args[0] in `table` and returns the process exit
/// code (0 success or help, 1 the command failed, 2 unknown command).
[[nodiscard]] int Run(Context& ctx, const Commands& table, const std::vector<std::string>& args);

/// The general usage text, listing the table's commands.
void usage(std::ostream& out, const Commands& table);

/// A flag set named after the command whose messages go to ctx.Stderr and whose errors are
/// returned, not fatal.
[[nodiscard]] flags::FlagSet flagSet(Context& ctx, const std::string& name);

/// Parses flags and positional arguments in any order and returns the positional ones. An
/// argument right after "--" is positional even when it starts with "-"; parsing resumes after
/// it.
[[nodiscard]] base::Result<std::vector<std::string>> parse(flags::FlagSet& fs,
                                                           const std::vector<std::string>& args);

/// Called by a command right after each successful save of the vault. Never changes the
/// command's outcome: anything it has to say goes to ctx.Stderr. Does nothing when ctx.NoSync
/// is set.
void afterSave(Context& ctx, store::Store& store);

/// The short sync status shown in the full-screen header, read from the state the last cycle
/// left; empty when sync is off.
[[nodiscard]] std::string syncStatusLine(Context& ctx, store::Store& store);

}  // namespace cv::cli
