#include "tests/syncd/engines.h"

namespace cv::syncdtest {

std::vector<std::string> Engines() { return {"sqlite"}; }

base::Result<std::string> NewDatabase(const std::string& engine, const std::string& dir) {
  if (engine == "sqlite") return "sqlite:" + dir + "/syncd.db";
  return base::Errorf("unknown engine {}", engine);
}

}  // namespace cv::syncdtest
