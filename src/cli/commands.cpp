#include "cli/cli.h"

namespace cv::cli {

// Each command group adds its registration call here. Explicit calls, rather than static
// registrars in each file, keep the linker from dropping a command whose object file nothing
// else references.
void RegisterAll() {}

}  // namespace cv::cli
