// A small command-line flag parser with the conventional rules: one or two
// dashes, "name=value" or "name value" for text flags, a bare switch turns it
// on ("name=false" turns it off), parsing stops at the first non-flag
// argument or after "--". "h" and "help" print the usage and fail with
// "flag: help requested". On a parse error the problem and the usage go to
// the error stream and the error is returned.
//
// Subcommands: a set that declares commands expects, after its own flags, the
// name of one of them, and parses the arguments after that name with the
// command's own set (named "<program> <command>", which may declare commands
// of its own: "job add"). A missing command fails with "command required",
// an unknown one with "unknown command <name>", each followed by the usage,
// which lists the commands.
//
// Thread safety: a FlagSet is used by one thread.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::flags {

inline constexpr const char* kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  explicit FlagSet(std::string name, FILE* output = stderr) : name_(std::move(name)), output_(output) {}
  void text(const std::string& name, std::string* target, std::string defaultValue, std::string help);
  void toggle(const std::string& name, bool* target, std::string help);
  // Declares the subcommand name with a one-line summary and returns its set,
  // owned by this one, for its flags and commands.
  FlagSet& command(const std::string& name, std::string summary);
  // Parses the arguments (without the program name), and those after the
  // chosen command with its set.
  Result<> parse(const std::vector<std::string>& args);
  // Arguments after the flags (of the innermost chosen command).
  const std::vector<std::string>& rest() const;
  // The chosen commands from the outermost in, e.g. {"job", "add"}; empty for
  // a set without commands.
  std::vector<std::string> chosen() const;
  // The names of the flags declared, in their order.
  std::vector<std::string> names() const;
  // "Usage of <name>:", every flag sorted by name, then the commands.
  std::string usage() const;

 private:
  struct Flag {
    std::string name, help, defaultValue;
    std::string* text = nullptr;
    bool* toggle = nullptr;
  };
  Result<> failWith(std::string message);
  Flag* find(const std::string& name);
  struct Command {
    std::string summary;
    std::unique_ptr<FlagSet> set;
  };
  std::string name_;
  FILE* output_;
  std::vector<Flag> flags_;
  std::map<std::string, Command> commands_;  // sorted by name for the usage
  std::string chosen_;                       // the command parse() took
  std::vector<std::string> rest_;
};

}  // namespace ostrel::flags
