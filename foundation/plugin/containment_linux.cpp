// Linux containment: the keeper process (keeper_linux.cpp) and, where this
// process may make one, a cgroup v2 group per plugin.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/errors/macros.h"
#include "core/sync/mutex.h"
#include "foundation/plugin/containment_exit.h"
#include "foundation/plugin/keeper.h"

namespace ostrel::plugin {

namespace {

// How long the keeper may take to report the plugin's start (an exec).
constexpr int kReportWaitMs = 30000;
// How long a forced end is waited for before the wait task is left to reap.
constexpr std::chrono::milliseconds kForcedWait{1000};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Undoes the octal escapes (\040 for a space) of a /proc/self/mountinfo field.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The directory of this process's own cgroup v2 group, or "" when the unified
// hierarchy is not mounted where this process can see it.
std::string ownCgroupDir() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, group;
  while (std::getline(groups, line)) {
    if (line.starts_with("0::")) group = line.substr(3);
  }
  if (group.empty()) return "";
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") dash++;
    if (dash < 5 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
    std::string root = unescape(f[3]), mountPoint = unescape(f[4]);
    if (root == "/") return group == "/" ? mountPoint : mountPoint + group;
    if (group == root) return mountPoint;
    if (group.starts_with(root + "/")) return mountPoint + group.substr(root.size());
  }
  return "";
}

// A cgroup of the plugin's own: made below this process's group when this
// process may create groups there, move processes into them (write access
// to its own group's cgroup.procs, the common ancestor of a move) and kill
// them as one (cgroup.kill, Linux 5.14).
struct Cgroup {
  std::string dir;
  int procs = -1;
  int kill = -1;

  static Cgroup make() {
    Cgroup g;
    std::string own = ownCgroupDir();
    if (own.empty() || ::access((own + "/cgroup.procs").c_str(), W_OK) != 0) return g;
    uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) return g;
    char name[64];
    std::snprintf(name, sizeof name, "/ostrel-plugin-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(nonce));
    std::string dir = own + name;
    if (::mkdir(dir.c_str(), 0755) != 0) return g;
    g.procs = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    g.kill = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (g.procs < 0 || g.kill < 0) {
      g.drop();
      ::rmdir(dir.c_str());
      return g;
    }
    g.dir = std::move(dir);
    return g;
  }
  void drop() {
    closeFd(procs);
    closeFd(kill);
  }
};

// Reads the keeper's report: the plugin's id and the error of its start.
Result<std::pair<process::ProcessId, int>> readReport(int fd) {
  int32_t report[2];
  size_t got = 0;
  while (got < sizeof report) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kReportWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("plugin keeper did not report the plugin's start");
    ssize_t r = ::read(fd, reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail("plugin keeper ended before the plugin started");
    got += static_cast<size_t>(r);
  }
  return std::pair{static_cast<process::ProcessId>(report[0]), static_cast<int>(report[1])};
}

}  // namespace

Result<std::unique_ptr<Containment>> Containment::start(const Program& program, const ContainmentOptions& options) {
  OSTREL_ASSIGN_OR_RETURN(auto keeperExe, process::Image::Seal(keeperImage(), "ostrel-keeper"));
  int lifeline[2], report[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno));
  // The keeper's ends (closed once it holds them) and the lifeline's writing
  // end, ours, closed on failure.
  int lifelineR = lifeline[0], lifelineW = lifeline[1], reportR = -1, reportW = -1;
  struct CloseAll {
    int* fds[4];
    ~CloseAll() {
      for (int* fd : fds) closeFd(*fd);
    }
  } closeAll{{&lifelineR, &lifelineW, &reportR, &reportW}};
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno));
  reportR = report[0];
  reportW = report[1];

  Cgroup group = options.cgroup ? Cgroup::make() : Cgroup{};
  struct DropGroup {
    Cgroup& g;
    bool keep = false;
    ~DropGroup() {
      if (keep) return;
      g.drop();
      if (!g.dir.empty()) ::rmdir(g.dir.c_str());
    }
  } dropGroup{group};

  // The keeper's descriptors (keeper_linux.cpp); a group of its own, so that
  // the host's terminal signals and the kill of the plugin's group do not
  // reach it.
  process::LaunchOptions keeper;
  keeper.image = &keeperExe;
  keeper.argv = {"ostrel-plugin-keeper", program.dir, program.path, group.dir};
  keeper.ownGroup = true;
  keeper.fds = {{2, process::FdMapping::kNullDevice}, {3, lifelineR}, {4, reportW}};
  if (program.in >= 0) keeper.fds.push_back({0, program.in});
  if (program.out >= 0) keeper.fds.push_back({1, program.out});
  if (program.path.empty() && program.image) keeper.fds.push_back({5, program.image->descriptor()});
  if (group.procs >= 0) keeper.fds.push_back({6, group.procs});
  if (group.kill >= 0) keeper.fds.push_back({7, group.kill});
  auto started = process::Launch(keeper);
  if (!started) return fail(Error::system(started.error().code));
  process::ProcessId keeperId = *started;

  // Only the keeper holds these ends now.
  closeFd(lifelineR);
  closeFd(reportW);
  auto reported = readReport(reportR);
  if (!reported || reported->second != 0) {
    if (!reported) process::Stop(keeperId, process::StopAction::Kill);
    closeFd(lifelineW);  // a keeper that reported a failure is ending anyway
    (void)process::Wait(keeperId);
    if (!reported) return fail(reported.error());
    return fail(Error::fromErrno(reported->second));
  }
  int kill = group.kill;
  group.kill = -1;
  closeFd(group.procs);
  dropGroup.keep = true;
  std::unique_ptr<Containment> c(new Containment(reported->first, keeperId, lifelineW, kill, group.dir));
  lifelineW = -1;
  return c;
}

Containment::Containment(process::ProcessId pid, process::ProcessId keeper, int lifeline, int cgroupKill,
                         std::string cgroup)
    : pid_(pid), keeper_(keeper), lifeline_(lifeline), cgroupKill_(cgroupKill), cgroup_(std::move(cgroup)),
      exit_(std::make_shared<ExitState>()) {
  exit_->keeper = keeper;
  // The keeper ends only once every process of the plugin has ended; it is
  // reaped at once. Until then the zombie keeps its id, so a forced kill under
  // the lock can never reach another process.
  waiter_ = std::thread([st = exit_] {
    process::AwaitEnd(st->keeper);
    sync::Lock lock(st->mu);
    (void)process::Wait(st->keeper);
    st->ended = true;
    st->cv.notify_all();
  });
}

void Containment::end(std::chrono::milliseconds grace) {
  if (endDone_) return;
  endDone_ = true;
  closeFd(lifeline_);  // the keeper kills everything and exits
  if (!waitEnded(grace)) {
    {
      sync::Lock lock(exit_->mu);
      if (!exit_->ended) process::Stop(keeper_, process::StopAction::Kill);  // the plugin dies with it
    }
    if (cgroupKill_ >= 0) (void)!::write(cgroupKill_, "1", 1);
    waitEnded(kForcedWait);
  }
  closeFd(cgroupKill_);
  // The keeper removes the group; one it could not remove is tried again
  // here (it goes once its last process has ended).
  if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
}

}  // namespace ostrel::plugin
