// Installation records: Install, List, Enable, Remove and the scan of
// NewManager, with real signed packages of the test plugin.
#include "foundation/plugin/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testing/crash_testing.h"
#include "testing/manager_testing.h"

namespace ostrel::plugin {
namespace {

using namespace testsupport;
using ostrel::testing::TempDir;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ostrel::testing::devKeyIsBuiltIn()) << "tests need the development release key"; }

  std::string root() const { return tmp_.file("state/plugins"); }
  std::string dir(const std::string& id) const { return root() + "/" + id; }

  std::unique_ptr<Manager> open() {
    auto m = NewManager(root(), clock_);
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }

  static Result<> install(Manager& m, const TestPackage& p) { return m.Install(p.package, p.archive); }

  static const Installed* find(const std::vector<Installed>& list, const std::string& id) {
    for (const auto& r : list)
      if (r.Manifest.ID == id) return &r;
    return nullptr;
  }

  std::vector<std::string> rootEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  FakeClock clock_;
};

TEST_F(ManagerTest, InstallStoresPackageAndRecord) {
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(modeOf(tmp_.file("state")), 0700) << "parents are created private too";
  EXPECT_EQ(modeOf(root()), 0700);

  const auto& p = testPackage(manifestFor("alpha", "1.0.0", {"echo"}));
  ASSERT_TRUE(install(*m, p));

  EXPECT_EQ(modeOf(dir("alpha")), 0700);
  EXPECT_EQ(modeOf(dir("alpha") + "/package.zip"), 0600);
  EXPECT_EQ(modeOf(dir("alpha") + "/installed.json"), 0600);
  EXPECT_EQ(modeOf(dir("alpha") + "/plugin.exe"), -1) << "installing starts nothing";
  EXPECT_EQ(readFile(dir("alpha") + "/package.zip"), p.archive);

  Installed want;
  want.Manifest = manifestFor("alpha", "1.0.0", {"echo"});
  want.Build = p.package.Build;
  want.Path = dir("alpha") + "/package.zip";
  std::string record = readFile(dir("alpha") + "/installed.json");
  EXPECT_EQ(record, json::dump(toJson(want)));
  EXPECT_TRUE(record.starts_with(R"({"manifest":{"protocol":1,"id":"alpha",)")) << record;
  EXPECT_TRUE(record.ends_with(R"(,"enabled":false,"running":false,"quarantined":false})")) << record;

  auto list = m->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], want);

  // Loaded again as it was stored.
  m.reset();
  auto again = open();
  ASSERT_TRUE(again);
  auto reloaded = again->List();
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0], want);
}

// Every refusal leaves the disk as it was.
TEST_F(ManagerTest, InstallRefusals) {
  const Manifest base = manifestFor("alpha", "1.0.0", {"echo"});
  const TestPackage& good = testPackage(base);
  auto resign = [](Package& p) { ostrel::testing::signWithDevKey(p.Build); };
  std::string notZip = "this is not a zip archive";
  std::string notZipError = inspectPackage(notZip).error().text();

  struct Case {
    const char* name;
    std::function<void(Package&, std::string&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"capital in id",
       [&](Package& p, std::string&) {
         p.ID = "Alpha";
         p.Build.Component = "plugin-Alpha";
         resign(p);
       },
       kErrIdentity},
      {"no component (no default applies)",
       [&](Package& p, std::string&) {
         p.Build.Component = "";
         resign(p);
       },
       kErrIdentity},
      {"component of another plugin",
       [&](Package& p, std::string&) {
         p.Build.Component = "plugin-beta";
         resign(p);
       },
       kErrIdentity},
      {"other os", [](Package& p, std::string&) { p.Build.OS = "windows"; }, kErrIdentity},
      {"other arch", [](Package& p, std::string&) { p.Build.Arch = "mips"; }, kErrIdentity},
      {"unsigned", [](Package& p, std::string&) { p.Build.Sig = ""; }, release::kNotSigned},
      {"version changed after signing", [](Package& p, std::string&) { p.Build.Version = "1.0.1"; },
       release::kBadSignature},
      {"size", [](Package& p, std::string&) { p.Build.Size++; }, kErrPackageDigest},
      {"upper-case digest",
       [&](Package& p, std::string&) {
         std::transform(p.Build.SHA256.begin(), p.Build.SHA256.end(), p.Build.SHA256.begin(), ::toupper);
         resign(p);
       },
       kErrPackageDigest},
      {"archive changed", [](Package&, std::string& a) { a[a.size() / 2] ^= 1; }, kErrPackageDigest},
      {"not an archive",
       [&](Package& p, std::string& a) {
         a = notZip;
         p.Build = ostrel::testing::devSignedBuild(a, "alpha.zip", "plugin-alpha", "1.0.0");
       },
       notZipError},
      {"not an executable of this platform",
       [&](Package& p, std::string& a) {
         a = *ostrel::testing::zipArchive({{"plugin.json", json::dump(toJson(base))}, {"plugin.exe", "MZ windows"}});
         p.Build = ostrel::testing::devSignedBuild(a, "alpha.zip", "plugin-alpha", "1.0.0");
       },
       "Linux plugin executable required"},
      {"manifest of another plugin",
       [&](Package& p, std::string& a) {
         a = testPackage(manifestFor("beta", "1.0.0", {"echo"})).archive;
         p.Build = ostrel::testing::devSignedBuild(a, "alpha.zip", "plugin-alpha", "1.0.0");
       },
       kErrManifestIdentity},
      {"manifest of another version",
       [&](Package& p, std::string& a) {
         p.Build = ostrel::testing::devSignedBuild(a, "alpha.zip", "plugin-alpha", "1.0.1");
       },
       kErrManifestIdentity},
  };
  auto m = open();
  ASSERT_TRUE(m);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package p = good.package;
    std::string archive = good.archive;
    c.change(p, archive);
    auto r = m->Install(p, archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(m->List().empty());
    EXPECT_TRUE(rootEntries().empty());
  }
  ASSERT_TRUE(install(*m, good)) << "the unchanged package installs";
}

// Versions compare part by part, numerically where both parts are numbers
// (the full order is version_test's table); an equal version installs again.
TEST_F(ManagerTest, UpdatesRefuseDowngradesByVersionOrder) {
  struct Case {
    std::string installed, next;
    bool ok;
  } cases[] = {
      {"1.9.0", "1.10.0", true},  {"1.10.0", "1.9.0", false}, {"1.9.0", "1.9.1", true},
      {"1.9.0", "1.9.0", true},   {"1.9.1", "1.9", false},    {"1.9", "1.9.1", true},
      {"2.0.0", "10.0.0", true},  {"10.0.0", "2.0.0", false}, {"1.0.0", "1.0.0a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " -> " + c.next);
    TempDir where;
    auto m = NewManager(where.path(), clock_);
    ASSERT_TRUE(m);
    ASSERT_TRUE(install(**m, testPackage(manifestFor("alpha", c.installed, {"echo"}))));
    auto r = install(**m, testPackage(manifestFor("alpha", c.next, {"echo"})));
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().text(), kErrDowngrade);
    }
    EXPECT_EQ((*m)->List().at(0).Manifest.Version, c.ok ? c.next : c.installed);
    std::string stored = readFile(where.path() + "/alpha/installed.json");
    EXPECT_EQ(parseInstalled(stored)->Manifest.Version, c.ok ? c.next : c.installed);
  }
}

TEST_F(ManagerTest, EnabledPluginIsNeitherUpdatedNorRemoved) {
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(install(*m, testPackage(manifestFor("alpha", "1.0.0", {"echo"}))));
  ASSERT_TRUE(m->Enable("alpha", true));
  EXPECT_TRUE(parseInstalled(readFile(dir("alpha") + "/installed.json"))->Enabled);
  ASSERT_TRUE(m->Enable("alpha", true)) << "enabling again saves again";
  for (const char* v : {"0.1.0", "1.0.0", "2.0.0"}) {
    auto r = install(*m, testPackage(manifestFor("alpha", v, {"echo"})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrDisableBeforeUpdate);
  }
  auto r = m->Remove("alpha");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kErrDisableBeforeRemove);
  EXPECT_TRUE(fs::exists(dir("alpha")));

  ASSERT_TRUE(m->Enable("alpha", false));
  EXPECT_FALSE(parseInstalled(readFile(dir("alpha") + "/installed.json"))->Enabled);
  ASSERT_TRUE(m->Remove("alpha"));
  EXPECT_FALSE(fs::exists(dir("alpha")));
  EXPECT_TRUE(m->List().empty());

  for (auto res : {m->Remove("alpha"), m->Enable("alpha", true), m->Enable("nobody", false)}) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), kErrNotInstalled);
  }
  m.reset();
  EXPECT_TRUE(open()->List().empty());
}

TEST_F(ManagerTest, ScanVerifiesAndQuarantines) {
  {
    auto m = open();
    ASSERT_TRUE(m);
    for (const char* id : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota"}) {
      ASSERT_TRUE(install(*m, testPackage(manifestFor(id, "1.0.0", {std::string(id) + ".op"}))));
    }
    ASSERT_TRUE(m->Enable("alpha", true));
  }
  auto record = [&](const std::string& id) { return dir(id) + "/installed.json"; };
  // beta: one byte of the package changed.
  std::string zip = readFile(dir("beta") + "/package.zip");
  zip[100] ^= 0x20;
  writeFile(dir("beta") + "/package.zip", zip);
  // gamma: the signed version edited in the record.
  auto g = parseInstalled(readFile(record("gamma")));
  g->Build.Version = "1.0.1";
  writeFile(record("gamma"), json::dump(toJson(*g)));
  // delta: a record one byte over the bound; epsilon: exactly at it.
  std::string d = readFile(record("delta"));
  writeFile(record("delta"), d + std::string(kMaxRecordSize + 1 - d.size(), ' '));
  std::string e = readFile(record("epsilon"));
  writeFile(record("epsilon"), e + std::string(kMaxRecordSize - e.size(), ' '));
  // zeta: the record of another plugin.
  writeFile(record("zeta"), readFile(record("alpha")));
  // eta: the record cannot be read.
  fs::remove(record("eta"));
  fs::create_directory(record("eta"));
  // theta: not a record (a member of the wrong type).
  auto t = json::parse(readFile(record("theta")));
  (*t)["enabled"] = "yes";
  writeFile(record("theta"), json::dump(*t));
  // iota: the manifest in the record fails validation.
  auto i = parseInstalled(readFile(record("iota")));
  i->Manifest.Permissions = {"network.any"};
  writeFile(record("iota"), json::dump(toJson(*i)));
  // Entries that are not installations, left alone.
  fs::create_directory(dir("kappa"));
  writeFile(dir("kappa") + "/note.txt", "no record here");
  for (const char* bad : {"Lambda", "mu_nu", "1xi"}) {
    fs::create_directory(dir(bad));
    writeFile(dir(bad) + "/installed.json", readFile(record("alpha")));
  }
  writeFile(dir("omicron"), "a file");
  fs::create_directory_symlink(dir("alpha"), dir("pi"));

  auto m = open();
  ASSERT_TRUE(m) << "damage never fails the scan";
  auto list = m->List();
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r.Manifest.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "delta", "epsilon", "eta", "gamma", "iota", "theta", "zeta"}));

  struct Want {
    const char* id;
    std::string error;  // empty: healthy
  } wants[] = {
      {"alpha", ""},
      {"beta", kErrDigest},
      {"gamma", release::kBadSignature},
      {"delta", "invalid plugin installation delta"},
      {"epsilon", ""},
      {"zeta", "invalid plugin installation zeta"},
      {"eta", "read " + record("eta") + ": is a directory"},
      {"theta", "invalid plugin installation theta"},
      {"iota", "invalid plugin installation iota"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    const Installed* r = find(list, w.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Quarantined, !w.error.empty());
    EXPECT_EQ(r->Error, w.error);
    EXPECT_EQ(r->Path, dir(w.id) + "/package.zip");
    EXPECT_EQ(r->Enabled, std::string(w.id) == "alpha") << "a healthy record keeps its stored state";
    if (w.error.empty()) continue;
    Installed q;
    q.Manifest.ID = w.id;
    q.Manifest.Name = std::string("异常插件 ") + w.id;
    q.Manifest.Description = "安装数据损坏，请重新安装";
    q.Quarantined = true;
    q.Error = w.error;
    q.Path = dir(w.id) + "/package.zip";
    EXPECT_EQ(*r, q);
    EXPECT_NE(json::dump(toJson(*r)).find(R"("operations":[],"permissions":[])"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(dir("kappa") + "/note.txt")) << "a directory without a record is left as it is";
  EXPECT_EQ(readFile(record("delta")).size(), size_t(kMaxRecordSize + 1)) << "quarantine writes nothing";
}

TEST_F(ManagerTest, QuarantineRecordLifecycle) {
  {
    auto m = open();
    ASSERT_TRUE(m);
    ASSERT_TRUE(install(*m, testPackage(manifestFor("alpha", "2.0.0", {"echo"}))));
  }
  std::string zip = readFile(dir("alpha") + "/package.zip");
  writeFile(dir("alpha") + "/package.zip", zip + "x");

  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->List().at(0).Quarantined);
  EXPECT_EQ(m->List().at(0).Error, kErrDigest);
  auto r = m->Enable("alpha", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kErrQuarantined);

  // Disabling succeeds and stores the quarantine record, which does not load.
  ASSERT_TRUE(m->Enable("alpha", false));
  EXPECT_EQ(readFile(dir("alpha") + "/installed.json"), json::dump(toJson(m->List().at(0))));
  m.reset();
  m = open();
  EXPECT_EQ(m->List().at(0).Error, "invalid plugin installation alpha");

  // Any version installs over a quarantine record (its version is empty).
  ASSERT_TRUE(install(*m, testPackage(manifestFor("alpha", "0.0.1", {"echo"}))));
  auto healthy = m->List().at(0);
  EXPECT_FALSE(healthy.Quarantined);
  EXPECT_EQ(healthy.Error, "");
  EXPECT_EQ(healthy.Manifest.Version, "0.0.1");

  // A quarantine record can be removed with its directory.
  writeFile(dir("alpha") + "/package.zip", "damaged");
  m.reset();
  m = open();
  ASSERT_TRUE(m->List().at(0).Quarantined);
  ASSERT_TRUE(m->Remove("alpha"));
  EXPECT_FALSE(fs::exists(dir("alpha")));
  EXPECT_TRUE(m->List().empty());
}

TEST_F(ManagerTest, FailedSaveKeepsTheOldState) {
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(install(*m, testPackage(manifestFor("alpha", "1.0.0", {"echo"}))));
  // A non-empty directory where the record goes: the atomic rename fails.
  fs::remove(dir("alpha") + "/installed.json");
  fs::create_directories(dir("alpha") + "/installed.json/blocker");
  auto r = m->Enable("alpha", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("rename onto " + dir("alpha") + "/installed.json: ")) << r.error().text();
  EXPECT_FALSE(m->List().at(0).Enabled);

  // Install: the working installation stays as it was, on disk too.
  auto next = install(*m, testPackage(manifestFor("alpha", "1.1.0", {"echo"})));
  ASSERT_FALSE(next);
  EXPECT_EQ(m->List().at(0).Manifest.Version, "1.0.0");
  EXPECT_EQ(readFile(dir("alpha") + "/package.zip"), testPackage(manifestFor("alpha", "1.0.0", {"echo"})).archive);
  EXPECT_FALSE(fs::exists(dir("alpha") + "/" + kStagedPackageFile));
}

// Install and Remove killed after each of their writes: the next load finds
// the plugin as it was or as it was meant to become, never quarantined, its
// package the one its record names, and no package left waiting.
TEST_F(ManagerTest, EveryCrashPointLeavesTheOldOrTheNewInstallation) {
  const TestPackage& v1 = testPackage(manifestFor("alpha", "1.0.0", {"echo"}));
  const TestPackage& v2 = testPackage(manifestFor("alpha", "1.1.0", {"echo"}));
  struct Case {
    const char* name;
    const TestPackage* before;  // installed first; null: nothing
    std::function<Result<>(Manager&)> change;
    std::vector<std::string> outcomes;  // versions a crash may leave; "" for none
    int writes;
  } cases[] = {
      {"first install", nullptr, [&](Manager& m) { return install(m, v1); }, {"", "1.0.0"}, 3},
      {"update", &v1, [&](Manager& m) { return install(m, v2); }, {"1.0.0", "1.1.0"}, 3},
      {"same version again", &v1, [&](Manager& m) { return install(m, v1); }, {"1.0.0"}, 3},
      {"remove", &v1, [](Manager& m) { return m.Remove("alpha"); }, {"", "1.0.0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 1;
    for (;; n++) {
      SCOPED_TRACE(n);
      TempDir where;
      std::string root = where.file("plugins");
      if (c.before) {
        auto m = NewManager(root, clock_);
        ASSERT_TRUE(m && install(**m, *c.before));
      }
      bool crashed = ostrel::testing::crashedAfterWrite(n, [&](ostrel::testing::WriteHook hook) {
        ManagerOptions o;
        o.afterWrite = std::move(hook);
        auto m = NewManager(root, std::move(o));
        if (!m || !c.change(**m)) ::_exit(1);
      });
      auto m = NewManager(root, clock_);
      ASSERT_TRUE(m);
      auto list = (*m)->List();
      std::string version = list.empty() ? "" : list[0].Manifest.Version;
      EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), version), c.outcomes.end()) << version;
      // A directory without a record is no installation and left as it is.
      if (!list.empty()) {
        EXPECT_FALSE(list[0].Quarantined) << list[0].Error;
        EXPECT_EQ(readFile(root + "/alpha/package.zip"), version == "1.0.0" ? v1.archive : v2.archive);
        EXPECT_FALSE(fs::exists(root + "/alpha/" + kStagedPackageFile));
      }
      if (!crashed) break;
    }
    EXPECT_EQ(n, c.writes + 1) << "crash points";
  }
}

TEST_F(ManagerTest, InstallWritesOnlyIntoItsOwnDirectory) {
  auto m = open();
  ASSERT_TRUE(m);
  const auto& p = testPackage(manifestFor("alpha", "1.0.0", {"echo"}));
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir("alpha"));
  auto r = install(*m, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + dir("alpha") + ": not a directory");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(m->List().empty());

  fs::remove(dir("alpha"));
  writeFile(dir("alpha"), "a file");
  r = install(*m, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mkdir " + dir("alpha") + ": not a directory");
  EXPECT_EQ(readFile(dir("alpha")), "a file");
}

TEST_F(ManagerTest, RootThatCannotBeCreated) {
  writeFile(tmp_.file("file"), "x");
  auto m = NewManager(tmp_.file("file/plugins"), clock_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "mkdir " + tmp_.file("file") + ": not a directory");
}

}  // namespace
}  // namespace ostrel::plugin
