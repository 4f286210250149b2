#include "syncd/storage.h"

namespace cv::syncd {

base::Result<std::unique_ptr<Storage>> OpenPostgres(const std::string&) {
  return base::Errorf("postgresql storage is not built yet");
}

}  // namespace cv::syncd
