// The native desktop window that shows the console's page.
//
// Run creates the window and runs the window shell's loop on the calling
// thread (the main thread) until the shell ends. With an embedded web view
// (WebKitGTK, window_gtk.cpp) the requests never touch the network: each one
// is handed to the given handler in-process, on the workers of Pool, with a
// Context that ends when the window does.
//
// Windows (window_browser_windows.cpp), until a web view can be embedded
// there: the page opens in an app-mode window of a browser (Edge, else
// Chrome, each with a profile of its own in BrowserProfile, so that the
// window is a process this program owns and ends), else in the user's
// default browser, through the loopback console and a one-time StartLink.
// Closing that window counts as the user's close request; without a browser
// of our own (the default browser) only Quit ends the shell. No page script
// can be run from outside (Eval does nothing, and Ready is refused).
//
// Close rule: with hide-on-close (role "base") a close request hides the
// window unless Quit has been called; otherwise it ends the shell.
//
// Thread safety: Run is called once, from the main thread. Show and Quit may
// be called from any thread; they take mu_ only to read the shell handle and
// call into the shell after releasing it (GUI calls are dispatched onto the
// GUI thread). Hooks run on the GUI thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/errors/error.h"
#include "core/http/dispatcher.h"
#include "core/http/message.h"
#include "core/sync/mutex.h"

namespace ostrel::desktop {

// The running shell, handed to hooks. Opaque outside the shell's own code.
class Shell;

class Window {
 public:
  // The window is created hidden.
  bool StartHidden = false;
  // Called on the GUI thread once the page's document is ready.
  std::function<void(Shell&)> Ready;
  // Runs the handler and the replies' after-send actions; shared with the
  // loopback server. When empty, Run makes one of its own for the run and
  // closes it before returning.
  std::shared_ptr<http::Dispatcher> Pool;
  // For a shell that shows the page in a browser outside the program: makes
  // a fresh one-time start link into the loopback console for each opening
  // ("http://127.0.0.1:PORT/?code=..."), and the folder of the browser
  // profile kept apart from the user's own (empty: a folder "Ostrel browser"
  // in the system's temporary folder). The in-process shells ignore both.
  std::function<std::string()> StartLink;
  std::string BrowserProfile;

  // Blocks until the shell ends; returns its error.
  Result<> Run(const std::string& title, http::Handler handler, bool hideOnClose);
  // Shows the window and un-minimises it. Before the shell has started it
  // is remembered, and a shell that starts afterwards starts shown.
  void Show();
  // Marks the window quitting and asks a started shell to end; a shell that
  // starts after Quit ends at once.
  void Quit();

  // Runs a script in the page (from a hook, on the GUI thread).
  static void Eval(Shell& shell, const std::string& script);

 private:
  friend class Shell;
  // A test reaches onQuit_ through a peer class of this name.
  friend class WindowTesting;
  // Replaces the shell's own quit in Quit; the program leaves it empty.
  std::function<void(Shell&)> onQuit_;
  // The browser program a browser shell starts instead of looking one up
  // (tests); empty: the installed browsers.
  std::string browser_;
  sync::Mutex mu_;          // guards shell_, quitting_ and showPending_; taken alone
  Shell* shell_ GUARDED_BY(mu_) = nullptr;  // present while the shell runs
  bool quitting_ GUARDED_BY(mu_) = false;
  // Show was called while the shell was starting: it shows the window as
  // soon as it can (a Quit in that gap likewise ends it at once).
  bool showPending_ GUARDED_BY(mu_) = false;
};

}  // namespace ostrel::desktop
