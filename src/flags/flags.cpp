/*
 * Parses command lines by the rules of Go's flag package: definitions register typed values under
 * names, and Parse consumes arguments from the front until the flags end or one fails. Definitions
 * go through define, which stores the value with its default text; parseOne looks names up there,
 * passes the text to the value's Set and records the name as set. The built-in values write
 * through a pointer, to the caller's variable or to storage they own, so results are read straight
 * from it. Flags must be defined before Parse, because an unknown name ends parsing with an error.
 */
#include "flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace cv::flags {

const base::Error ErrHelp("flag: help requested");

namespace {

// The causes Go's flag package reports for values that don't parse.
const base::Error& errParse() {
  static const base::Error e("parse error");
  return e;
}
const base::Error& errRange() {
  static const base::Error e("value out of range");
  return e;
}

// Sets the ASCII lower-case bit, so 'X' becomes 'x'. Other characters may change too, but no
// non-letter turns into a letter, which is why comparing the result with letters works.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's strconv.underscoreOK: underscores only between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "1_000" passes, while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64), including the order in which it notices errors (an
// overflow is reported before a later bad digit).
base::Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return errParse();
  const std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading zero means octal, so "010" gives 8. "0" leaves no digits and yields 0;
      // "0x" also lands here and fails, because x is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<uint64_t>(lower(c) - 'a') + 10;
    } else {
      return errParse();
    }
    if (d >= base) return errParse();
    if (n >= cutoff) return errRange();
    n *= base;
    const uint64_t n1 = n + d;
    // The product can fit and the sum still wrap: for 18446744073709551616 the last step adds 6 to
    // 18446744073709551610 and gets 0.
    if (n1 < n) return errRange();
    n = n1;
  }
  // Checked on the text with its prefix, since "0x_1" is allowed but "_1" is not.
  if (underscores && !underscoreOK(s0)) return errParse();
  return n;
}

// Does not own the string it writes; the pointer must stay valid for as long as the value is used.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  base::Status Set(std::string_view text) override {
    p_->assign(text);
    return base::Ok();
  }
  std::string TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  base::Status Set(std::string_view text) override {
    *p_ = CV_TRY(ParseInt(text));
    return base::Ok();
  }
  std::string TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  int64_t* p_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  base::Status Set(std::string_view text) override {
    *p_ = CV_TRY(ParseBool(text));
    return base::Ok();
  }
  // Lets parseOne accept the bare flag as "true" and keeps it from taking the next argument.
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  std::string String() const override { return base::FormatDuration(*p_); }
  base::Status Set(std::string_view text) override {
    // Go's flag hides time.ParseDuration's own message behind "parse error".
    auto d = base::ParseDuration(text);
    // Returning before the assignment leaves the previous duration in place when the text is bad.
    if (!d.ok()) return errParse();
    *p_ = *d;
    return base::Ok();
  }
  std::string TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  base::Duration* p_;
};

// A value that also owns the variable it writes, for the pointer-returning definitions.
template <typename Base, typename T>
class Owned : public Base {
 public:
  // The base is initialised before storage_, so it takes the raw pointer while storage still holds
  // it. Moving the unique_ptr does not move the variable, so that pointer stays valid.
  explicit Owned(std::unique_ptr<T> storage) : Base(storage.get()), storage_(std::move(storage)) {}
  T* get() const { return storage_.get(); }

 private:
  std::unique_ptr<T> storage_;
};

template <typename Base, typename T>
std::unique_ptr<Owned<Base, T>> owned(T def) {
  return std::make_unique<Owned<Base, T>>(std::make_unique<T>(std::move(def)));
}

}  // namespace

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return errParse();
}

base::Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return errParse();
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = parseUint(s);
  if (!un.ok()) return un.error();
  // The magnitude of the lowest int64_t, 2^63. It is in range only with a minus sign; positive
  // values stop one below it.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return errRange();
  if (neg && *un > kCutoff) return errRange();
  // Negating while unsigned avoids signed overflow: for 2^63 the result is again 2^63, which
  // converts to the lowest int64_t.
  if (neg) return static_cast<int64_t>(uint64_t{0} - *un);
  return static_cast<int64_t>(*un);
}

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  // A back-quoted word names the argument: "write to `file`" gives the name "file" and the text
  // "write to file". Without a closing quote the type name is used and the text stays unchanged.
  const size_t i = usage.find('`');
  if (i != std::string::npos) {
    const size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {flag.value->TypeName(), usage};
}

FlagSet::FlagSet(std::string name, std::ostream* output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::define(std::unique_ptr<Value> value, const std::string& name,
                     const std::string& usage) {
  if (formal_.count(name) != 0) {
    // Two definitions of one name are a bug in the command, never the user's input.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // Taken before the value is moved into the map and before any parsing, so help shows the default
  // even after the variable changes.
  std::string def = value->String();
  formal_.emplace(name, Flag{name, usage, std::move(value), std::move(def)});
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  auto v = owned<StringValue>(def);
  // Fetched before ownership passes to define, which leaves v empty.
  std::string* p = v->get();
  define(std::move(v), name, usage);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto v = owned<IntValue>(def);
  int64_t* p = v->get();
  define(std::move(v), name, usage);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  auto v = owned<BoolValue>(def);
  bool* p = v->get();
  define(std::move(v), name, usage);
  return p;
}

base::Duration* FlagSet::Duration(const std::string& name, base::Duration def,
                                  const std::string& usage) {
  auto v = owned<DurationValue>(def);
  base::Duration* p = v->get();
  define(std::move(v), name, usage);
  return p;
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def,
                        const std::string& usage) {
  *p = def;
  // The default must already be in *p here, because define reads it back through String().
  define(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  define(std::make_unique<IntValue>(p), name, usage);
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  define(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::DurationVar(base::Duration* p, const std::string& name, base::Duration def,
                          const std::string& usage) {
  *p = def;
  define(std::make_unique<DurationValue>(p), name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name,
                  const std::string& usage) {
  define(std::move(value), name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.count(name) != 0; }

// A rejected value does not mark the flag as set, whereas an accepted one does even if it equals
// the default.
base::Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return base::Errorf("no such flag -{}", name);
  CV_TRY(it->second.value->Set(value));
  actual_[std::string(name)] = true;
  return base::Ok();
}

// What remains in args_ afterwards are the arguments that were not consumed. Flags handled before
// a failure keep their new values.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  std::optional<base::Error> err;
  // parseOne returns false both at the normal end and on failure; only err tells them apart.
  while (parseOne(err)) {
  }
  if (err) return *err;
  return base::Ok();
}

bool FlagSet::parseOne(std::optional<base::Error>& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty argument, a lone "-" or a word without a dash ends the flags and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=5", leaving the argument unconsumed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // A leading '=' was rejected above, so the name is never empty.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only if the command defines no flag of that name itself.
    if (name == "help" || name == "h") {
      usage();
      err = ErrHelp;
      return false;
    }
    err = failf("flag provided but not defined: -" + name);
    return false;
  }
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    if (has_value) {
      if (auto st = v.Set(value); !st.ok()) {
        err = failf(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name,
                                st.error()));
        return false;
      }
    } else if (auto st = v.Set("true"); !st.ok()) {
      err = failf(fmt::format("invalid boolean flag {}: {}", name, st.error()));
      return false;
    }
  } else {
    // The next argument is taken even if it starts with a dash, so "-n -5" works. "-n=" already
    // has a value, the empty string, and takes nothing more.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) {
      err = failf("flag needs an argument: -" + name);
      return false;
    }
    if (auto st = v.Set(value); !st.ok()) {
      err = failf(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name,
                              st.error()));
      return false;
    }
  }
  actual_[name] = true;
  return true;
}

// Prints the message and the usage text at once, so a caller that prints the returned error shows
// the message twice.
base::Error FlagSet::failf(std::string message) {
  *output_ << message << '\n';
  usage();
  return base::Error(std::move(message));
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    auto [type, help] = UnquoteUsage(flag);
    if (!type.empty()) b += " " + type;
    // A one-letter flag without a type name keeps its help on the same line, as Go does.
    if (b.size() <= 4) {
      // Two spaces, a dash and one letter make exactly four characters.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : help) {
      if (c == '\n') {
        // Indents continuation lines to match the first line of help.
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    // Defaults equal to the type's zero text are omitted: an int default of 0 prints nothing, 5
    // prints "(default 5)".
    if (flag.DefValue != flag.value->ZeroString()) {
      if (flag.value->QuoteDefault()) {
        b += " (default " + base::Quote(flag.DefValue) + ")";
      } else {
        b += " (default " + flag.DefValue + ")";
      }
    }
    *output_ << b << '\n';
  }
}

}  // namespace cv::flags
