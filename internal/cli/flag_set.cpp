/*
 * Keeps registered options in a name-sorted map, then walks an argument list against it and writes
 * each value straight into the caller's variable. Both registration methods end in add(), and
 * parse() recognises only what was registered before it runs. parse() moves one index over the
 * arguments and hands the unread tail to remaining_. Its errors go through failure(), except a
 * help request, which prints the usage listing alone.
 */
#include "internal/cli/flag_set.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "internal/cli/int_literal.hpp"
#include "internal/cli/quote.hpp"

namespace quorvane::cli {

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// The name checks match how parse() cuts an argument: it splits at the first '=' and refuses a
// name that still starts with '-', so an option named either way could never be found.
void FlagSet::add(std::string name, Option option) {
  // A bad registration is a mistake in the program, not in user input.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos ||
      options_.contains(name)) {
    std::fprintf(stderr, "option set %s: invalid or repeated option name \"%s\"\n",
                 name_.c_str(), name.c_str());
    std::abort();
  }
  options_.emplace(std::move(name), std::move(option));
}

void FlagSet::addString(std::string name, std::string defaultValue, std::string help,
                        std::string* target) {
  *target = defaultValue;
  Option option;
  option.help = std::move(help);
  // The default was already copied to the target, so moving it here does not empty the caller's
  // variable.
  option.textDefault = std::move(defaultValue);
  option.textTarget = target;
  add(std::move(name), std::move(option));
}

void FlagSet::addInt(std::string name, std::int64_t defaultValue, std::string help,
                     std::int64_t* target) {
  *target = defaultValue;
  Option option;
  option.isInt = true;
  option.help = std::move(help);
  option.intDefault = defaultValue;
  option.intTarget = target;
  add(std::move(name), std::move(option));
}

void FlagSet::setOutput(std::ostream& out) { out_ = &out; }

std::string FlagSet::usage() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    text += "  -" + name + (option.isInt ? " int" : " string") + "\n    \t";
    for (char c : option.help) text += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (option.isInt && option.intDefault != 0)
      text += " (default " + std::to_string(option.intDefault) + ")";
    else if (!option.isInt && !option.textDefault.empty())
      text += " (default " + quote(option.textDefault) + ")";
    text += "\n";
  }
  return text;
}

Error FlagSet::failure(std::string message) {
  // One write, so the message and its listing stay together on the terminal.
  *out_ << (message + "\n" + usage()) << std::flush;
  // Moved only after the write above has used the text.
  return Error{std::move(message)};
}

Result<void> FlagSet::parse(std::span<const std::string> args) {
  // Cleared first, so a failed parse does not leave the tail of an earlier call. The targets are
  // not reset: a second parse starts from the values the first one stored.
  remaining_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain word or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(failure("bad flag syntax: " + arg));

    bool hasValue = false;
    std::string_view value;
    // The value is cut out before name is shortened, since both are views of the same text. Only
    // the first '=' splits: "--out=a=b" gives the name "out" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto found = options_.find(name);
    if (found == options_.end()) {
      if (name == "h" || name == "help") {
        *out_ << usage() << std::flush;
        return fail("flag: help requested");
      }
      return std::unexpected(failure("flag provided but not defined: -" + std::string(name)));
    }
    if (!hasValue) {
      if (i + 1 >= args.size())
        return std::unexpected(failure("flag needs an argument: -" + std::string(name)));
      // Advancing i here makes the loop step over the value: for "-n 5 x", i goes from 0 to 1 and
      // the next round starts at 2.
      value = args[++i];
    }
    const Option& option = found->second;
    if (option.isInt) {
      auto number = parseIntLiteral(value);
      if (!number)
        return std::unexpected(failure("invalid value " + quote(value) + " for flag -" +
                                       std::string(name) + ": " + number.error().message));
      *option.intTarget = *number;
    } else {
      *option.textTarget = std::string(value);
    }
  }
  // Here i is the first unread argument: "-n 5 -- x" stops at 2, steps past "--" to 3 and leaves
  // "x". When the loop runs to the end, i equals args.size() and the tail is empty.
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace quorvane::cli
