#pragma once
// The crash-safety soak: cv processes save a plain vault, a sealed vault and the secret store,
// two writers at a time, and are killed with SIGKILL at random moments. After every round each
// file must still load and hold every change a writer acknowledged (exited 0); at the end no
// temporary file (a plaintext copy among them) may remain after a clean save.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace cv::soak {

struct Options {
  std::string cv;      ///< the cv binary (vault writers)
  std::string writer;  ///< cv's dispatcher with a cheap secret-store work factor (secret writer)
  std::string dir;     ///< scratch directory, made and filled by the soak
  int saves = 1000;    ///< saves attempted per kind (two writers per round)
  uint32_t seed = 1;
};

/// What one kind of file went through.
struct Figures {
  std::string kind;
  int runs = 0;           ///< writer processes started
  int killed = 0;         ///< ended by SIGKILL before exiting
  int acknowledged = 0;   ///< exited 0: their change must be there
  int failed = 0;         ///< exited non-zero without being killed
  int leftovers = 0;      ///< rounds after which a killed save's temporary was still there
  int final_leftovers = 0;  ///< temporaries still there after the final, unkilled save
  int lost = 0;           ///< acknowledged changes missing after a round
  int unloadable = 0;     ///< rounds after which the files did not load
  double mean_run_ms = 0;  ///< mean duration of an unkilled run
  std::vector<std::string> problems;  ///< the first few failures, described
};

/// Runs the soak; fails only when it cannot run at all (setup, spawning).
[[nodiscard]] base::Result<std::vector<Figures>> Run(const Options& options);

/// One line per kind, for people.
[[nodiscard]] std::string Describe(const Figures& f);

}  // namespace cv::soak
