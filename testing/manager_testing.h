// Helpers shared by the manager's tests: signed packages of the test plugin
// (testing/plugins), file and /proc inspection, waiting on a condition.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/modules/release/sign.h"
#include "foundation/plugin/manager.h"
#include "testing/files_testing.h"
#include "testing/release_fixture.h"

namespace ostrel::plugin::testsupport {

namespace fs = std::filesystem;
using ostrel::testing::eventually;
using ostrel::testing::modeOf;
using ostrel::testing::readFile;
using ostrel::testing::writeFile;
using ostrel::testing::TestPackage;

inline Manifest manifestFor(const std::string& id, const std::string& version, std::vector<std::string> ops) {
  Manifest m = ostrel::testing::sampleManifest(id, version);
  m.Operations = std::move(ops);
  return m;
}

// The test plugin packed with m and signed with the development key; made
// once per manifest and kept for the test program's life.
inline const TestPackage& testPackage(const Manifest& m) {
  static std::mutex mu;
  static ostrel::testing::TempDir dir;
  static std::map<std::string, TestPackage> cache;
  std::lock_guard<std::mutex> lock(mu);
  std::string key = json::dump(toJson(m));
  auto it = cache.find(key);
  if (it == cache.end()) {
    // Stored, not deflated: the sanitizer build's plugin is large, and
    // deflating it for every package would dominate the test time.
    static const std::string exe = readFile(OSTREL_TEST_PLUGIN);
    auto archive = ostrel::testing::zipArchive({{kManifestEntry, json::dump(toJson(m)), 0}, {kExecutableEntry, exe, 0}});
    if (!archive) {
      fprintf(stderr, "pack test plugin: %s\n", archive.error().text().c_str());
      std::abort();
    }
    auto pkg = ostrel::testing::describeArchive(dir.path(), m.ID + "-" + m.Version + ".zip", std::move(*archive), m);
    if (!pkg) {
      fprintf(stderr, "pack test plugin: %s\n", pkg.error().text().c_str());
      std::abort();
    }
    it = cache.emplace(key, std::move(*pkg)).first;
  }
  return it->second;
}

struct ProcInfo {
  char state = 0;  // 0 when the process does not exist
  pid_t pgrp = 0;
};

inline ProcInfo procInfo(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return {};
  size_t close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(s.substr(close + 2));
  ProcInfo info;
  pid_t ppid;
  rest >> info.state >> ppid >> info.pgrp;
  return info;
}

// Processes of group pgid that are still alive (not zombies).
inline std::vector<pid_t> liveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    ProcInfo info = procInfo(static_cast<pid_t>(pid));
    if (info.state && info.state != 'Z' && info.state != 'X' && info.pgrp == pgid) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace ostrel::plugin::testsupport
