/*
 * Turns a settings file into flags that can stand before the command line's own. configFlag finds
 * the file's path in the arguments, parseSettings checks its text line by line and stops at the
 * first error, and settingsAsFlags rewrites the pairs in file order.
 */
#include "cloud/cmd/ostrel-cloud/settings.h"

#include <algorithm>

#include "core/strings/strings.h"

namespace ostrel::cloud::app {

Result<Settings> parseSettings(const std::string& path, const std::string& text,
                               const std::vector<std::string>& known) {
  Settings out;
  size_t lineNo = 0;
  // A last line without a line feed ends at text.size(); at then becomes size + 1, which ends the
  // loop.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    lineNo++;
    line = strings::Trim(line, strings::Space::ascii);
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&](const std::string& what) { return fail(strf("%s:%zu: %s", path.c_str(), lineNo, what.c_str())); };
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return bad("want NAME = VALUE");
    std::string name(strings::Trim(line.substr(0, eq), strings::Space::ascii));
    std::string value(strings::Trim(line.substr(eq + 1), strings::Space::ascii));
    if (name.starts_with("-")) return bad(strf("write the setting without dashes: %s", name.c_str()));
    // Tested ahead of the known names, since "config" may be among them and would otherwise be
    // accepted.
    if (name == "config") return bad("a settings file cannot name another one");
    if (std::find(known.begin(), known.end(), name) == known.end())
      return bad(strf("unknown setting %s", name.c_str()));
    // The size test keeps a lone quote as it is: without it, one character would count as both the
    // opening and the closing quote.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (const auto& [n, _] : out)
      if (n == name) return bad(strf("%s is set twice", name.c_str()));
    out.emplace_back(name, value);
  }
  return out;
}

std::optional<std::string> configFlag(const std::vector<std::string>& args) {
  std::optional<std::string> found;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--" || !a.starts_with("-")) break;
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    if (name == "config") {
      // The word after -config is taken even if it starts with a dash. As the last word, -config
      // sets nothing; when given twice, the later value wins.
      if (i + 1 < args.size()) found = args[++i];
      continue;
    }
    if (name.starts_with("config=")) {
      found = name.substr(7);
      continue;
    }
    // Another flag's value as the next word: "-data DIR". Switches that
    // take no value are none of the cloud's.
    if (name.find('=') == std::string::npos && name != "h" && name != "help") i++;
  }
  return found;
}

std::vector<std::string> settingsAsFlags(const Settings& settings) {
  std::vector<std::string> out;
  // Joining with "=" keeps name and value in one word, so an empty value or one starting with a
  // dash stays with its flag.
  for (const auto& [name, value] : settings) out.push_back("-" + name + "=" + value);
  return out;
}

}  // namespace ostrel::cloud::app
