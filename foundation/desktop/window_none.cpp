// The window of a build without a web view: it can never start, so Show and
// Quit only record their effect.
#include "foundation/desktop/window.h"
#include "core/sync/mutex.h"

namespace ostrel::desktop {

class Shell {};

Result<> Window::Run(const std::string&, http::Handler, bool) {
  return fail("this build has no native window (built without WebKitGTK); start it with --headless");
}

void Window::Show() {}

void Window::Quit() {
  sync::Lock lock(mu_);
  quitting_ = true;
}

void Window::Eval(Shell&, const std::string&) {}

}  // namespace ostrel::desktop
