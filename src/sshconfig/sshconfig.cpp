/*
 * Collects one Host per concrete alias from ssh client configuration text. Parse drives the work:
 * readLine fetches a line, splitKV cuts it into keyword and value, and the keyword opens a block,
 * ends one or is applied to the open one. An empty optional block means that settings are being
 * ignored, which covers lines before the first Host, under Match and under a Host with patterns
 * only. finish turns the open block into entries, so it has to run before the block is replaced
 * and once more at the end of input.
 */
#include "sshconfig/sshconfig.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"

namespace cv::sshconfig {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(kSpace, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpace, b);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// A port is taken only when written as plain decimal digits that fit; anything else (a token
// such as %p, a negative number, garbage) leaves the default in place.
std::optional<int64_t> decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, which int64_t holds, so the multiplication in the loop
  // cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The block being read: its aliases and the settings shared by all of them.
struct Block {
  std::vector<std::string> aliases;
  Host settings;
};

void finish(std::optional<Block>& block, std::vector<Host>& out) {
  if (!block) return;
  for (const std::string& alias : block->aliases) {
    Host h = block->settings;
    h.Alias = alias;
    // The alias can stand in only now, since a HostName line may come anywhere in the block.
    if (h.HostName.empty()) h.HostName = alias;
    out.push_back(std::move(h));
  }
  // Leaves no open block, so a second call adds nothing and the lines after a Match are ignored.
  block.reset();
}

std::optional<Block> startBlock(std::string_view value) {
  Block b;
  for (std::string& word : fields(value)) {
    if (word.find_first_of("*?!") != std::string::npos) continue;
    b.aliases.push_back(std::move(word));
  }
  // For "a* b" the block keeps b; for "a*" alone there is no block, and the settings below it are
  // dropped.
  if (b.aliases.empty()) return std::nullopt;
  return b;
}

void apply(Block& b, const std::string& key, const std::string& value) {
  Host& s = b.settings;
  if (key == "hostname") {
    s.HostName = value;
  } else if (key == "user") {
    s.User = value;
  } else if (key == "port") {
    if (auto p = decimal(value)) s.Port = *p;
  } else if (key == "identityfile") {
    if (s.IdentityFile.empty()) s.IdentityFile = value;
  } else if (key == "proxyjump") {
    // Without a comma find gives npos, and substr then keeps the whole value.
    s.ProxyJump = value.substr(0, value.find(','));
  }
}

// Reads one line into `line` without its end. Returns false at the end of input; sets
// `too_long` when the line (with its line end) does not fit in kMaxLine.
bool readLine(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (;;) {
    // sbumpc returns an int, so a 0xFF byte in the file is not mistaken for the end of input.
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      break;
    }
    any = true;
    if (c == '\n') break;
    // The 1 counts the line end: 65535 characters plus a newline are accepted, one more character
    // is not. The rest of such a line stays unread.
    if (line.size() + 1 >= kMaxLine) {
      too_long = true;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Tells a blank line, which is true with an empty `line`, from the end of input. A last line
  // without a newline also counts.
  return any;
}

}  // namespace

std::pair<std::string, std::string> splitKV(std::string_view line) {
  size_t sep = line.find_first_of(" \t=");
  if (sep == std::string_view::npos) return {std::string(line), ""};
  std::string key(line.substr(0, sep));
  std::string_view rest = line.substr(sep);
  size_t b = rest.find_first_not_of(" \t");
  rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
  // Only one "=" belongs to the separator, so "Key==value" gives "=value".
  if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
  // Trimming comes before the quotes are removed, so white space inside the quotes survives.
  rest = base::TrimSpace(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return {std::move(key), std::string(rest)};
}

base::Status Parse(std::istream& in, std::vector<Host>& out) {
  std::optional<Block> block;
  std::string raw;
  bool too_long = false;
  int64_t number = 0;
  while (readLine(in, raw, too_long)) {
    ++number;
    // The open block is not finished here, so its aliases are missing from `out`; only blocks
    // ended earlier are there.
    if (too_long) return base::Errorf("line {} is longer than 64 KiB", number);
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto [key, value] = splitKV(line);
    key = lower(key);
    if (key == "host") {
      finish(block, out);
      block = startBlock(value);
    } else if (key == "match") {
      finish(block, out);
    } else if (block) {
      apply(*block, key, value);
    }
  }
  if (in.bad()) return base::Errorf("read error");
  finish(block, out);
  return base::Ok();
}

base::Result<std::vector<Host>> ParseString(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<Host> out;
  CV_TRY(Parse(in, out));
  return out;
}

base::Result<std::string> DefaultPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Errorf("$HOME is not defined");
  return base::JoinPath(base::JoinPath(home, ".ssh"), "config");
}

base::Result<std::vector<Host>> ParseFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) {
    // Having no configuration file is an ordinary state, so it reads as an empty one.
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<Host>{};
    return std::move(text).error();
  }
  base::Result<std::vector<Host>> hosts = ParseString(*text);
  if (!hosts.ok()) return base::Wrap(hosts.error(), "{}: {}", path, hosts.error());
  return hosts;
}

}  // namespace cv::sshconfig
