#include "core/modules/release/manifest.h"

#include <gtest/gtest.h>

namespace ostrel::release {
namespace {

TEST(BuildJson, WritesMembersInOrderAndLeavesOutEmptyOptionals) {
  Build b{.OS = "linux", .Arch = "amd64", .Name = "p.zip", .SHA256 = "ab", .Size = 0};
  EXPECT_EQ(json::dump(toJson(b)), R"({"os":"linux","arch":"amd64","name":"p.zip","sha256":"ab","size":0})");

  b.Form = "console";
  b.Component = "plugin-x";
  b.Version = "1.0";
  b.Sig = "c2ln";
  b.Size = 9007199254740993;  // not representable as a double
  std::string text = json::dump(toJson(b));
  EXPECT_EQ(text,
            R"({"os":"linux","arch":"amd64","form":"console","component":"plugin-x","name":"p.zip","sha256":"ab",)"
            R"("size":9007199254740993,"version":"1.0","sig":"c2ln"})");
  auto back = parseBuild(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, b);
}

TEST(BuildJson, DecodingIgnoresUnknownAndRefusesWrongTypes) {
  auto ok = parseBuild(R"({"name":"a.zip","extra":[1,2],"size":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Name, "a.zip");
  EXPECT_EQ(ok->Size, 0);

  for (const char* bad : {R"({"size":"12"})", R"({"size":1.5})", R"({"size":9223372036854775808})",
                          R"({"name":7})", R"({"sig":["x"]})", R"([])", R"("build")"}) {
    EXPECT_FALSE(parseBuild(bad)) << bad;
  }
  auto max = parseBuild(R"({"size":9223372036854775807})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->Size, INT64_MAX);
}

TEST(ManifestJson, RoundTripsWithBuildsInOrder) {
  Manifest m{.Schema = 1, .Version = "2.0", .Updated = "today",
             .Builds = {Build{.OS = "linux", .Arch = "amd64", .Name = "a"}, Build{.OS = "linux", .Arch = "arm64", .Name = "b"}}};
  std::string text = json::dump(toJson(m));
  EXPECT_EQ(text.substr(0, 51), R"({"schema":1,"version":"2.0","updated":"today","buil)");
  auto back = parseManifest(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->Builds.size(), 2u);
  EXPECT_EQ(back->Builds[1].Arch, "arm64");
  EXPECT_FALSE(parseManifest(R"({"builds":{}})"));
  EXPECT_FALSE(parseManifest(R"({"builds":[{"size":"x"}]})"));
}

TEST(BuildDefaults, BlankComponentAndFormTakeTheirDefaults) {
  struct Case {
    std::string stored, component, form;
  } cases[] = {
      {"", "client", "console"},
      {" \t\n", "client", "console"},
      {" x ", " x ", " x "},  // not blank: kept exactly as stored
      {"Plugin-A", "Plugin-A", "Plugin-A"},
  };
  for (const auto& c : cases) {
    Build b{.Form = c.stored, .Component = c.stored};
    EXPECT_EQ(b.component(), c.component) << "[" << c.stored << "]";
    EXPECT_EQ(b.form(), c.form) << "[" << c.stored << "]";
    EXPECT_EQ(SelfID{.Component = c.stored}.component(), c.component);
  }
}

TEST(VersionIn, TrimsTheBuildVersionOrFallsBackToTheManifestsAsStored) {
  struct Case {
    std::string build, manifest, want;
  } cases[] = {
      {" 1.2 ", "9", "1.2"},
      {"", " 9 ", " 9 "},
      {"\t ", "9", "9"},
      {"", "", ""},
      {"1.0", "", "1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build{.Version = c.build}.VersionIn(Manifest{.Version = c.manifest}), c.want) << "[" << c.build << "]";
  }
}

TEST(SelfIDString, NamesComponentPlatformAndFormAsStored) {
  EXPECT_EQ((SelfID{.OS = "linux", .Arch = "amd64", .Form = "console", .Component = "base"}).String(),
            "base linux/amd64 console");
  EXPECT_EQ((SelfID{.OS = "linux", .Arch = "amd64"}).String(), "client linux/amd64 ");
}

TEST(BuildFor, ReturnsTheFirstExactFit) {
  Manifest m{.Builds = {
                 Build{.OS = "linux", .Arch = "amd64", .Name = "console-client"},
                 Build{.OS = "linux", .Arch = "amd64", .Form = "console", .Component = "client", .Name = "second"},
                 Build{.OS = "linux", .Arch = "amd64", .Form = "gui", .Component = "base", .Name = "gui-base"},
                 Build{.OS = "Linux", .Arch = "arm64", .Form = "gui", .Component = "base", .Name = "arm"},
             }};
  struct Case {
    SelfID id;
    std::string want;  // empty: no build fits
  } cases[] = {
      {{"linux", "amd64", "console", ""}, "console-client"},
      {{"linux", "amd64", "console", "client"}, "console-client"},
      {{"linux", "amd64", "console", "  "}, "console-client"},
      {{"linux", "amd64", "", ""}, ""},  // no default on the id's side
      {{"linux", "amd64", "gui", "base"}, "gui-base"},
      {{"linux", "amd64", "GUI", "base"}, ""},
      {{"linux", "arm64", "gui", "base"}, ""},
      {{"Linux", "arm64", "gui", "base"}, "arm"},
      {{"windows", "amd64", "console", ""}, ""},
  };
  for (const auto& c : cases) {
    auto [b, found] = m.BuildFor(c.id);
    EXPECT_EQ(found, !c.want.empty()) << c.id.String();
    EXPECT_EQ(b.Name, c.want) << c.id.String();
    if (!found) {
      EXPECT_EQ(b, Build{});
    }
  }
}

TEST(PackageFileName, OneEntryEndingInZip) {
  for (auto [name, valid] : std::initializer_list<std::pair<std::string_view, bool>>{
           {".zip", true},
           {"a b#.zip", true},
           {"back\\slash.zip", true},
           {"pkg.ZIP", false},
           {"dir/pkg.zip", false},
           {"pkg.zip/", false},
           {"zip", false},
           {"", false},
           {std::string_view("nul\0.zip", 8), false},
       }) {
    EXPECT_EQ(ValidPackageFileName(name), valid) << name;
  }
}

}  // namespace
}  // namespace ostrel::release
