#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "plugins/common/display.h"
#include "core/strings/strings.h"
#include "plugins/common/x11.h"
#include "plugins/system/info.h"

namespace ostrel::plugins::system {

namespace {

// The values of os-release and cpuinfo lines, without the white space around them.
std::string lineTrim(std::string_view s) { return std::string(strings::Trim(s, strings::Space::json)); }

// KEY=value lines of os-release; values may be quoted.
json::Value osRelease() {
  std::ifstream f("/etc/os-release");
  if (!f) f.open("/usr/lib/os-release");
  json::Value os = json::Value::object();
  std::string line;
  const std::pair<const char*, const char*> wanted[] = {
      {"NAME", "name"}, {"VERSION", "version"}, {"ID", "id"}, {"PRETTY_NAME", "pretty_name"}};
  std::map<std::string, std::string> values;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string v = lineTrim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    values[line.substr(0, eq)] = v;
  }
  if (!values.count("VERSION") && values.count("VERSION_ID")) values["VERSION"] = values["VERSION_ID"];
  for (const auto& [key, member] : wanted) {
    if (auto it = values.find(key); it != values.end() && !it->second.empty()) os[member] = it->second;
  }
  return os;
}

std::string cpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = lineTrim(line.substr(0, colon));
    // x86 says "model name"; ARM kernels say "Model" or "Hardware".
    if (key == "model name" || key == "Model" || key == "Hardware") return lineTrim(line.substr(colon + 1));
  }
  return {};
}

// Bytes of a /proc/meminfo entry, or -1.
int64_t meminfo(const std::string& name) {
  std::ifstream f("/proc/meminfo");
  std::string key, unit;
  int64_t value;
  while (f >> key >> value) {
    std::getline(f, unit);
    if (key == name + ":") return value * 1024;
  }
  return -1;
}

// Mounted file systems that hold data (device-backed, or the usual
// container and network roots), each device once.
json::Value disks() {
  static const std::set<std::string> kinds = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs",
                                              "ntfs3", "f2fs", "zfs", "overlay", "fuseblk", "nfs", "nfs4", "cifs"};
  json::Value list = json::Value::array();
  std::ifstream f("/proc/self/mounts");
  std::string line;
  std::set<dev_t> seen;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string source, mount, type;
    if (!(s >> source >> mount >> type)) continue;
    if (!kinds.count(type) && !source.starts_with("/dev/")) continue;
    // Mount points with spaces are written with octal escapes.
    std::string path;
    for (size_t i = 0; i < mount.size(); i++) {
      if (mount[i] == '\\' && i + 3 < mount.size()) {
        path += static_cast<char>(std::stoi(mount.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        path += mount[i];
      }
    }
    struct stat st;
    struct statvfs vs;
    if (::stat(path.c_str(), &st) != 0 || ::statvfs(path.c_str(), &vs) != 0) continue;
    if (vs.f_blocks == 0 || !seen.insert(st.st_dev).second) continue;
    json::Value d = json::Value::object();
    d["mount"] = path;
    d["filesystem"] = type;
    d["size_bytes"] = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize);
    d["free_bytes"] = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
    list.push_back(std::move(d));
  }
  return list;
}

std::string currentUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

json::Value display() {
  json::Value d = json::Value::object();
  DisplayServer server = currentDisplayServer();
  d["server"] = displayServerName(server);
  if (server != DisplayServer::x11) return d;
  auto c = x11::Connection::open();
  if (!c) return d;
  json::Value screens = json::Value::array();
  for (int i = 0; i < c->x().XScreenCount(c->display()); i++) {
    json::Value s = json::Value::object();
    s["width"] = c->x().XDisplayWidth(c->display(), i);
    s["height"] = c->x().XDisplayHeight(c->display(), i);
    screens.push_back(std::move(s));
  }
  d["screens"] = std::move(screens);
  return d;
}

}  // namespace

json::Value collect() {
  json::Value v = json::Value::object();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) v["hostname"] = host;
  if (json::Value os = osRelease(); !os.empty()) v["os"] = std::move(os);
  struct utsname u;
  if (::uname(&u) == 0) {
    v["kernel"] = std::string(u.sysname) + " " + u.release;
    v["arch"] = u.machine;
  }
  json::Value cpu = json::Value::object();
  if (std::string model = cpuModel(); !model.empty()) cpu["model"] = model;
  if (long n = ::sysconf(_SC_NPROCESSORS_ONLN); n > 0) cpu["count"] = n;
  if (!cpu.empty()) v["cpu"] = std::move(cpu);
  json::Value mem = json::Value::object();
  if (int64_t total = meminfo("MemTotal"); total >= 0) mem["total_bytes"] = total;
  if (int64_t avail = meminfo("MemAvailable"); avail >= 0) mem["available_bytes"] = avail;
  if (!mem.empty()) v["memory"] = std::move(mem);
  v["disks"] = disks();
  std::ifstream up("/proc/uptime");
  double seconds;
  if (up >> seconds) v["uptime_seconds"] = static_cast<int64_t>(seconds);
  if (std::string user = currentUser(); !user.empty()) v["user"] = user;
  v["display"] = display();
  return v;
}

}  // namespace ostrel::plugins::system
