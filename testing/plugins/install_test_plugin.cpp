// Installs the test plugin, signed with the development key, into a state
// directory as the plugin base would after a catalog download (disabled):
//
//   ostrel_install_test_plugin <state dir> <plugin id> <operation>...
//
// Process tests use it to give a real base a plugin to run.
#include <cstdio>

#include "foundation/plugin/manager.h"
#include "testing/release_fixture.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <state dir> <plugin id> <operation>...\n", argv[0]);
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
  auto m = ostrel::plugin::NewManager(std::string(argv[1]) + "/plugins");
  if (!m) {
    std::fprintf(stderr, "open: %s\n", m.error().text().c_str());
    return 1;
  }
  if (auto r = (*m)->Install(pkg->package, pkg->archive); !r) {
    std::fprintf(stderr, "install: %s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
