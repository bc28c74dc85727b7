// The release tool end to end: the built binary run as a publisher would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/modules/release/sign.h"
#include "foundation/plugin/sdk.h"
#include "testing/release_fixture.h"
#include "foundation/plugin/publish/publish.h"

extern char** environ;

namespace ostrel::releasetool {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class ReleaseTool : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return temp.file(name); }

  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), OSTREL_RELEASE_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = at(".stdout"), errPath = at(".stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    Ran r;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    int ws = 0;
    EXPECT_EQ(::waitpid(pid, &ws, 0), pid);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return r;
  }

  // The names in directory d, sorted.
  std::vector<std::string> listing(const std::string& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string manifest(const std::string& id, const std::string& version) {
    return json::dump(plugin::toJson(plugin::Manifest{
        .Protocol = 1, .ID = id, .Name = "Name of " + id, .Version = version, .Executable = "plugin.exe",
        .Description = "About " + id, .Operations = {id + ".run"}, .Permissions = {"system.read", "desktop.capture"}}));
  }

  ostrel::testing::TempDir temp;
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, 'e');
};

TEST_F(ReleaseTool, KeygenPackSignVerifyCatalog) {
  // keygen
  Ran r = run({"keygen", "--out", at("keys")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string key = slurp(at("keys/release.key"));
  std::string pub = slurp(at("keys/release.pub"));
  ASSERT_EQ(key.size(), 64u);
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub.back(), '\n');
  pub.pop_back();
  EXPECT_EQ(pub, crypto::hex(crypto::view(std::string_view(key).substr(32))));
  EXPECT_EQ(pub, crypto::hex(crypto::ed25519FromSeed(std::span<const uint8_t, 32>(
                                  reinterpret_cast<const uint8_t*>(key.data()), 32)))
                     .substr(64));
  struct stat st;
  ASSERT_EQ(::stat(at("keys/release.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second keygen into the same place keeps the first key.
  r = run({"keygen", "--out", at("keys")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(at("keys/release.key")), key);

  // pack
  spit(at("plugin.json"), manifest("demo", "1.2.0"));
  spit(at("exe"), elf);
  r = run({"pack", "--manifest", at("plugin.json"), "--exe", at("exe"), "--out", at("demo.zip")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string archive = slurp(at("demo.zip"));
  auto inspected = plugin::inspectPackage(archive);
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_EQ(inspected->executable, elf);
  EXPECT_EQ(inspected->manifest.ID, "demo");
  {
    zip_error_t e;
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &e);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &e);
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zip_get_num_entries(za, 0), 2);
    for (zip_uint64_t i = 0; i < 2; i++) {
      zip_stat_t zs;
      ASSERT_EQ(zip_stat_index(za, i, 0, &zs), 0);
      EXPECT_STREQ(zs.name, i == 0 ? "plugin.json" : "plugin.exe");
      EXPECT_EQ(zs.comp_method, ZIP_CM_DEFLATE);
    }
    zip_discard(za);
  }

  spit(at("other.json"), manifest("other", "0.1"));
  r = run({"pack", "--manifest=" + at("other.json"), "--exe=" + at("exe"), "--out=" + at("other.zip")});
  ASSERT_EQ(r.status, 0) << r.err;

  // sign: defaults to the platform's package os and arch
  r = run({"sign", "--key", at("keys/release.key"), "--file", at("demo.zip"), "--component", "plugin-demo",
           "--version", "1.2.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto build = release::parseBuild(r.out);
  ASSERT_TRUE(build) << build.error().text();
  EXPECT_EQ(build->OS, plugin::packagePlatform().os);
  EXPECT_EQ(build->Arch, plugin::packagePlatform().arch);
  EXPECT_EQ(build->Form, "");
  EXPECT_EQ(build->Component, "plugin-demo");
  EXPECT_EQ(build->Name, "demo.zip");
  EXPECT_EQ(build->SHA256, crypto::hex(crypto::sha256(archive)));
  EXPECT_EQ(build->Size, int64_t(archive.size()));
  EXPECT_EQ(build->Version, "1.2.0");
  EXPECT_TRUE(release::verifyBuildWith(pub, *build, build->Version));
  spit(at("build.json"), r.out);

  r = run({"sign", "--key", at("keys/release.key"), "--file", at("exe"), "--component", "client", "--version", "3",
           "--os", "windows", "--arch", "arm64", "--form", "gui"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto other = release::parseBuild(r.out);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->OS, "windows");
  EXPECT_EQ(other->Arch, "arm64");
  EXPECT_EQ(other->Form, "gui");

  // verify
  r = run({"verify", "--public", pub, "--build", at("build.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  r = run({"verify", "--public", pub, "--build", at("build.json"), "--file", at("demo.zip")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  r = run({"verify", "--public", pub, "--build", at("build.json"), "--file", at("other.zip")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  r = run({"verify", "--public", std::string(64, '0'), "--build", at("build.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this build's signature does not verify"), std::string::npos) << r.err;
  r = run({"verify", "--public", "xyz", "--build", at("build.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("built-in release key is unusable"), std::string::npos) << r.err;
  release::Build edited = *build;
  edited.Version = "1.2.1";
  spit(at("edited.json"), json::dump(release::toJson(edited)));
  r = run({"verify", "--public", pub, "--build", at("edited.json")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this build's signature does not verify"), std::string::npos) << r.err;

  // catalog
  r = run({"catalog", "--key", at("keys/release.key"), "--version", "2024.1", "--out", at("site"), at("demo.zip"),
           at("other.zip")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listing(at("site")), (std::vector<std::string>{"catalog.json", "demo.zip", "other.zip"}));
  EXPECT_EQ(slurp(at("site/demo.zip")), archive);
  auto doc = json::parse(slurp(at("site/catalog.json")));
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->is_object());
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "packages", "downloads"}));
  EXPECT_EQ((*doc)["version"], "2024.1");
  ASSERT_EQ((*doc)["packages"].size(), 2u);
  struct Want {
    std::string id, version, file;
  } wants[] = {{"demo", "1.2.0", "demo.zip"}, {"other", "0.1", "other.zip"}};
  for (size_t i = 0; i < 2; i++) {
    auto p = plugin::packageFromJson((*doc)["packages"][i]);
    ASSERT_TRUE(p) << p.error().text();
    const Want& w = wants[i];
    EXPECT_EQ(p->ID, w.id);
    EXPECT_EQ(p->Name, "Name of " + w.id);
    EXPECT_EQ(p->Description, "About " + w.id);
    EXPECT_EQ(p->Build.Component, "plugin-" + w.id);
    EXPECT_EQ(p->Build.Version, w.version);
    EXPECT_EQ(p->Build.Name, w.file);
    EXPECT_EQ(p->Build.OS, plugin::packagePlatform().os);
    EXPECT_EQ(p->Build.Arch, plugin::packagePlatform().arch);
    EXPECT_TRUE(release::verifyBuildWith(pub, p->Build, p->Build.Version)) << w.id;
    std::string copy = slurp(at("site/" + w.file));
    EXPECT_EQ(p->Build.Size, int64_t(copy.size()));
    EXPECT_EQ(p->Build.SHA256, crypto::hex(crypto::sha256(copy)));
  }
}

TEST_F(ReleaseTool, FailuresLeaveNothingBehind) {
  ASSERT_EQ(run({"keygen", "--out", at("keys")}).status, 0);
  spit(at("good.json"), manifest("demo", "1.0"));
  spit(at("bad.json"), R"({"protocol":1,"id":"Demo"})");
  spit(at("exe"), elf);
  spit(at("mz.exe"), "MZ\x90\x00 a windows program");
  spit(at("junk.zip"), "not a zip");
  fs::create_directory(at("out"));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // part of the error text
  } cases[] = {
      {"no command", {}, "command required\nUsage of ostrel-release:"},
      {"unknown command", {"publish"}, "unknown command publish"},
      {"unknown flag", {"keygen", "--out", at("k2"), "--force", "x"}, "flag provided but not defined: -force\nUsage of ostrel-release keygen:"},
      {"missing flag", {"keygen"}, "--out is required"},
      {"flag without value", {"keygen", "--out"}, "flag needs an argument: -out"},
      {"invalid manifest", {"pack", "--manifest", at("bad.json"), "--exe", at("exe"), "--out", at("out/p.zip")},
       plugin::kErrInvalidManifest},
      {"windows executable", {"pack", "--manifest", at("good.json"), "--exe", at("mz.exe"), "--out", at("out/p.zip")},
       "Linux plugin executable required"},
      {"missing executable", {"pack", "--manifest", at("good.json"), "--exe", at("none"), "--out", at("out/p.zip")},
       "no such file or directory"},
      {"sign without version",
       {"sign", "--key", at("keys/release.key"), "--file", at("exe"), "--component", "c"}, "--version is required"},
      {"sign with a damaged key",
       {"sign", "--key", at("exe"), "--file", at("exe"), "--component", "c", "--version", "1"}, "larger than 64 bytes"},
      {"catalog of a non-package",
       {"catalog", "--key", at("keys/release.key"), "--version", "1", "--out", at("out"), at("junk.zip")},
       "Not a zip archive"},
      {"catalog of a file not named .zip",
       {"catalog", "--key", at("keys/release.key"), "--version", "1", "--out", at("out"), at("exe")},
       "invalid package filename"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
  EXPECT_TRUE(listing(at("out")).empty());
  EXPECT_FALSE(fs::exists(at("k2")));

  // A key file whose public half is not its seed's is refused.
  std::string key = slurp(at("keys/release.key"));
  key[63] ^= 1;
  spit(at("damaged.key"), key);
  Ran r = run({"sign", "--key", at("damaged.key"), "--file", at("exe"), "--component", "c", "--version", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;

  r = run({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage of ostrel-release:\nCommands:\n  catalog\n", 0), 0u) << r.out;
}

}  // namespace
}  // namespace ostrel::releasetool
