/*
 * Builds Errors as handles to shared, immutable reps. Creating or wrapping makes a new rep while
 * copies share one, so Is can find a sentinel by pointer anywhere in a cause chain.
 */
#include "base/error.h"

#include <cstring>

namespace cv::base {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error Error::Wrapping(Error cause, std::string message) {
  return Error(std::make_shared<const Rep>(
      Rep{std::move(message), std::make_shared<const Error>(std::move(cause))}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");

Error ErrnoError(std::string_view call, int errnum) {
  std::string text = fmt::format("{}: {}", call, std::strerror(errnum));
  // Go spells system errors in lower case ("no such file or directory"); so do we.
  size_t colon = call.size() + 2;
  // For call "open", colon is 6, the first character after "open: ". The check guards against an
  // empty system text.
  if (colon < text.size()) {
    text[colon] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[colon])));
  }
  if (errnum == ENOENT) return Error::Wrapping(ErrNotExist, std::move(text));
  if (errnum == EEXIST) return Error::Wrapping(ErrExist, std::move(text));
  return Error(std::move(text));
}

}  // namespace cv::base
