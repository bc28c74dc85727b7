#include "tools/release/commands.h"

#include <functional>
#include <map>
#include <ostream>

#include "core/errors/macros.h"
#include "core/flags/flags.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/release/sign.h"
#include "foundation/plugin/publish/publish.h"

namespace ostrel::releasetool {

namespace {

using namespace plugin::publish;

// The values of every command's flags; each command reads its own.
struct Values {
  std::string out, manifest, exe, key, file, component, version, os, arch, form, publicKey, build;
  std::vector<std::string> rest;
};

// Fails with "--<name> is required" for the first empty one.
Result<> required(std::initializer_list<std::pair<const char*, const std::string*>> flags) {
  for (const auto& [name, value] : flags) {
    if (value->empty()) return fail(strf("--%s is required", name));
  }
  return {};
}

Result<> noPositional(const Values& v) {
  if (!v.rest.empty()) return fail(strf("unexpected argument %s", v.rest.front().c_str()));
  return {};
}

Result<> keygen(const Values& v, std::ostream&) {
  OSTREL_TRY(required({{"out", &v.out}}));
  OSTREL_TRY(noPositional(v));
  auto key = generateKeyPair(v.out);
  if (!key) return fail(key.error());
  return {};
}

Result<> pack(const Values& v, std::ostream&) {
  OSTREL_TRY(required({{"manifest", &v.manifest}, {"exe", &v.exe}, {"out", &v.out}}));
  OSTREL_TRY(noPositional(v));
  // Read with a little room so that an oversize manifest is reported by size.
  OSTREL_ASSIGN_OR_RETURN(auto manifest, configfile::Read(v.manifest, plugin::kMaxManifestSize + 1));
  OSTREL_ASSIGN_OR_RETURN(auto exe, configfile::Read(v.exe, plugin::kMaxPackageSize));
  OSTREL_ASSIGN_OR_RETURN(auto archive, packPackage(manifest, exe));
  return configfile::Write(v.out, archive, configfile::Access::OthersRead);
}

Result<> sign(const Values& v, std::ostream& out) {
  OSTREL_TRY(required({{"key", &v.key}, {"file", &v.file}, {"component", &v.component}, {"version", &v.version}}));
  OSTREL_TRY(noPositional(v));
  OSTREL_ASSIGN_OR_RETURN(auto key, readPrivateKey(v.key));
  SignRequest request{.file = v.file, .component = v.component, .version = v.version, .os = v.os, .arch = v.arch,
                      .form = v.form};
  OSTREL_ASSIGN_OR_RETURN(auto build, signFile(key, request));
  out << json::dump(release::toJson(build)) << "\n";
  return {};
}

Result<> verify(const Values& v, std::ostream& out) {
  OSTREL_TRY(required({{"public", &v.publicKey}, {"build", &v.build}}));
  OSTREL_TRY(noPositional(v));
  OSTREL_ASSIGN_OR_RETURN(auto text, configfile::Read(v.build, 1 << 20));
  auto build = release::parseBuild(text);
  if (!build) return fail(wrapf(build.error(), "%s", v.build.c_str()));
  OSTREL_TRY(release::verifyBuildWith(v.publicKey, *build, build->Version));
  if (!v.file.empty()) {
    OSTREL_TRY(checkFileAgainst(v.file, *build));
  }
  out << "ok\n";
  return {};
}

Result<> catalog(const Values& v, std::ostream&) {
  OSTREL_TRY(required({{"key", &v.key}, {"version", &v.version}, {"out", &v.out}}));
  OSTREL_ASSIGN_OR_RETURN(auto key, readPrivateKey(v.key));
  auto written = writeCatalog(key, v.version, v.out, v.rest);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, FILE* err) {
  Values v;
  const auto& platform = plugin::packagePlatform();
  flags::FlagSet fs("ostrel-release", err);
  fs.command("help", "print this usage");
  auto& keygenFlags = fs.command("keygen", "write DIR/release.key (private, 0600) and DIR/release.pub (public key in hex)");
  keygenFlags.text("out", &v.out, "", "directory DIR for the key files");
  auto& packFlags = fs.command("pack", "write a plugin package holding plugin.json and plugin.exe");
  packFlags.text("manifest", &v.manifest, "", "the plugin.json to pack");
  packFlags.text("exe", &v.exe, "", "the executable to pack as plugin.exe");
  packFlags.text("out", &v.out, "", "the package file to write");
  auto& signFlags = fs.command("sign", "print the signed build record of a file as JSON");
  signFlags.text("key", &v.key, "", "release.key");
  signFlags.text("file", &v.file, "", "the file to describe");
  signFlags.text("component", &v.component, "", "the record's component");
  signFlags.text("version", &v.version, "", "the record's version");
  signFlags.text("os", &v.os, std::string(platform.os), "the record's os");
  signFlags.text("arch", &v.arch, std::string(platform.arch), "the record's arch");
  signFlags.text("form", &v.form, "", "the record's form");
  auto& verifyFlags = fs.command("verify", "print \"ok\" when a record's signature (and its file) check out");
  verifyFlags.text("public", &v.publicKey, "", "the release public key in hex");
  verifyFlags.text("build", &v.build, "", "the build record (JSON)");
  verifyFlags.text("file", &v.file, "", "the file the record describes");
  auto& catalogFlags = fs.command("catalog", "sign packages PKG.zip..., copy them into DIR and write DIR/catalog.json");
  catalogFlags.text("key", &v.key, "", "release.key");
  catalogFlags.text("version", &v.version, "", "the catalog's version");
  catalogFlags.text("out", &v.out, "", "directory DIR for the catalog");

  if (auto parsed = fs.parse(args); !parsed) {
    // The usage has been printed; asking for it is not a failure.
    return parsed.error().text() == flags::kHelpRequested ? 0 : 1;
  }
  std::string command = fs.chosen().front();
  if (command == "help") {
    out << fs.usage();
    return 0;
  }
  v.rest = fs.rest();
  static const std::map<std::string, std::function<Result<>(const Values&, std::ostream&)>> commands = {
      {"keygen", keygen}, {"pack", pack}, {"sign", sign}, {"verify", verify}, {"catalog", catalog},
  };
  if (auto r = commands.at(command)(v, out); !r) {
    std::fprintf(err, "ostrel-release %s: %s\n", command.c_str(), r.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::releasetool
