// Windows containment: the launcher puts the plugin into a Job object of its
// own with kill-on-close (ownGroup). Ending the Job ends every process in
// it; reaping the plugin closes the Job, so whatever the plugin left running
// when it exited on its own goes with it.
#include <condition_variable>

#include "core/errors/macros.h"
#include "core/sync/mutex.h"
#include "foundation/plugin/containment_exit.h"

namespace ostrel::plugin {

namespace {

// How long a forced end is waited for before the wait task is left to reap.
constexpr std::chrono::milliseconds kForcedWait{1000};

}  // namespace

Result<std::unique_ptr<Containment>> Containment::start(const Program& program, const ContainmentOptions&) {
  process::LaunchOptions opts;
  opts.path = program.path;
  opts.image = program.path.empty() ? program.image : nullptr;
  opts.dir = program.dir;
  opts.ownGroup = true;  // a Job of its own
  opts.fds = {{2, process::FdMapping::kNullDevice}};
  opts.fds.push_back({0, program.in >= 0 ? program.in : process::FdMapping::kNullDevice});
  opts.fds.push_back({1, program.out >= 0 ? program.out : process::FdMapping::kNullDevice});
  auto started = process::Launch(opts);
  if (!started) return fail(Error::system(started.error().code));
  return std::unique_ptr<Containment>(new Containment(*started, *started, -1, -1, ""));
}

Containment::Containment(process::ProcessId pid, process::ProcessId keeper, int lifeline, int cgroupKill,
                         std::string cgroup)
    : pid_(pid),
      keeper_(keeper),
      lifeline_(lifeline),
      cgroupKill_(cgroupKill),
      cgroup_(std::move(cgroup)),
      exit_(std::make_shared<ExitState>()) {
  exit_->keeper = keeper;
  // Until the plugin is reaped its id and its Job stay valid, so a kill of
  // the Job under the lock can never reach another process.
  waiter_ = std::thread([st = exit_] {
    process::AwaitEnd(st->keeper);
    sync::Lock lock(st->mu);
    // The plugin has ended; end what it left behind before the Job goes.
    process::StopGroup(st->keeper, process::StopAction::Kill);
    (void)process::Wait(st->keeper);
    st->ended = true;
    st->cv.notify_all();
  });
}

void Containment::end(std::chrono::milliseconds grace) {
  if (endDone_) return;
  endDone_ = true;
  // A plugin has no console to be asked to end by: its Job is ended at once.
  {
    sync::Lock lock(exit_->mu);
    if (!exit_->ended) process::StopGroup(keeper_, process::StopAction::Kill);
  }
  if (!waitEnded(grace)) {
    {
      sync::Lock lock(exit_->mu);
      if (!exit_->ended) process::Stop(keeper_, process::StopAction::Kill);
    }
    waitEnded(kForcedWait);
  }
}

}  // namespace ostrel::plugin
