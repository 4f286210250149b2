/*
 * Asks for secrets and yes/no answers, writing prompts to the error stream and reading replies
 * through the shared line reader. A secret typed at a terminal is read with echo off, while piped
 * input is read without a prompt. The public methods take mu_ so that one exchange finishes before
 * the next begins, and the free functions at the end forward to one process-wide Prompter.
 */
#include "prompt/prompt.h"

#include <utf8proc.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "prompt/echo.h"

namespace cv::prompt {

const base::Error ErrNoTerminal(
    "no terminal and no input available to read a secret; pipe it in or set CORVANE_PASSPHRASE");

namespace {

void trimLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// A plain memset before the clear could be optimised away; the wipe must also come first, while
// size() still covers the text.
void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

std::string trimSpaceLower(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])) != 0) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])) != 0) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> SystemEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Counts characters rather than bytes, so "é" in its two-byte form counts as 1.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid sequence gives a negative result; stepping one byte counts it as one character
    // and keeps the loop moving.
    if (n <= 0) n = 1;
    p += n;
    left -= n;
    ++count;
  }
  return count;
}

// Expects mu_ to be held, which lets Passphrase ask twice under one lock.
base::Result<std::string> Prompter::passwordLocked(std::string_view prompt) {
  std::string line;
  line.reserve(128);  // fewer reallocations leave fewer stray copies of the secret behind
  if (!in_.IsTerminal()) {
    base::Status read = in_.ReadLine(&line);
    // Text without a final newline is still accepted, as with a secret piped in without one; only
    // a failure with nothing read is an error.
    if (!read.ok() && line.empty()) return ErrNoTerminal;
    trimLineEnd(line);
    return line;
  }
  err_ << prompt << ": " << std::flush;
  base::Status read = base::Ok();
  {
    // The inner scope ends before the newline is printed, so echo is back on even when the read
    // failed.
    auto quiet = internal::EchoOff::Begin(in_.fd());
    if (!quiet.ok()) return std::move(quiet).error();
    read = in_.ReadLine(&line);
  }
  // The user's Enter was not echoed, so the cursor is still on the prompt line.
  err_ << "\n" << std::flush;
  if (!read.ok() && (line.empty() || !base::Is(read.error(), ErrEndOfInput))) {
    wipe(line);
    return read.error();
  }
  trimLineEnd(line);
  return line;
}

base::Result<std::string> Prompter::Password(std::string_view prompt) {
  std::lock_guard lock(mu_);
  return passwordLocked(prompt);
}

base::Result<std::string> Prompter::Passphrase(bool confirm) {
  // An empty variable counts as unset. A set one is returned before any prompt, even when confirm
  // is true.
  if (auto env = env_("CORVANE_PASSPHRASE"); env.has_value() && !env->empty()) return *env;
  std::lock_guard lock(mu_);
  if (!confirm) return passwordLocked("Master passphrase");
  err_ << "Creating an encrypted secret store.\n"
       << "There is no way to recover this passphrase. Keep it somewhere safe.\n"
       << std::flush;
  std::string first = CV_TRY(passwordLocked("New master passphrase"));
  if (CountCodePoints(first) < kMinPassphraseLength) {
    wipe(first);
    return base::Errorf("passphrase must be at least {} characters", kMinPassphraseLength);
  }
  auto second = passwordLocked("Repeat passphrase");
  if (!second.ok()) {
    wipe(first);
    return std::move(second).error();
  }
  bool same = first == *second;
  // Wiped as soon as the comparison is done, whichever way it went.
  wipe(*second);
  if (!same) {
    wipe(first);
    return base::Errorf("passphrases do not match");
  }
  return first;
}

base::Result<bool> Prompter::Confirm(std::string_view question) {
  std::lock_guard lock(mu_);
  err_ << question << " [y/N]: " << std::flush;
  std::string line;
  CV_TRY(in_.ReadLine(&line));
  std::string answer = trimSpaceLower(line);
  // Trimmed and lowercased, " YES\r\n" becomes "yes"; anything else, a blank line included, means
  // no.
  return answer == "y" || answer == "yes";
}

Prompter& Default() {
  static Prompter prompter(Stdin(), std::cerr);
  return prompter;
}

base::Result<std::string> Password(std::string_view prompt) { return Default().Password(prompt); }
base::Result<std::string> Passphrase(bool confirm) { return Default().Passphrase(confirm); }
base::Result<bool> Confirm(std::string_view question) { return Default().Confirm(question); }

}  // namespace cv::prompt
