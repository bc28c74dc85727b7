/*
 * Parses command lines into variables the caller owns, with nested commands. Flags and commands
 * are registered first, then parse() writes straight through the stored pointers, keeps the
 * remaining words in rest_ and hands them to the chosen command's own FlagSet. rest() and chosen()
 * follow the same path down afterwards. A syntax failure prints the message with the usage and
 * returns it as an error; values stored before the failure stay stored.
 */
#include "core/flags/flags.h"

#include <algorithm>

namespace ostrel::flags {

void FlagSet::text(const std::string& name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  // Only the pointer is kept, so target must outlive each later parse().
  flags_.push_back(Flag{name, std::move(help), std::move(defaultValue), target, nullptr});
}

void FlagSet::toggle(const std::string& name, bool* target, std::string help) {
  *target = false;
  flags_.push_back(Flag{name, std::move(help), "", nullptr, target});
}

FlagSet& FlagSet::command(const std::string& name, std::string summary) {
  auto& c = commands_[name];
  c.summary = std::move(summary);
  // The child's name carries the parent's, so its usage shows the whole command path. Registering
  // a name again replaces the set, and a reference returned earlier is then no longer valid.
  c.set = std::make_unique<FlagSet>(name_ + " " + name, output_);
  return *c.set;
}

const std::vector<std::string>& FlagSet::rest() const {
  // Once a command is chosen, rest_ at this level still holds the command word and all after it;
  // the innermost set has what was truly left over.
  if (!chosen_.empty()) return commands_.at(chosen_).set->rest();
  return rest_;
}

std::vector<std::string> FlagSet::chosen() const {
  if (chosen_.empty()) return {};
  std::vector<std::string> path{chosen_};
  // Each level adds its own name in front, so a command "add" inside "remote" gives {"remote",
  // "add"}.
  for (auto& c : commands_.at(chosen_).set->chosen()) path.push_back(c);
  return path;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::vector<std::string> FlagSet::names() const {
  std::vector<std::string> out;
  for (const auto& f : flags_) out.push_back(f.name);
  return out;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Pointers are sorted, so flags_ itself keeps its order of registration.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text) out += " string";
    out += "\n    \t" + f->help;
    if (f->text && !f->defaultValue.empty()) out += " (default \"" + f->defaultValue + "\")";
    out += "\n";
  }
  if (!commands_.empty()) {
    out += "Commands:\n";
    for (const auto& [name, c] : commands_) out += "  " + name + "\n    \t" + c.summary + "\n";
  }
  return out;
}

Result<> FlagSet::failWith(std::string message) {
  std::fprintf(output_, "%s\n%s", message.c_str(), usage().c_str());
  return fail(std::move(message));
}

Result<> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A lone "-" is an ordinary word, and like any word without a dash it ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      i++;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Split at the first "=" only: "-o=a=b" sets o to "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when no such flag is registered, so a set may define its own "h" or "help".
      if (name == "help" || name == "h") {
        std::fputs(usage().c_str(), output_);
        return fail(kHelpRequested);
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (f->toggle) {
      // A toggle never takes the following word: in "-v false" v becomes true and "false" ends the
      // flags.
      if (!hasValue) {
        *f->toggle = true;
        continue;
      }
      static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(std::begin(yes), std::end(yes), value) != std::end(yes)) {
        *f->toggle = true;
      } else if (std::find(std::begin(no), std::end(no), value) != std::end(no)) {
        *f->toggle = false;
      } else {
        return failWith("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      // The next word is taken as it stands, even if it begins with a dash, and i moves past it.
      value = args[++i];
    }
    *f->text = value;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  // Clears the choice of an earlier parse, so that rest() does not descend into the old command.
  chosen_.clear();
  if (commands_.empty()) return {};
  if (rest_.empty()) return failWith("command required");
  auto c = commands_.find(rest_.front());
  if (c == commands_.end()) return failWith("unknown command " + rest_.front());
  // Set before the command parses its words, so chosen() names it even when that parse fails.
  chosen_ = c->first;
  return c->second.set->parse({rest_.begin() + 1, rest_.end()});
}

}  // namespace ostrel::flags
