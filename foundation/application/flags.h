// A small command-line flag parser with the conventional rules: one or two
// dashes, "name=value" or "name value" for text flags, a bare switch turns it
// on ("name=false" turns it off), parsing stops at the first non-flag
// argument or after "--". "h" and "help" print the usage and fail with
// "flag: help requested". On a parse error the problem and the usage go to
// the error stream and the error is returned.
//
// Thread safety: a FlagSet is used by one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::application {

inline constexpr const char* kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  explicit FlagSet(std::string name, FILE* output = stderr) : name_(std::move(name)), output_(output) {}
  void text(const std::string& name, std::string* target, std::string defaultValue, std::string help);
  void toggle(const std::string& name, bool* target, std::string help);
  // Parses the arguments (without the program name).
  Result<> parse(const std::vector<std::string>& args);
  // Arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of <name>:" and every flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string name, help, defaultValue;
    std::string* text = nullptr;
    bool* toggle = nullptr;
  };
  Result<> failWith(std::string message);
  Flag* find(const std::string& name);
  std::string name_;
  FILE* output_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ostrel::application
