// Installs a plugin into a state directory as the plugin base would after a
// catalog download (disabled):
//
//   ostrel_install_test_plugin <state dir> <plugin id> <operation>...
//       the test plugin, signed with the development key, as <plugin id>
//       with the given operations;
//   ostrel_install_test_plugin --catalog <catalog dir> <state dir> <plugin id>
//       the package of <plugin id> from a signed catalog folder (the build's
//       first-party plugins).
//
// Process tests use it to give a real base a plugin to run.
#include <cstdio>

#include "core/json/json.h"
#include "core/modules/configfile/configfile.h"
#include "foundation/plugin/manager.h"
#include "testing/release_fixture.h"

namespace {

int install(const std::string& state, const ostrel::plugin::Package& pkg, std::string_view archive) {
  auto m = ostrel::plugin::NewManager(state + "/plugins");
  if (!m) {
    std::fprintf(stderr, "open: %s\n", m.error().text().c_str());
    return 1;
  }
  if (auto r = (*m)->Install(pkg, archive); !r) {
    std::fprintf(stderr, "install: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

int fromCatalog(const std::string& dir, const std::string& state, const std::string& id) {
  auto text = ostrel::configfile::Read(dir + "/catalog.json", 1 << 20);
  auto catalog = text ? ostrel::json::parse(*text) : ostrel::fail(text.error());
  if (!catalog || !catalog->is_object() || !catalog->contains("packages")) {
    std::fprintf(stderr, "no catalog in %s\n", dir.c_str());
    return 1;
  }
  for (const auto& entry : (*catalog)["packages"]) {
    auto pkg = ostrel::plugin::packageFromJson(entry);
    if (!pkg || pkg->ID != id) continue;
    auto archive = ostrel::configfile::Read(dir + "/" + pkg->Build.Name, 64 << 20);
    if (!archive) {
      std::fprintf(stderr, "read: %s\n", archive.error().text().c_str());
      return 1;
    }
    return install(state, *pkg, *archive);
  }
  std::fprintf(stderr, "no package %s in %s\n", id.c_str(), dir.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--catalog") return fromCatalog(argv[2], argv[3], argv[4]);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <state dir> <plugin id> <operation>...\n"
                         "       %s --catalog <catalog dir> <state dir> <plugin id>\n", argv[0], argv[0]);
    return 2;
  }
  auto manifest = ostrel::testing::sampleManifest(argv[2]);
  manifest.Operations.assign(argv + 3, argv + argc);
  ostrel::testing::TempDir dir;
  auto pkg = ostrel::testing::makeSignedPackage(dir.path(), manifest, OSTREL_TEST_PLUGIN);
  if (!pkg) {
    std::fprintf(stderr, "pack: %s\n", pkg.error().text().c_str());
    return 1;
  }
  return install(argv[1], pkg->package, pkg->archive);
}
