// The full crash-safety soak (scripts/soak.sh runs it):
//   cv_soak <cv> <soak writer> [saves per kind (1000)] [seed]
// Prints one line of figures per kind; exits 1 when a change was lost, a file did not load, a
// writer failed on its own or a temporary outlived the last save.
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/file.h"
#include "tests/soak/soak.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: cv_soak <cv> <soak writer> [saves per kind] [seed]\n";
    return 2;
  }
  cv::soak::Options o;
  o.cv = argv[1];
  o.writer = argv[2];
  if (argc > 3) o.saves = std::atoi(argv[3]);
  if (argc > 4) o.seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  std::string tmpl = "/tmp/cv-soak-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  o.dir = tmpl;
  auto figures = cv::soak::Run(o);
  if (!figures.ok()) {
    std::cerr << "cv_soak: " << figures.error().message() << "\n";
    return 2;
  }
  bool bad = false;
  std::cout << "saves per kind: " << o.saves << ", two writers at a time, seed " << o.seed << "\n";
  for (const auto& f : *figures) {
    std::cout << cv::soak::Describe(f) << "\n";
    bad = bad || f.lost > 0 || f.unloadable > 0 || f.failed > 0 || f.final_leftovers > 0;
  }
  std::string cleanup = "rm -rf " + o.dir;
  if (!bad) (void)!std::system(cleanup.c_str());
  else std::cout << "scratch kept: " << o.dir << "\n";
  return bad ? 1 : 0;
}
