#pragma once
// A flag parser with the syntax, messages and usage layout of Go's `flag` package in its
// ContinueOnError mode, so every command's flags behave (and fail) the same way:
//
//   FlagSet fs("edit", &std::cerr);
//   int64_t* port = fs.Int("port", 0, "SSH `port`");
//   bool* json = fs.Bool("json", false, "print JSON");
//   CV_TRY(fs.Parse(args));          // stops at the first non-flag argument or after "--"
//   fs.Args();                       // what is left
//
// On a bad argument the parser writes the message, then the usage ("Usage of edit:" and the
// flag list), to its output, and returns an error with the same message.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/strings.h"

namespace cv::flags {

/// "flag: help requested": returned by Parse for -h/-help/--h/--help when the set does not
/// define such a flag (the usage has been printed). Compare with base::Is.
extern const base::Error ErrHelp;

/// Go's strconv.ParseBool.
[[nodiscard]] base::Result<bool> ParseBool(std::string_view s);

/// Go's strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b prefixes, a leading 0 for octal,
/// underscores between digits. Fails with "parse error" or "value out of range".
[[nodiscard]] base::Result<int64_t> ParseInt(std::string_view s);

/// The value behind a flag. Implementations decide the accepted text and the type name shown
/// in the usage.
class Value {
 public:
  virtual ~Value() = default;
  /// The current value as text (used for the default shown in the usage).
  [[nodiscard]] virtual std::string String() const = 0;
  /// Sets the value from the command line; the error's text becomes the message's cause.
  [[nodiscard]] virtual base::Status Set(std::string_view text) = 0;
  /// Bool flags may be given without a value ("-v" means "-v=true").
  [[nodiscard]] virtual bool IsBoolFlag() const { return false; }
  /// Shown after the flag's name in the usage when the help text has no `backquoted` name.
  [[nodiscard]] virtual std::string TypeName() const { return "value"; }
  /// String() of a fresh value of this type: a default equal to it is not shown.
  [[nodiscard]] virtual std::string ZeroString() const { return ""; }
  /// Defaults of string flags are shown quoted.
  [[nodiscard]] virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::unique_ptr<Value> value;
  std::string DefValue;  // the value's text when the flag was defined
};

/// Go's flag.UnquoteUsage: the name between the first pair of backquotes in the help text
/// (with the quotes dropped from the text), else the value's type name ("" for bools).
struct UnquotedUsage {
  std::string name;
  std::string usage;
};
[[nodiscard]] UnquotedUsage UnquoteUsage(const Flag& flag);

/// One command's flags. Not thread-safe. Pointers returned by the definition functions stay
/// valid for the life of the set (also across moves).
class FlagSet {
 public:
  /// `output` receives the messages and the usage; it must outlive the set.
  FlagSet(std::string name, std::ostream* output);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Definitions. Defining one name twice is a programming error and aborts.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  base::Duration* Duration(const std::string& name, base::Duration def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def,
                 const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void DurationVar(base::Duration* p, const std::string& name, base::Duration def,
                   const std::string& usage);
  /// A flag with a custom value; its current text becomes the default.
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  /// Parses flags from the front of `args` until the first non-flag argument (a lone "-"
  /// counts as one) or "--" (consumed). The rest is available through Args().
  [[nodiscard]] base::Status Parse(const std::vector<std::string>& args);

  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  [[nodiscard]] bool Parsed() const { return parsed_; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] std::ostream& Output() const { return *output_; }

  /// The flag of this name, or nullptr.
  [[nodiscard]] const Flag* Lookup(std::string_view name) const;
  /// Whether the flag was given on the command line (by any Parse call of this set).
  [[nodiscard]] bool IsSet(std::string_view name) const;
  /// Sets a flag as if given on the command line.
  [[nodiscard]] base::Status Set(std::string_view name, std::string_view value);

  /// Replaces the usage printed on errors and help requests (default: DefaultUsage).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  /// "Usage of <name>:\n" then PrintDefaults.
  void DefaultUsage() const;
  /// Every flag in name order, in Go's layout: "  -name type\n    \thelp (default x)\n".
  void PrintDefaults() const;

 private:
  void define(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);
  // One step of Parse: true when a flag was consumed, false at the end of the flags or on error
  // (then `err` holds it).
  bool parseOne(std::optional<base::Error>& err);
  base::Error failf(std::string message);
  void usage() const;

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  bool parsed_ = false;
};

}  // namespace cv::flags
