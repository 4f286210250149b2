#pragma once
// `cv import`: hosts from an OpenSSH client configuration file into the vault.

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace cv::cli {

/// Registers import.
void registerImportCommand(Commands& table);

/// The vault id for an ssh_config alias: lower case; spaces and "_" become "-"; only a-z, 0-9,
/// "-" and "." are kept; runs of "-" collapse; "-" and "." are trimmed from the ends; "host"
/// when nothing is left. Different aliases may give the same id.
[[nodiscard]] std::string hostIDFromAlias(std::string_view alias);

}  // namespace cv::cli
