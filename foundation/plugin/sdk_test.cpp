#include "foundation/plugin/sdk.h"

#include <gtest/gtest.h>

namespace ostrel::plugin {
namespace {

Manifest good() {
  return Manifest{.Protocol = 1, .ID = "demo", .Name = "Demo", .Version = "1.0.0", .Executable = "plugin.exe",
                  .Operations = {"demo.echo", "demo.ping"}, .Permissions = {"system.read"}};
}

std::string errorOf(const Result<>& r) { return r ? "ok" : r.error().text(); }

TEST(ValidID, FollowsThePattern) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(48, 'a'), true},
      {"a" + std::string(47, '-'), true},
      {"demo-2", true},
      {std::string(49, 'a'), false},
      {"1abc", false},
      {"-abc", false},
      {"Abc", false},
      {"aBc", false},
      {"a_b", false},
      {"a.b", false},
      {"", false},
      {"abc\n", false},
      {"abc ", false},
      {std::string("ab\0c", 4), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidPluginID(c.id), c.ok) << "[" << c.id << "]";
}

TEST(Validate, FirstFailureDecides) {
  const std::string op64(64, 'o');
  struct Case {
    const char* what;
    void (*edit)(Manifest&);
    std::string want;
  } cases[] = {
      {"good", [](Manifest&) {}, "ok"},
      {"protocol 0", [](Manifest& m) { m.Protocol = 0; }, kErrInvalidManifest},
      {"protocol 2", [](Manifest& m) { m.Protocol = 2; }, kErrInvalidManifest},
      {"bad id", [](Manifest& m) { m.ID = "Demo"; }, kErrInvalidManifest},
      {"empty name", [](Manifest& m) { m.Name = ""; }, kErrInvalidManifest},
      {"name of one space", [](Manifest& m) { m.Name = " "; }, "ok"},
      {"empty version", [](Manifest& m) { m.Version = ""; }, kErrInvalidManifest},
      {"executable case", [](Manifest& m) { m.Executable = "Plugin.exe"; }, kErrInvalidManifest},
      {"executable empty", [](Manifest& m) { m.Executable = ""; }, kErrInvalidManifest},
      {"no operations", [](Manifest& m) { m.Operations.clear(); }, kErrInvalidManifest},
      {"64 operations",
       [](Manifest& m) {
         m.Operations.clear();
         for (int i = 0; i < 64; i++) m.Operations.push_back("op" + std::to_string(i));
       },
       "ok"},
      {"65 operations",
       [](Manifest& m) {
         m.Operations.clear();
         for (int i = 0; i < 65; i++) m.Operations.push_back("op" + std::to_string(i));
       },
       kErrInvalidManifest},
      {"no permissions", [](Manifest& m) { m.Permissions.clear(); }, kErrInvalidManifest},
      {"8 permissions repeating", [](Manifest& m) { m.Permissions.assign(8, "desktop.input"); }, "ok"},
      {"9 permissions", [](Manifest& m) { m.Permissions.assign(9, "desktop.input"); }, kErrInvalidManifest},
      {"all four permissions",
       [](Manifest& m) { m.Permissions = {"system.read", "process.execute", "desktop.capture", "desktop.input"}; },
       "ok"},
      {"operation of 64 bytes", [](Manifest& m) { m.Operations = {std::string(64, 'o')}; }, "ok"},
      {"operation of 65 bytes", [](Manifest& m) { m.Operations = {std::string(65, 'o')}; }, kErrOperation},
      {"empty operation", [](Manifest& m) { m.Operations = {"a", ""}; }, kErrOperation},
      {"repeated operation", [](Manifest& m) { m.Operations = {"a", "b", "a"}; }, kErrOperation},
      {"operations differing in case", [](Manifest& m) { m.Operations = {"a", "A"}; }, "ok"},
      {"unknown permission", [](Manifest& m) { m.Permissions = {"system.read", "system.write"}; },
       "unknown permission system.write"},
      {"permission case", [](Manifest& m) { m.Permissions = {"System.read"}; }, "unknown permission System.read"},
      {"operation wins over permission",
       [](Manifest& m) {
         m.Operations = {"a", "a"};
         m.Permissions = {"nope"};
       },
       kErrOperation},
      {"list sizes win over operations",
       [](Manifest& m) {
         m.Operations = {"a", "a"};
         m.Permissions.assign(9, "system.read");
       },
       kErrInvalidManifest},
  };
  for (const auto& c : cases) {
    Manifest m = good();
    c.edit(m);
    EXPECT_EQ(errorOf(m.Validate()), c.want) << c.what;
  }
}

TEST(Allows, ComparesOperationsExactly) {
  Manifest m = good();
  EXPECT_TRUE(m.Allows("demo.echo"));
  EXPECT_TRUE(m.Allows("demo.ping"));
  EXPECT_FALSE(m.Allows("Demo.echo"));
  EXPECT_FALSE(m.Allows("demo.echo "));
  EXPECT_FALSE(m.Allows("demo"));
  EXPECT_FALSE(m.Allows(""));
}

TEST(ManifestJson, WritesEveryMemberInOrder) {
  EXPECT_EQ(json::dump(toJson(Manifest{})),
            R"({"protocol":0,"id":"","name":"","version":"","executable":"","description":"","operations":[],"permissions":[]})");
  Manifest m = good();
  m.Description = "<b>&";
  std::string text = json::dump(toJson(m));
  EXPECT_EQ(text,
            R"({"protocol":1,"id":"demo","name":"Demo","version":"1.0.0","executable":"plugin.exe",)"
            R"("description":"\u003cb\u003e\u0026","operations":["demo.echo","demo.ping"],"permissions":["system.read"]})");
  auto back = parseManifest(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(ManifestJson, IgnoresUnknownMembersAndRefusesWrongTypes) {
  auto m = parseManifest(R"({"protocol":1,"id":"x","extra":{"a":1},"operations":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->ID, "x");
  EXPECT_TRUE(m->Operations.empty());
  for (const char* bad : {R"({"protocol":"1"})", R"({"protocol":1.0})", R"({"id":1})", R"({"operations":"a"})",
                          R"({"permissions":[1]})", R"([])", R"(null)", R"({"protocol":1} x)"}) {
    EXPECT_FALSE(parseManifest(bad)) << bad;
  }
}

TEST(PackageJson, RoundTripsWithTheBuildRecord) {
  Package p{.ID = "demo", .Name = "Demo", .Description = "",
            .Build = release::Build{.OS = "linux", .Arch = "amd64", .Component = "plugin-demo", .Name = "demo.zip",
                                    .SHA256 = "00", .Size = 5, .Version = "1", .Sig = "c2ln"}};
  std::string text = json::dump(toJson(p));
  EXPECT_EQ(text,
            R"({"id":"demo","name":"Demo","description":"","build":{"os":"linux","arch":"amd64","component":"plugin-demo",)"
            R"("name":"demo.zip","sha256":"00","size":5,"version":"1","sig":"c2ln"}})");
  auto back = parsePackage(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
  EXPECT_FALSE(parsePackage(R"({"build":{"size":"5"}})"));
  EXPECT_FALSE(parsePackage(R"({"build":[]})"));
}

TEST(CatalogJson, KeepsOrderNullListsAndUnknownMembers) {
  Package p{.ID = "demo", .Name = "Demo", .Description = "d",
            .Build = release::Build{.Component = "plugin-demo", .Name = "demo.zip", .SHA256 = "00", .Size = 5,
                                    .Version = "1", .Sig = "c2ln"}};
  Catalog c{.Version = "2024.1", .Packages = std::vector<Package>{p, p},
            .Downloads = std::vector<release::Build>{release::Build{.Component = "client", .Name = "c.exe"}}};
  std::string text = json::dump(toJson(c));
  EXPECT_EQ(text.rfind(R"({"version":"2024.1","packages":[{"id":"demo","name":"Demo","description":"d","build":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(],"downloads":[{)"), std::string::npos) << text;
  auto back = parseCatalog(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  // Missing and null lists stay absent and are written as null; [] stays [].
  EXPECT_EQ(json::dump(toJson(Catalog{})), R"({"version":"","packages":null,"downloads":null})");
  auto sparse = parseCatalog(R"({"packages":[],"downloads":null,"signed":true,"version":"v"})");
  ASSERT_TRUE(sparse) << sparse.error().text();
  EXPECT_EQ(json::dump(toJson(*sparse)), R"({"version":"v","packages":[],"downloads":null})");

  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"[]", "catalog: not a JSON object"},
      {R"({"version":1})", "catalog: \"version\" is not a string"},
      {R"({"packages":{}})", "catalog: \"packages\" is not an array"},
      {R"({"packages":[{"id":5}]})", "package: \"id\" is not a string"},
      {R"({"downloads":[{"size":"5"}]})", "is not a 64-bit integer"},
  };
  for (const auto& b : bad) {
    auto r = parseCatalog(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << r.error().text();
  }
}

TEST(PackagePlatform, AcceptsOnlyThisPlatformsExecutables) {
  const auto& p = packagePlatform();
  EXPECT_EQ(p.os, "linux");
  EXPECT_TRUE(p.arch == "amd64" || p.arch == "arm64");
  EXPECT_EQ(errorOf(checkExecutable(std::string("\x7f" "ELF", 4))), "ok");
  EXPECT_EQ(errorOf(checkExecutable(std::string("\x7f" "ELF\x02 whatever", 14))), "ok");
  for (std::string bad : {std::string(""), std::string("\x7f" "EL"), std::string("MZ\x90\x00", 4),
                          std::string("\x7f" "elf"), std::string(" \x7f" "ELF")}) {
    EXPECT_EQ(errorOf(checkExecutable(bad)), "Linux plugin executable required") << bad;
  }
}

}  // namespace
}  // namespace ostrel::plugin
