// Windows: the version from RtlGetVersion (GetVersionEx reports what the
// program's manifest claims to support, not the system), the edition's name
// from the registry, drives from the logical drive list.
#include <windows.h>

#include <lmcons.h>

#include <string>

#include "core/platform/windows_text.h"
#include "plugins/common/display.h"
#include "plugins/system/info.h"

namespace ostrel::plugins::system {

namespace {

using platform::win::Narrow;

// A string value under HKEY_LOCAL_MACHINE, empty when it is missing.
std::string machineValue(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  return Narrow(buf);
}

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

// The os member; kernel gets "Windows NT <version>".
json::Value osVersion(std::string& kernel) {
  json::Value os = json::Value::object();
  os["name"] = "Windows";
  os["id"] = "windows";
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Through void*: FARPROC is no function type of this signature.
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (!rtlGetVersion || rtlGetVersion(&info) != 0) return os;
  std::string version = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                        std::to_string(info.dwBuildNumber);
  os["version"] = version;
  kernel = "Windows NT " + version;

  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string product = machineValue(key, L"ProductName");
  // Windows 11 still names itself "Windows 10" there; build 22000 is its
  // first release.
  if (info.dwBuildNumber >= 22000 && product.starts_with("Windows 10")) product.replace(8, 2, "11");
  if (product.empty()) product = "Windows " + version;
  std::string release = machineValue(key, L"DisplayVersion");
  if (release.empty()) release = machineValue(key, L"ReleaseId");
  os["pretty_name"] = release.empty() ? product : product + " " + release;
  return os;
}

// The machine's own architecture (not this process's, which may be
// emulated), in the names Linux uses.
std::string architecture() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "i686";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    default:
      return {};
  }
}

// Drives that hold data: fixed, removable with a medium, network and RAM
// disks, each with its file system and sizes as the current user sees them.
json::Value disks() {
  json::Value list = json::Value::array();
  wchar_t roots[512];
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(roots) - 1), roots);
  if (n == 0 || n >= std::size(roots)) return list;
  // An empty drive must not ask the user to insert a medium.
  DWORD oldMode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  for (const wchar_t* root = roots; *root; root += std::wcslen(root) + 1) {
    UINT type = ::GetDriveTypeW(root);
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE && type != DRIVE_REMOTE && type != DRIVE_RAMDISK) continue;
    wchar_t fs[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs, static_cast<DWORD>(std::size(fs))))
      continue;
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(root, &avail, &total, &free) || total.QuadPart == 0) continue;
    json::Value d = json::Value::object();
    d["mount"] = Narrow(root);
    d["filesystem"] = Narrow(fs);
    d["size_bytes"] = static_cast<int64_t>(total.QuadPart);
    d["free_bytes"] = static_cast<int64_t>(avail.QuadPart);
    list.push_back(std::move(d));
  }
  ::SetThreadErrorMode(oldMode, nullptr);
  return list;
}

std::string cpuModel() {
  std::string model = machineValue(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
  // The value is often padded with spaces.
  while (!model.empty() && model.back() == ' ') model.pop_back();
  size_t lead = model.find_first_not_of(' ');
  return lead == std::string::npos ? std::string() : model.substr(lead);
}

std::string currentUser() {
  wchar_t name[UNLEN + 1];
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetUserNameW(name, &size)) return {};
  return Narrow(name);
}

BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!::GetMonitorInfoW(monitor, &mi)) return TRUE;
  json::Value s = json::Value::object();
  s["width"] = mi.rcMonitor.right - mi.rcMonitor.left;
  s["height"] = mi.rcMonitor.bottom - mi.rcMonitor.top;
  // The primary monitor first, as the X11 form lists the default screen.
  auto& screens = *reinterpret_cast<json::Value*>(list);
  if (mi.dwFlags & MONITORINFOF_PRIMARY) {
    screens.insert(screens.begin(), std::move(s));
  } else {
    screens.push_back(std::move(s));
  }
  return TRUE;
}

json::Value display() {
  json::Value d = json::Value::object();
  DisplayServer server = currentDisplayServer();
  d["server"] = displayServerName(server);
  if (server == DisplayServer::none) return d;
  json::Value screens = json::Value::array();
  ::EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&screens));
  d["screens"] = std::move(screens);
  return d;
}

}  // namespace

json::Value collect() {
  json::Value v = json::Value::object();
  wchar_t host[256];
  DWORD hostSize = static_cast<DWORD>(std::size(host));
  if (::GetComputerNameExW(ComputerNameDnsHostname, host, &hostSize) && hostSize > 0) v["hostname"] = Narrow(host);
  std::string kernel;
  v["os"] = osVersion(kernel);
  if (!kernel.empty()) v["kernel"] = kernel;
  if (std::string arch = architecture(); !arch.empty()) v["arch"] = arch;
  json::Value cpu = json::Value::object();
  if (std::string model = cpuModel(); !model.empty()) cpu["model"] = model;
  if (DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); n > 0) cpu["count"] = static_cast<int64_t>(n);
  if (!cpu.empty()) v["cpu"] = std::move(cpu);
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof mem;
  if (::GlobalMemoryStatusEx(&mem)) {
    v["memory"] = {{"total_bytes", static_cast<int64_t>(mem.ullTotalPhys)},
                   {"available_bytes", static_cast<int64_t>(mem.ullAvailPhys)}};
  }
  v["disks"] = disks();
  v["uptime_seconds"] = static_cast<int64_t>(::GetTickCount64() / 1000);
  if (std::string user = currentUser(); !user.empty()) v["user"] = user;
  v["display"] = display();
  return v;
}

}  // namespace ostrel::plugins::system
