// The codes of a program that did not start, and what starting one does
// alike on every platform; the rest of the starting is in
// spawn_<platform>.cpp.
#include "plugins/programs/spawn.h"

#include "plugins/programs/spawn_launch.h"

namespace ostrel::plugins::programs {

namespace {

const char* codeOf(StartFailure f) {
  switch (f) {
    case StartFailure::badRequest:
      return "bad_request";
    case StartFailure::tooMany:
      return kCodeTooMany;
    case StartFailure::notFound:
      return kCodeNotFound;
    case StartFailure::permission:
      return kCodePermission;
    case StartFailure::badDirectory:
      return kCodeBadDirectory;
    case StartFailure::startFailed:
      return kCodeStartFailed;
  }
  return kCodeStartFailed;
}

class StartFailureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "program start"; }
  std::string message(int f) const override { return codeOf(static_cast<StartFailure>(f)); }
};

}  // namespace

const std::error_category& startFailureCategory() {
  static const StartFailureCategory category;
  return category;
}

std::error_code make_error_code(StartFailure f) { return {static_cast<int>(f), startFailureCategory()}; }

const char* replyCode(const Error& e) {
  auto f = e.find<StartFailure>();
  return f ? codeOf(*f) : kCodeStartFailed;
}

process::LaunchOptions launchOptions(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& directory, int out, int err) {
  process::LaunchOptions o;
  o.path = program;
  o.searchPath = true;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = directory;
  o.fds = {{0, process::FdMapping::kNullDevice}, {1, out}, {2, err}};
  // The task's group (on Windows its Job). The program holds what it starts;
  // it dies with the plugin should the plugin be killed (what it started is
  // then ended by the plugin's host).
  o.ownGroup = true;
  o.holdDescendants = true;
  o.endWithParent = true;
  return o;
}

Error launchFailure(const process::LaunchFailure& failure, const std::string& program, const std::string& directory) {
  int e = failure.code.value();
  switch (failure.step) {
    case process::LaunchStep::Directory:
      return Error::of(StartFailure::badDirectory, describe("working directory", directory, e));
    case process::LaunchStep::Prepare:
      return Error::of(StartFailure::startFailed, describe("start", program, e));
    case process::LaunchStep::Program:
      break;
  }
  return Error::of(programFailure(e), describe("start", program, e));
}

}  // namespace ostrel::plugins::programs
