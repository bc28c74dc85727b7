#include "tools/release/commands.h"

#include <functional>
#include <map>
#include <ostream>
#include <set>

#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"
#include "tools/release/publish.h"

namespace ostrel::releasetool {

namespace {

constexpr const char* kUsage =
    "Usage of ostrel-release:\n"
    "  ostrel-release keygen --out DIR\n"
    "      write DIR/release.key (private, 0600) and DIR/release.pub (public key in hex)\n"
    "  ostrel-release pack --manifest plugin.json --exe FILE --out PKG.zip\n"
    "      write a plugin package holding plugin.json and plugin.exe\n"
    "  ostrel-release sign --key release.key --file FILE --component NAME --version V\n"
    "                      [--os OS] [--arch ARCH] [--form F]\n"
    "      print the signed build record of FILE as JSON\n"
    "  ostrel-release verify --public HEX --build BUILD.json [--file FILE]\n"
    "      print \"ok\" when the record's signature (and FILE) check out\n"
    "  ostrel-release catalog --key release.key --version V --out DIR PKG.zip...\n"
    "      sign packages, copy them into DIR and write DIR/catalog.json\n";

// Parsed arguments of one command: flags by name, then positional arguments.
struct Args {
  std::map<std::string, std::string> flags;
  std::vector<std::string> positional;

  const std::string* get(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? nullptr : &it->second;
  }
};

// Flags are "-name value", "--name value" or "--name=value"; every flag takes
// a value. Arguments that do not start with "-" are positional.
Result<Args> parse(const std::vector<std::string>& args, const std::set<std::string>& known,
                   const std::set<std::string>& required) {
  Args a;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      a.positional.push_back(s);
      continue;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (!known.contains(name)) return fail(strf("unknown flag %s", s.c_str()));
      if (i + 1 >= args.size()) return fail(strf("flag needs a value: %s", s.c_str()));
      value = args[++i];
    }
    if (!known.contains(name)) return fail(strf("unknown flag %s", s.c_str()));
    if (!a.flags.emplace(name, value).second) return fail(strf("flag given twice: --%s", name.c_str()));
  }
  for (const auto& r : required) {
    if (!a.flags.contains(r)) return fail(strf("--%s is required", r.c_str()));
  }
  return a;
}

Result<> noPositional(const Args& a) {
  if (!a.positional.empty()) return fail(strf("unexpected argument %s", a.positional.front().c_str()));
  return {};
}

Result<> keygen(const Args& a, std::ostream&) {
  if (auto r = noPositional(a); !r) return r;
  auto key = generateKeyPair(*a.get("out"));
  if (!key) return fail(key.error());
  return {};
}

Result<> pack(const Args& a, std::ostream&) {
  if (auto r = noPositional(a); !r) return r;
  // Read with a little room so that an oversize manifest is reported by size.
  auto manifest = readFile(*a.get("manifest"), plugin::kMaxManifestSize + 1);
  if (!manifest) return fail(manifest.error());
  auto exe = readFile(*a.get("exe"), plugin::kMaxPackageSize);
  if (!exe) return fail(exe.error());
  auto archive = packPackage(*manifest, *exe);
  if (!archive) return fail(archive.error());
  return configfile::Write(*a.get("out"), *archive, 0644);
}

Result<> sign(const Args& a, std::ostream& out) {
  if (auto r = noPositional(a); !r) return r;
  auto key = readPrivateKey(*a.get("key"));
  if (!key) return fail(key.error());
  const auto& platform = plugin::packagePlatform();
  auto flag = [&](const char* name, std::string_view fallback) {
    const std::string* v = a.get(name);
    return v ? *v : std::string(fallback);
  };
  SignRequest request{.file = *a.get("file"), .component = *a.get("component"), .version = *a.get("version"),
                      .os = flag("os", platform.os), .arch = flag("arch", platform.arch), .form = flag("form", "")};
  auto build = signFile(*key, request);
  if (!build) return fail(build.error());
  out << json::dump(release::toJson(*build)) << "\n";
  return {};
}

Result<> verify(const Args& a, std::ostream& out) {
  if (auto r = noPositional(a); !r) return r;
  auto text = readFile(*a.get("build"), 1 << 20);
  if (!text) return fail(text.error());
  auto build = release::parseBuild(*text);
  if (!build) return fail(wrapf(build.error(), "%s", a.get("build")->c_str()));
  if (auto r = release::verifyBuildWith(*a.get("public"), *build, build->Version); !r) return r;
  if (const std::string* file = a.get("file")) {
    if (auto r = checkFileAgainst(*file, *build); !r) return r;
  }
  out << "ok\n";
  return {};
}

Result<> catalog(const Args& a, std::ostream&) {
  auto key = readPrivateKey(*a.get("key"));
  if (!key) return fail(key.error());
  auto entries = writeCatalog(*key, *a.get("version"), *a.get("out"), a.positional);
  if (!entries) return fail(entries.error());
  return {};
}

struct Command {
  std::set<std::string> known, required;
  std::function<Result<>(const Args&, std::ostream&)> fn;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"keygen", {{"out"}, {"out"}, keygen}},
      {"pack", {{"manifest", "exe", "out"}, {"manifest", "exe", "out"}, pack}},
      {"sign",
       {{"key", "file", "component", "version", "os", "arch", "form"}, {"key", "file", "component", "version"}, sign}},
      {"verify", {{"public", "build", "file"}, {"public", "build"}, verify}},
      {"catalog", {{"key", "version", "out"}, {"key", "version", "out"}, catalog}},
  };
  return table;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 1;
  }
  if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    out << kUsage;
    return 0;
  }
  auto it = commands().find(args[0]);
  if (it == commands().end()) {
    err << "unknown command " << args[0] << "\n" << kUsage;
    return 1;
  }
  auto parsed = parse({args.begin() + 1, args.end()}, it->second.known, it->second.required);
  if (!parsed) {
    err << "ostrel-release " << args[0] << ": " << parsed.error().text() << "\n";
    return 1;
  }
  if (auto r = it->second.fn(*parsed, out); !r) {
    err << "ostrel-release " << args[0] << ": " << r.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace ostrel::releasetool
