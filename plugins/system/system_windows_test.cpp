// The system plugin through the real plugin manager, installed from the
// signed catalog package, on Windows: the members are there and agree with
// this machine.
#include <gtest/gtest.h>
#include <windows.h>

#include "core/platform/windows_text.h"
#include "plugins/common/installed_testing.h"

namespace ostrel::plugins {
namespace {

using namespace testsupport;
using platform::win::Narrow;

TEST(SystemTest, DescribesThisWindowsMachine) {
  InstalledPlugins plugins{"system"};
  Reply r = plugins.execute(op("computer.info"));
  ASSERT_TRUE(r.ok) << r.code << ": " << r.error;
  auto d = InstalledPlugins::data(r);

  wchar_t host[256];
  DWORD hostSize = 256;
  ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, host, &hostSize));
  EXPECT_EQ(d["hostname"], Narrow(host));

  EXPECT_EQ(d["os"]["name"], "Windows");
  EXPECT_EQ(d["os"]["id"], "windows");
  // major.minor.build, as the kernel reports it (not as GetVersionEx would
  // for a program without a compatibility manifest: 6.2).
  std::string version = d["os"]["version"];
  int major = 0, minor = 0, build = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &build), 3) << version;
  EXPECT_GE(major, 6);
  EXPECT_GT(build, 0);
  EXPECT_NE(version, "6.2.9200") << "the version of a program without a manifest, not the system's";
  EXPECT_EQ(d["kernel"], "Windows NT " + version);
  EXPECT_NE(d["os"]["pretty_name"].get<std::string>().find("Windows"), std::string::npos) << d["os"].dump();
  EXPECT_EQ(d["arch"], "x86_64");

  SYSTEM_INFO si;
  ::GetNativeSystemInfo(&si);
  EXPECT_EQ(d["cpu"]["count"], static_cast<int64_t>(si.dwNumberOfProcessors));
  EXPECT_FALSE(d["cpu"]["model"].get<std::string>().empty());
  int64_t total = d["memory"]["total_bytes"], avail = d["memory"]["available_bytes"];
  EXPECT_GT(total, 64ll << 20);
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, total);

  // The system drive is listed, with its file system and sizes.
  wchar_t windir[MAX_PATH];
  ASSERT_GT(::GetSystemWindowsDirectoryW(windir, MAX_PATH), 3u);
  std::string systemDrive = Narrow(std::wstring_view(windir, 3));
  ASSERT_TRUE(d["disks"].is_array());
  bool found = false;
  for (const auto& disk : d["disks"]) {
    EXPECT_GT(disk["size_bytes"].get<int64_t>(), 0);
    EXPECT_LE(disk["free_bytes"].get<int64_t>(), disk["size_bytes"].get<int64_t>());
    EXPECT_FALSE(disk["filesystem"].get<std::string>().empty());
    std::string mount = disk["mount"];
    EXPECT_EQ(mount.size(), 3u) << mount;
    found = found || _stricmp(mount.c_str(), systemDrive.c_str()) == 0;
  }
  EXPECT_TRUE(found) << systemDrive << " in " << d["disks"].dump();

  EXPECT_GE(d["uptime_seconds"].get<int64_t>(), 0);
  wchar_t user[256];
  DWORD userSize = 256;
  ASSERT_TRUE(::GetUserNameW(user, &userSize));
  EXPECT_EQ(d["user"], Narrow(user));

  // The plugin runs in this session's window station: its desktop and
  // monitors, the primary first.
  EXPECT_EQ(d["display"]["server"], "windows");
  ASSERT_FALSE(d["display"]["screens"].empty()) << d["display"].dump();
  EXPECT_EQ(d["display"]["screens"][0]["width"], ::GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(d["display"]["screens"][0]["height"], ::GetSystemMetrics(SM_CYSCREEN));
}

}  // namespace
}  // namespace ostrel::plugins
