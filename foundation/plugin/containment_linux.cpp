// Linux containment: the keeper process (keeper_linux.cpp) and, where this
// process may make one, a cgroup v2 group per plugin.
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "foundation/plugin/containment.h"
#include "foundation/plugin/image.h"
#include "foundation/plugin/keeper.h"
#include "core/sync/mutex.h"

extern char** environ;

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

// Descriptors to close when start() returns; lifted() copies one to a number
// of at least 10, close-on-exec, so that placing the keeper's descriptors on
// 0 to 7 can never overwrite one with another.
struct Fds {
  std::vector<int> owned;
  ~Fds() {
    for (int fd : owned) ::close(fd);
  }
  // A lifted copy of fd that this object closes, or -1 for -1.
  Result<int> lifted(int fd) {
    if (fd < 0) return -1;
    int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (n < 0) return fail(Error::fromErrno(errno));
    owned.push_back(n);
    return n;
  }
};

// Starts the keeper image exe with argv; its descriptors 0 to 7 become
// targets[0..7] (-1: closed; 2 is always /dev/null). Every other descriptor
// is closed at the exec. The child runs on the parent's memory until the
// exec (vfork), so it makes system calls only and reports a failure through
// childErr; every signal is blocked around vfork so that no handler of ours
// runs in the child, which resets the dispositions before it unblocks them.
Result<pid_t> spawnKeeper(int exe, char* const argv[], const int (&targets)[8]) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int childErr = 0;
  pid_t pid = ::vfork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    int err = 0;
    // A group of its own: the host's terminal signals and the kill of the
    // plugin's group do not reach the keeper.
    if (::setpgid(0, 0) != 0) err = errno;
    for (int target = 0; target < 8 && !err; target++) {
      if (target == 2) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 2) < 0) err = errno;
        if (null > 2) ::close(null);
      } else if (targets[target] >= 0) {
        if (::dup2(targets[target], target) < 0) err = errno;
      } else {
        ::close(target);
      }
    }
    if (!err) {
      ::close_range(8, ~0U, CLOSE_RANGE_CLOEXEC);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::fexecve(exe, argv, environ);
      err = errno;
    }
    childErr = err;
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(Error::fromErrno(forkErr));
  if (childErr != 0) {
    ::waitpid(pid, nullptr, 0);
    return fail(Error::fromErrno(childErr));
  }
  return pid;
}

// Reads the keeper's report: the plugin's id and the error of its start.
Result<std::pair<pid_t, int>> readReport(int fd) {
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
  return std::pair{static_cast<pid_t>(report[0]), static_cast<int>(report[1])};
}

}  // namespace

// The exit state shared with the wait task. mu is a leaf lock.
struct Containment::ExitState {
  sync::Mutex mu;
  std::condition_variable cv;
  pid_t keeper = -1;    // set before the wait task starts, then fixed
  bool ended GUARDED_BY(mu) = false;  // the keeper has ended and been reaped: its id is free again
};

Result<std::unique_ptr<Containment>> Containment::start(const Program& program, const ContainmentOptions& options) {
  auto keeperExe = sealedImage(keeperImage(), "ostrel-keeper");
  if (!keeperExe) return fail(keeperExe.error());
  Fds fds;
  fds.owned.push_back(*keeperExe);
  auto exe = fds.lifted(*keeperExe);
  if (!exe) return fail(exe.error());

  int lifeline[2], report[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno));
  fds.owned.push_back(lifeline[0]);
  int lifelineW = lifeline[1];  // ours; closed on failure below
  struct CloseOnFailure {
    int& fd;
    ~CloseOnFailure() { closeFd(fd); }
  } keepLifeline{lifelineW};
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno));
  fds.owned.push_back(report[0]);
  fds.owned.push_back(report[1]);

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

  int targets[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int sources[8] = {program.in, program.out, -1, lifeline[0], report[1], program.path.empty() ? program.image : -1,
                    group.procs, group.kill};
  for (int i = 0; i < 8; i++) {
    auto l = fds.lifted(sources[i]);
    if (!l) return fail(l.error());
    targets[i] = *l;
  }
  std::string name = "ostrel-plugin-keeper";
  std::string dir = program.dir, path = program.path, cgroupDir = group.dir;
  char* argv[] = {name.data(), dir.data(), path.data(), cgroupDir.data(), nullptr};
  auto keeper = spawnKeeper(*exe, argv, targets);
  if (!keeper) return fail(keeper.error());

  // Only the keeper holds these ends now.
  for (int& fd : fds.owned) {
    if (fd != report[0]) closeFd(fd);
  }
  auto started = readReport(report[0]);
  if (!started || started->second != 0) {
    if (!started) ::kill(*keeper, SIGKILL);
    closeFd(lifelineW);  // a keeper that reported a failure is ending anyway
    ::waitpid(*keeper, nullptr, 0);
    if (!started) return fail(started.error());
    return fail(Error::fromErrno(started->second));
  }
  int kill = group.kill;
  group.kill = -1;
  closeFd(group.procs);
  dropGroup.keep = true;
  std::unique_ptr<Containment> c(new Containment(started->first, *keeper, lifelineW, kill, group.dir));
  lifelineW = -1;
  return c;
}

Containment::Containment(pid_t pid, pid_t keeper, int lifeline, int cgroupKill, std::string cgroup)
    : pid_(pid), keeper_(keeper), lifeline_(lifeline), cgroupKill_(cgroupKill), cgroup_(std::move(cgroup)),
      exit_(std::make_shared<ExitState>()) {
  exit_->keeper = keeper;
  // The keeper ends only once every process of the plugin has ended; it is
  // reaped at once. Until then the zombie keeps its id, so a forced kill under
  // the lock can never reach another process.
  waiter_ = std::thread([st = exit_] {
    siginfo_t info;
    for (;;) {
      info = {};
      if (::waitid(P_PID, static_cast<id_t>(st->keeper), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    sync::Lock lock(st->mu);
    ::waitpid(st->keeper, nullptr, 0);
    st->ended = true;
    st->cv.notify_all();
  });
}

Containment::~Containment() {
  end();
  if (waiter_.joinable()) {
    if (ended()) {
      waiter_.join();
    } else {
      waiter_.detach();  // it holds its own reference to the exit state
    }
  }
}

bool Containment::ended() const {
  sync::Lock lock(exit_->mu);
  return exit_->ended;
}

bool Containment::waitEnded(std::chrono::milliseconds d) const {
  sync::UniqueLock lock(exit_->mu);
  return exit_->cv.wait_for(lock.native(), d, [&]() REQUIRES(exit_->mu) { return exit_->ended; });
}

void Containment::end(std::chrono::milliseconds grace) {
  if (endDone_) return;
  endDone_ = true;
  closeFd(lifeline_);  // the keeper kills everything and exits
  if (!waitEnded(grace)) {
    {
      sync::Lock lock(exit_->mu);
      if (!exit_->ended) ::kill(keeper_, SIGKILL);  // the plugin dies with it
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
