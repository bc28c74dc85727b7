// The window on GTK 3 + WebKitGTK 4.1.
//
// The web view loads "ostrel://app/". The "ostrel" scheme is served by the
// console handler in this process: each request is copied into an
// http::Request on the GUI thread (its body read asynchronously from
// WebKit's stream), the handler runs on a worker of the dispatcher because it
// may block for seconds, and the reply is handed back to WebKit on the GUI
// thread.
//
// WebKitGTK is loaded when Run is first called, not linked: a program that
// never shows a window (headless) neither maps GTK's ~140 libraries (some
// 40 MB resident) nor needs them installed, and a failed load is Run's error.
//
// Threads: every GTK and WebKit call runs on the thread that called Run (the
// GUI thread). Show and Quit post their work there with g_idle_add, holding a
// reference to the shell so that a late post finds it alive (and stopped).
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/errors/macros.h"
#include "core/sync/mutex.h"
#include "foundation/desktop/window.h"

namespace ostrel::desktop {

namespace {

// The functions used from GLib, GTK, libsoup and WebKitGTK, looked up in the
// library loaded at run time. Members end in "_" so that GLib's
// function-like macros of the same names (g_object_ref) stay out of the way.
#define OSTREL_GTK_FUNCTIONS(X)                                                                               \
  X(g_get_prgname) X(g_set_prgname) X(g_idle_add_full) X(g_object_ref) X(g_object_unref)                    \
  X(g_signal_connect_data) X(g_uri_peek_scheme) X(g_list_copy) X(g_list_free)                               \
  X(g_input_stream_read_bytes_async) X(g_input_stream_read_bytes_finish) X(g_clear_error) X(g_bytes_get_data) \
  X(g_bytes_unref) X(g_bytes_new_with_free_func) X(g_bytes_get_size) X(g_memory_input_stream_new_from_bytes)  \
  X(g_error_new_literal) X(g_error_free) X(g_io_error_quark)                                                  \
  X(gtk_init_check) X(gtk_window_new) X(gtk_window_set_title) X(gtk_window_set_default_size)                  \
  X(gtk_window_set_geometry_hints) X(gtk_container_add) X(gtk_widget_show) X(gtk_widget_realize) X(gtk_main)  \
  X(gtk_events_pending) X(gtk_main_iteration_do) X(gtk_main_quit) X(gtk_widget_hide) X(gtk_window_deiconify)  \
  X(gtk_window_present_with_time) X(gtk_widget_destroy)                                                       \
  X(soup_message_headers_foreach) X(soup_message_headers_new) X(soup_message_headers_append)                  \
  X(webkit_web_context_new_ephemeral) X(webkit_web_context_register_uri_scheme)                               \
  X(webkit_web_context_get_security_manager) X(webkit_security_manager_register_uri_scheme_as_secure)         \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled) X(webkit_web_view_new_with_context)          \
  X(webkit_web_view_get_settings) X(webkit_settings_set_enable_developer_extras)                              \
  X(webkit_settings_set_javascript_can_open_windows_automatically) X(webkit_web_view_load_uri) X(webkit_web_view_reload) X(g_get_monotonic_time)                \
  X(webkit_web_view_evaluate_javascript) X(webkit_policy_decision_ignore)                                     \
  X(webkit_navigation_policy_decision_get_navigation_action) X(webkit_navigation_action_get_request)          \
  X(webkit_uri_request_get_uri) X(webkit_context_menu_get_items) X(webkit_context_menu_item_get_stock_action) \
  X(webkit_context_menu_remove) X(webkit_context_menu_get_n_items) X(webkit_uri_scheme_request_get_http_method) \
  X(webkit_uri_scheme_request_get_uri) X(webkit_uri_scheme_request_get_http_headers)                          \
  X(webkit_uri_scheme_request_get_http_body) X(webkit_uri_scheme_request_finish_error)                        \
  X(webkit_uri_scheme_request_finish_with_response) X(webkit_uri_scheme_response_new)                         \
  X(webkit_uri_scheme_response_set_status) X(webkit_uri_scheme_response_set_content_type)                     \
  X(webkit_uri_scheme_response_set_http_headers)

struct Gtk {
#define OSTREL_DECLARE(name) decltype(&::name) name##_ = nullptr;
  OSTREL_GTK_FUNCTIONS(OSTREL_DECLARE)
#undef OSTREL_DECLARE
};

constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

// Loads the library once per process (it is never unloaded: GLib's type
// system cannot be). The table is immutable once loaded.
Result<const Gtk*> loadGtk() {
  static std::once_flag once;
  static Gtk table;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      failure = why ? why : kLibrary;
      return;
    }
    // dlsym on the handle searches the library and everything it pulled in
    // (GTK, GLib, libsoup).
#define OSTREL_RESOLVE(name)                                                       \
  table.name##_ = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));          \
  if (!table.name##_ && failure.empty()) failure = strf("%s: no symbol %s", kLibrary, #name);
    OSTREL_GTK_FUNCTIONS(OSTREL_RESOLVE)
#undef OSTREL_RESOLVE
  });
  if (!failure.empty()) return fail(Error("open the window: load WebKitGTK (start with --headless)", Error(failure)));
  return &table;
}

// Set by Run before anything else here runs; read-only afterwards.
const Gtk* gk = nullptr;

template <class T, class U>
T* as(U* p) {
  return reinterpret_cast<T*>(p);
}


constexpr const char* kScheme = "ostrel";
constexpr const char* kStartPage = "ostrel://app/";
constexpr int kWidth = 1180, kHeight = 800;
constexpr int kMinWidth = 850, kMinHeight = 600;
// The same cap as the loopback server's body limit.
constexpr size_t kBodyLimit = 16 << 20;
constexpr gsize kReadChunk = 64 * 1024;
// The workers of a window's own dispatcher: the page makes a handful of
// calls at once.
constexpr size_t kWorkers = 8;

// Runs fn once on the GUI thread's main loop.
void onGui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  gk->g_idle_add_full_(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

template <class F>
void connect(gpointer instance, const char* signal, F* handler, gpointer data) {
  gk->g_signal_connect_data_(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr, GConnectFlags(0));
}

}  // namespace

// The running shell: the GTK window, its web view and the scheme's state.
// Created by Run and shared with Show/Quit posts and request workers, which
// may outlive the loop; `stopped_` tells them the window is gone.
class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell(Window& owner, http::Handler handler, std::shared_ptr<http::Dispatcher> pool, bool hideOnClose)
      : owner_(owner), handler_(std::move(handler)), pool_(std::move(pool)), hideOnClose_(hideOnClose) {}

  Result<> run(const std::string& title);

  // GUI thread only.
  void show();
  void quit();
  void evaluate(const std::string& script);

 private:
  struct Pending;

  // Signal handlers (GUI thread).
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static void onBodyRead(GObject* stream, GAsyncResult* result, gpointer pending);

  // Whether a close may proceed; hides the window when it may not.
  bool closeAllowed();
  void readBody(Pending* p);
  void dispatch(Pending* p);
  void finish(WebKitURISchemeRequest* request, http::Response response);

  Window& owner_;
  const http::Handler handler_;
  const std::shared_ptr<http::Dispatcher> pool_;
  const bool hideOnClose_;
  // Ends every request's Context once the loop has ended.
  const Context ctx_ = Context::withCancel(Context::background());
  // GUI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool stopped_ = false;
  gint64 lastRecovery_ = 0;  // monotonic µs of the last reload after a page crash
  // Keeps this shell alive while the loop runs, whatever callbacks hold.
  std::shared_ptr<Shell> selfRef_;
};

// One scheme request on its way from WebKit to the handler and back. Created,
// and destroyed, on the GUI thread; only `req` is read by the worker.
struct Shell::Pending {
  std::shared_ptr<Shell> shell;
  WebKitURISchemeRequest* request = nullptr;  // owned reference
  GInputStream* body = nullptr;               // owned reference, or null
  http::Request req;

  ~Pending() {
    if (body) gk->g_object_unref_(body);
    if (request) gk->g_object_unref_(request);
  }
};

Result<> Shell::run(const std::string& title) {
  // The program name becomes the window's WM_CLASS, which desktops match
  // against the launcher's StartupWMClass ("ostrel-<role>").
  if (!gk->g_get_prgname_()) gk->g_set_prgname_(program_invocation_short_name);
  if (!gk->gtk_init_check_(nullptr, nullptr)) {
    return fail("open the window: no display available (set DISPLAY, or start with --headless)");
  }
  selfRef_ = shared_from_this();

  // An ephemeral context: the page keeps nothing on disk (no cache, no
  // cookies, no local storage) between runs.
  WebKitWebContext* context = gk->webkit_web_context_new_ephemeral_();
  gk->webkit_web_context_register_uri_scheme_(context, kScheme, &Shell::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = gk->webkit_web_context_get_security_manager_(context);
  // An origin of its own that counts as secure and on which fetch and XHR
  // work as on https (POST bodies included); CSP 'self' matches it.
  gk->webkit_security_manager_register_uri_scheme_as_secure_(security, kScheme);
  gk->webkit_security_manager_register_uri_scheme_as_cors_enabled_(security, kScheme);

  view_ = as<WebKitWebView>(gk->webkit_web_view_new_with_context_(context));
  gk->g_object_unref_(context);  // the view holds it now
  WebKitSettings* settings = gk->webkit_web_view_get_settings_(view_);
  gk->webkit_settings_set_enable_developer_extras_(settings, FALSE);
  gk->webkit_settings_set_javascript_can_open_windows_automatically_(settings, FALSE);
  connect(view_, "load-changed", &Shell::onLoadChanged, this);
  connect(view_, "decide-policy", &Shell::onDecidePolicy, this);
  connect(view_, "context-menu", &Shell::onContextMenu, this);
  connect(view_, "web-process-terminated", &Shell::onWebProcessGone, this);

  window_ = gk->gtk_window_new_(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = as<GtkWindow>(window_);
  gk->gtk_window_set_title_(win, title.c_str());
  gk->gtk_window_set_default_size_(win, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gk->gtk_window_set_geometry_hints_(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gk->gtk_container_add_(as<GtkContainer>(window_), as<GtkWidget>(view_));
  connect(window_, "delete-event", &Shell::onDelete, this);
  connect(window_, "destroy", &Shell::onDestroy, this);

  gk->gtk_widget_show_(as<GtkWidget>(view_));
  // Realised (an X window exists) but unmapped when starting hidden; the
  // page loads either way.
  gk->gtk_widget_realize_(window_);
  gk->webkit_web_view_load_uri_(view_, kStartPage);

  // Show and Quit may have come while the shell was starting (the console
  // serves before the window runs): they take effect now.
  bool quitNow = false, showNow = false;
  {
    sync::Lock lock(owner_.mu_);
    owner_.shell_ = this;
    quitNow = owner_.quitting_;
    showNow = owner_.showPending_;
    owner_.showPending_ = false;
  }
  if (quitNow) {
    onGui([self = selfRef_] { self->quit(); });
  } else if (!owner_.StartHidden || showNow) {
    show();
  }
  gk->gtk_main_();
  {
    sync::Lock lock(owner_.mu_);
    owner_.shell_ = nullptr;
  }
  stopped_ = true;
  ctx_.cancel();
  // Let WebKit finish tearing down the view, and answer replies already
  // posted back with "window closed".
  while (gk->gtk_events_pending_()) gk->gtk_main_iteration_do_(FALSE);
  selfRef_.reset();
  return {};
}

void Shell::show() {
  if (stopped_ || !window_) return;
  GtkWindow* win = as<GtkWindow>(window_);
  gk->gtk_widget_show_(window_);
  gk->gtk_window_deiconify_(win);
  // Raise and focus.
  gk->gtk_window_present_with_time_(win, GDK_CURRENT_TIME);
}

void Shell::quit() {
  if (stopped_ || !window_) return;
  // The shell's own quit passes the close rule like a user's close does.
  if (!closeAllowed()) return;
  gk->gtk_widget_destroy_(window_);
}

void Shell::evaluate(const std::string& script) {
  if (stopped_ || !view_) return;
  gk->webkit_web_view_evaluate_javascript_(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
}

bool Shell::closeAllowed() {
  sync::Lock lock(owner_.mu_);
  if (!hideOnClose_ || owner_.quitting_) return true;
  gk->gtk_widget_hide_(window_);
  return false;
}

gboolean Shell::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE refuses the close.
  return static_cast<Shell*>(self)->closeAllowed() ? FALSE : TRUE;
}

void Shell::onDestroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  gk->gtk_main_quit_();
}

void Shell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* shell = static_cast<Shell*>(self);
  if (shell->owner_.Ready) shell->owner_.Ready(*shell);
}

void Shell::onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
  // The page's process can die under the window: a Ctrl+C in the terminal
  // reaches WebKit's helper processes (they share the process group) while
  // the program itself carries on. Reload into a fresh process, but not in
  // a loop when the page keeps failing.
  auto* shell = static_cast<Shell*>(self);
  gint64 now = gk->g_get_monotonic_time_();
  constexpr gint64 kMinInterval = 5 * G_USEC_PER_SEC;
  if (shell->lastRecovery_ != 0 && now - shell->lastRecovery_ < kMinInterval) return;
  shell->lastRecovery_ = now;
  gk->webkit_web_view_reload_(view);
}

gboolean Shell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
  // The window shows the console's page and nothing else: navigation to
  // another scheme and new windows are refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    gk->webkit_policy_decision_ignore_(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        gk->webkit_navigation_policy_decision_get_navigation_action_(as<WebKitNavigationPolicyDecision>(decision));
    const char* uri = gk->webkit_uri_request_get_uri_(gk->webkit_navigation_action_get_request_(action));
    const char* scheme = uri ? gk->g_uri_peek_scheme_(uri) : nullptr;  // interned, not freed
    if (!scheme || std::string_view(scheme) != kScheme) {
      gk->webkit_policy_decision_ignore_(decision);
      return TRUE;
    }
  }
  return FALSE;  // WebKit's default
}

gboolean Shell::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keep the editing entries (copy, paste) and drop the browser ones
  // (reload, back, open link in a new window, inspect).
  GList* items = gk->g_list_copy_(gk->webkit_context_menu_get_items_(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (gk->webkit_context_menu_item_get_stock_action_(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      default:
        gk->webkit_context_menu_remove_(menu, item);
    }
  }
  gk->g_list_free_(items);
  // Hide an emptied menu instead of showing a bare frame.
  return gk->webkit_context_menu_get_n_items_(menu) == 0 ? TRUE : FALSE;
}

void Shell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  auto* p = new Pending;
  p->shell = shell->shared_from_this();
  p->request = as<WebKitURISchemeRequest>(gk->g_object_ref_(request));

  const char* method = gk->webkit_uri_scheme_request_get_http_method_(request);
  p->req.method = method ? method : "GET";
  // The target is everything after the authority: "ostrel://app/a?b" gives
  // "/a?b". WebKit hands over a parsed, normalised URL.
  std::string_view uri = gk->webkit_uri_scheme_request_get_uri_(request);
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  size_t authority = uri.find("://");
  size_t slash = authority == std::string_view::npos ? std::string_view::npos : uri.find('/', authority + 3);
  p->req.target = slash == std::string_view::npos ? std::string("/") : std::string(uri.substr(slash));
  if (!http::splitTarget(p->req.target, p->req.path, p->req.rawQuery)) {
    shell->finish(p->request, http::plainText(400, "400 Bad Request"));
    delete p;
    return;
  }
  if (SoupMessageHeaders* headers = gk->webkit_uri_scheme_request_get_http_headers_(request)) {
    gk->soup_message_headers_foreach_(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<http::Headers*>(data)->add(name, value);
        },
        &p->req.headers);
  }
  if (GInputStream* body = gk->webkit_uri_scheme_request_get_http_body_(request)) {
    p->body = body;  // transfer full
    shell->readBody(p);
    return;
  }
  shell->dispatch(p);
}

void Shell::readBody(Pending* p) {
  gk->g_input_stream_read_bytes_async_(p->body, kReadChunk, G_PRIORITY_DEFAULT, nullptr, &Shell::onBodyRead, p);
}

void Shell::onBodyRead(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  Shell* shell = p->shell.get();
  GError* error = nullptr;
  GBytes* bytes = gk->g_input_stream_read_bytes_finish_(as<GInputStream>(stream), result, &error);
  if (!bytes) {
    http::Response r = http::plainText(400, strf("read the request body: %s", error ? error->message : "failed"));
    gk->g_clear_error_(&error);
    shell->finish(p->request, std::move(r));
    delete p;
    return;
  }
  gsize size = 0;
  const char* chunk = static_cast<const char*>(gk->g_bytes_get_data_(bytes, &size));
  if (size == 0) {
    gk->g_bytes_unref_(bytes);
    shell->dispatch(p);
    return;
  }
  if (p->req.body.size() + size > kBodyLimit) {
    gk->g_bytes_unref_(bytes);
    shell->finish(p->request, http::plainText(413, "http: request body too large"));
    delete p;
    return;
  }
  p->req.body.append(chunk, size);
  gk->g_bytes_unref_(bytes);
  shell->readBody(p);
}

void Shell::dispatch(Pending* p) {
  if (stopped_) {
    delete p;
    return;
  }
  // The handler may block for seconds (plugin calls, downloads): it runs on a
  // worker and only the reply comes back to the GUI thread, with the request,
  // which is released there (WebKit objects are touched there only).
  auto req = std::make_shared<http::Request>(std::move(p->req));
  req->ctx = Context::withCancel(ctx_);
  http::Responder respond([p](http::Response response) {
    auto shared = std::make_shared<http::Response>(std::move(response));
    onGui([p, shared] {
      std::unique_ptr<Pending> back(p);
      back->shell->finish(back->request, std::move(*shared));
    });
  });
  pool_->run(handler_, std::move(req), std::move(respond));
}

void Shell::finish(WebKitURISchemeRequest* request, http::Response response) {
  std::function<void()> afterSend = std::move(response.afterSend);
  if (stopped_) {
    GError* error = gk->g_error_new_literal_(gk->g_io_error_quark_(), G_IO_ERROR_CLOSED, "window closed");
    gk->webkit_uri_scheme_request_finish_error_(request, error);
    gk->g_error_free_(error);
  } else {
    auto* body = new std::string(response.omitBody ? std::string() : std::move(response.body));
    GBytes* bytes = gk->g_bytes_new_with_free_func_(body->data(), body->size(),
                                                     [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = gk->g_memory_input_stream_new_from_bytes_(bytes);
    WebKitURISchemeResponse* reply =
        gk->webkit_uri_scheme_response_new_(stream, static_cast<gint64>(gk->g_bytes_get_size_(bytes)));
    gk->g_bytes_unref_(bytes);
    gk->g_object_unref_(stream);
    std::string reason(http::reasonPhrase(response.status));
    gk->webkit_uri_scheme_response_set_status_(reply, static_cast<guint>(response.status), reason.c_str());
    std::string contentType = response.headers.get("Content-Type");
    if (!contentType.empty()) gk->webkit_uri_scheme_response_set_content_type_(reply, contentType.c_str());
    // Content-Type goes into the header list too: page scripts read reply
    // headers from there only.
    SoupMessageHeaders* headers = gk->soup_message_headers_new_(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers.all()) {
      gk->soup_message_headers_append_(headers, name.c_str(), value.c_str());
    }
    gk->webkit_uri_scheme_response_set_http_headers_(reply, headers);  // takes ownership
    gk->webkit_uri_scheme_request_finish_with_response_(request, reply);
    gk->g_object_unref_(reply);
  }
  // Runs after the reply is handed over, off the GUI thread (it may quit the
  // program, which posts back here).
  if (afterSend) pool_->afterSend(std::move(afterSend));
}

Result<> Window::Run(const std::string& title, http::Handler handler, bool hideOnClose) {
  OSTREL_ASSIGN_OR_RETURN(auto loaded, loadGtk());
  gk = loaded;
  auto pool = Pool;
  bool own = !pool;
  if (own) pool = std::make_shared<http::Dispatcher>(kWorkers);
  auto shell = std::make_shared<Shell>(*this, std::move(handler), pool, hideOnClose);
  auto result = shell->run(title);
  if (own) pool->close();
  return result;
}

void Window::Show() {
  std::shared_ptr<Shell> shell;
  {
    sync::Lock lock(mu_);
    if (shell_) shell = shell_->shared_from_this();
    else showPending_ = true;
  }
  if (!shell) return;
  onGui([shell] { shell->show(); });
}

void Window::Quit() {
  std::shared_ptr<Shell> shell;
  std::function<void(Shell&)> hook;
  {
    sync::Lock lock(mu_);
    quitting_ = true;
    if (shell_) shell = shell_->shared_from_this();
    hook = onQuit_;
  }
  if (!shell) return;
  if (hook) {
    hook(*shell);
    return;
  }
  onGui([shell] { shell->quit(); });
}

void Window::Eval(Shell& shell, const std::string& script) { shell.evaluate(script); }

}  // namespace ostrel::desktop
