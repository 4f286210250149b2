#pragma once
// `cv ui` (and a bare `cv` on a console): the host browser in a loop, performing what the user
// picks (a shell, the file browser, the tunnels screen) outside the full screen and coming back.

#include "cli/cli.h"

namespace cv::cli {

/// Registers `ui`.
void registerUICommand(Commands& table);

}  // namespace cv::cli
