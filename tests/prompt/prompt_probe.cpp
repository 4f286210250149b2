// Runs the prompts as a real process so their handling of standard input can be checked from
// outside: each argument names one prompt to ask, in order, and each answer is printed as one
// line on standard output.
//
//   prompt_probe password:<prompt> | passphrase | new-passphrase | confirm:<question>
//
// Output lines: "ok <text>", "yes", "no" or "error <message>".

#include <iostream>
#include <string>
#include <string_view>

#include "prompt/prompt.h"

namespace {

template <typename T>
void print(const cv::base::Result<T>& r, const std::string& ok) {
  if (r.ok()) {
    std::cout << ok << "\n";
  } else {
    std::cout << "error " << r.error().message() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cv::prompt;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("password:")) {
      auto r = Password(arg.substr(9));
      print(r, r.ok() ? "ok " + *r : "");
    } else if (arg == "passphrase" || arg == "new-passphrase") {
      auto r = Passphrase(arg == "new-passphrase");
      print(r, r.ok() ? "ok " + *r : "");
    } else if (arg.starts_with("confirm:")) {
      auto r = Confirm(arg.substr(8));
      print(r, r.ok() && *r ? "yes" : "no");
    } else {
      std::cerr << "unknown probe " << arg << "\n";
      return 2;
    }
    std::cout.flush();
  }
  return 0;
}
