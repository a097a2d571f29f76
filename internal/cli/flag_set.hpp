// The command-line option parser used by every command that takes options.
//
// A FlagSet has a name (shown in its usage listing) and a set of options,
// each a text option or a signed 64-bit integer option, registered with a
// name, a default, a help text and a target variable. parse() reads the
// arguments that follow the command word and stores values in the targets.
//
// Syntax accepted by parse():
//   -name value   --name value   -name=value   --name=value
//   A text option takes the next argument as its value even when that
//   argument starts with a dash. "-name=" gives a text option the empty
//   value (an integer option rejects it as a parse error).
//   Integer values: optional '+' or '-', then decimal digits, "0x" hex,
//   "0b" binary, "0o" octal, or a leading "0" for octal (prefix letters in
//   either case). The value must fit in int64_t.
//   Parsing stops, without error, at the first argument that does not start
//   with a dash, at a lone "-", or after "--" (which is consumed). Everything
//   from there on is left in remaining().
//   An option given more than once keeps its last value.
//   "-h", "-help", "--h", "--help" (with or without "=value") request help
//   unless the set defines that name.
//
// Errors. On failure parse() writes the message and a line break to the
// output stream, then the usage listing, and returns an Error whose message
// is that same sentence:
//   "flag provided but not defined: -NAME"        (NAME as typed, no dashes)
//   "flag needs an argument: -NAME"               (option is the last argument)
//   "bad flag syntax: ARG"                        (three dashes, or "-=..."/"--=...")
//   "invalid value QUOTED for flag -NAME: REASON" (REASON is "parse error" or
//                                                  "value out of range")
// A help request writes only the usage listing and returns
// "flag: help requested". Values stored before the failing argument stay set.
//
// Usage listing (usage()):
//   "Usage of NAME:\n" ("Usage:\n" when the set's name is empty), then per
//   option in byte order of the names:
//   "  -NAME string\n" or "  -NAME int\n", then "    \t" + help text, followed
//   by " (default QUOTED)" for a non-empty text default or " (default N)" for
//   a non-zero integer default, and "\n". A line break inside a help text
//   continues on a new "    \t" line. QUOTED is quote() of the value.
//
// Output goes to standard error unless setOutput() names another stream.
//
// Thread-safety: a FlagSet is used by one thread; distinct sets are
// independent.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace quorvane::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a text option and sets *target to defaultValue at once.
  // REQUIRES: name is non-empty, does not start with '-', contains no '=',
  // and is not registered yet; target outlives every parse() call.
  // A violation is a programming error and aborts the process.
  void addString(std::string name, std::string defaultValue, std::string help,
                 std::string* target);

  // Registers a signed 64-bit integer option and sets *target to
  // defaultValue at once. Same requirements as addString().
  void addInt(std::string name, std::int64_t defaultValue, std::string help,
              std::int64_t* target);

  // Where messages and the usage listing go (standard error by default).
  // REQUIRES: out outlives every later parse() call.
  void setOutput(std::ostream& out);

  // Parses args (the arguments after the command word). On success returns
  // nothing, the targets hold the parsed values, and remaining() holds the
  // arguments after the point where parsing stopped. On failure returns the
  // error sentence described above, after printing it.
  Result<void> parse(std::span<const std::string> args);

  // The arguments left after parse() stopped (empty before parse()).
  const std::vector<std::string>& remaining() const { return remaining_; }

  // The usage listing, exactly as parse() prints it.
  std::string usage() const;

  const std::string& name() const { return name_; }

 private:
  struct Option {
    bool isInt = false;
    std::string help;
    std::string textDefault;
    std::int64_t intDefault = 0;
    std::string* textTarget = nullptr;
    std::int64_t* intTarget = nullptr;
  };

  void add(std::string name, Option option);
  // Prints message, a line break and the usage listing; returns the error.
  Error failure(std::string message);

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;  // sorted by name
  std::ostream* out_;
  std::vector<std::string> remaining_;
};

}  // namespace quorvane::cli
