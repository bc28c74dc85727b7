// The codes of a program that did not start; the starting itself is in
// spawn_<platform>.cpp.
#include "plugins/programs/spawn.h"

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

}  // namespace ostrel::plugins::programs
