// The programs plugin: computer.exec, computer.job and computer.cancel.
//
// computer.exec starts the program and answers with its results when it ends
// within kAnswerWithin; otherwise it answers {"state":"running","id":…} at
// once and the program keeps running as a task, polled with computer.job and
// ended with computer.cancel. A program that cannot start is answered with
// ok false and the start failure's code.
#include <cstdio>

#include "core/context/clock.h"
#include "foundation/plugin/author/author.h"
#include "plugins/programs/reaper.h"
#include "plugins/programs/tasks.h"

namespace {

namespace author = ostrel::plugin::author;
namespace programs = ostrel::plugins::programs;
using ostrel::testcontrolwire::Reply;

constexpr std::chrono::seconds kAnswerWithin{10};

Reply unknownTask(const author::Request& r) {
  return author::failure(r, programs::kCodeUnknownTask, "unknown or forgotten task " + r.command.job);
}

}  // namespace

int main() {
  // What a task's program leaves behind when it ends comes here, to be ended
  // (reaper.h). Should this fail, the host's containment still ends it with
  // the plugin.
  if (auto r = programs::becomeReaper(); !r) std::fprintf(stderr, "programs: %s\n", r.error().text().c_str());
  programs::Tasks tasks(ostrel::Clock::real());

  author::Plugin p;
  p.on("computer.exec", [&](const author::Request& r) {
    if (!r.command.computer) return author::failure(r, author::kCodeBadRequest, "computer payload required");
    auto id = tasks.start(*r.command.computer);
    if (!id) return author::failure(r, programs::replyCode(id.error()), id.error().text());
    auto s = tasks.wait(*id, kAnswerWithin);
    if (!s) return unknownTask(r);
    if (s->state != programs::State::running) {
      tasks.forget(*id);
      return author::ok(r, programs::snapshotData(*s, false));
    }
    return author::ok(r, programs::snapshotData(*s, true));
  });
  p.on("computer.job", [&](const author::Request& r) {
    auto s = tasks.snapshot(r.command.job);
    if (!s) return unknownTask(r);
    return author::ok(r, programs::snapshotData(*s, true));
  });
  p.on("computer.cancel", [&](const author::Request& r) {
    auto s = tasks.cancel(r.command.job);
    if (!s) return unknownTask(r);
    return author::ok(r, programs::snapshotData(*s, true));
  });
  return p.run();
}
