// The window on GTK 3 + WebKitGTK 4.1.
//
// The web view loads "ostrel://app/". The "ostrel" scheme is served by the
// console handler in this process: each request is copied into an
// http::Request on the GUI thread (its body read asynchronously from
// WebKit's stream), the handler runs on a worker thread of its own because it
// may block for seconds, and the reply is handed back to WebKit on the GUI
// thread. Nothing here touches GTK before Run, so a program that never runs
// the window never opens a display.
//
// Threads: every GTK and WebKit call runs on the thread that called Run (the
// GUI thread). Show and Quit post their work there with g_idle_add, holding a
// reference to the shell so that a late post finds it alive (and stopped).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "foundation/desktop/window.h"

namespace ostrel::desktop {

namespace {

constexpr const char* kScheme = "ostrel";
constexpr const char* kStartPage = "ostrel://app/";
constexpr int kWidth = 1180, kHeight = 800;
constexpr int kMinWidth = 850, kMinHeight = 600;
// The same cap as the loopback server's body limit.
constexpr size_t kBodyLimit = 16 << 20;
constexpr gsize kReadChunk = 64 * 1024;

// Runs fn once on the GUI thread's main loop.
void onGui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// The running shell: the GTK window, its web view and the scheme's state.
// Created by Run and shared with Show/Quit posts and request workers, which
// may outlive the loop; `stopped` tells them the window is gone.
class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell(Window& owner, http::Handler handler, bool hideOnClose)
      : owner_(owner), handler_(std::move(handler)), hideOnClose_(hideOnClose) {}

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
  const bool hideOnClose_;
  // GUI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool stopped_ = false;
  // Keeps this shell alive inside signal and scheme callbacks that WebKit may
  // still deliver while Run unwinds.
  std::shared_ptr<Shell> selfRef_;
};

// One scheme request on its way from WebKit to the handler.
struct Shell::Pending {
  std::shared_ptr<Shell> shell;
  WebKitURISchemeRequest* request = nullptr;  // owned reference
  GInputStream* body = nullptr;               // owned reference, or null
  http::Request req;
  bool tooLarge = false;

  ~Pending() {
    if (body) g_object_unref(body);
    if (request) g_object_unref(request);
  }
};

Result<> Shell::run(const std::string& title) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("open the window: no display available (set DISPLAY, or start with --headless)");
  }
  selfRef_ = shared_from_this();

  // An ephemeral context: the page keeps nothing on disk (no cache, no
  // cookies, no local storage) between runs.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, &Shell::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin of its own on which fetch and XHR (POST bodies included)
  // behave as on https: same-origin requests pass, CSP 'self' matches.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);  // the view holds it now
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Shell::onContextMenu), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::onDestroy), this);

  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
  webkit_web_view_load_uri(view_, kStartPage);
  if (!owner_.StartHidden) gtk_widget_show(window_);

  {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    owner_.shell_ = this;
  }
  gtk_main();
  {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    owner_.shell_ = nullptr;
  }
  stopped_ = true;
  // Let WebKit finish tearing down the view (it posts work of its own).
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  selfRef_.reset();
  return {};
}

void Shell::show() {
  if (stopped_ || !window_) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  // Raise and focus; the time stamp lets the window manager's focus-stealing
  // prevention accept it for a request that came from outside.
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
}

void Shell::quit() {
  if (stopped_ || !window_) return;
  // The shell's own quit passes the close rule like a user's close does.
  if (!closeAllowed()) return;
  gtk_widget_destroy(window_);
}

void Shell::evaluate(const std::string& script) {
  if (stopped_ || !view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

bool Shell::closeAllowed() {
  std::lock_guard<std::mutex> lock(owner_.mu_);
  if (!hideOnClose_ || owner_.quitting_) return true;
  gtk_widget_hide(window_);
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
  gtk_main_quit();
}

void Shell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* shell = static_cast<Shell*>(self);
  if (shell->owner_.Ready) shell->owner_.Ready(*shell);
}

gboolean Shell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
  // The window shows the console's page and nothing else: navigation to
  // another scheme and new windows are refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // interned, not freed
    bool ours = scheme && g_strcmp0(scheme, kScheme) == 0;
    if (!ours) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // WebKit's default
}

gboolean Shell::onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keep the editing entries (copy, paste) and drop the browser ones
  // (reload, back, open link in a new window, inspect).
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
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
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Hide an emptied menu instead of showing a bare frame.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void Shell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  auto* p = new Pending;
  p->shell = shell->shared_from_this();
  p->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));

  const char* method = webkit_uri_scheme_request_get_http_method(request);
  p->req.method = method ? method : "GET";
  // The target is everything after the authority: "ostrel://app/a?b" gives
  // "/a?b". WebKit hands over a parsed, normalised URL.
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  size_t authority = uri.find("://");
  size_t slash = authority == std::string_view::npos ? std::string_view::npos : uri.find('/', authority + 3);
  std::string target = slash == std::string_view::npos ? std::string("/") : std::string(uri.substr(slash));
  p->req.target = target;
  if (!http::splitTarget(target, p->req.path, p->req.rawQuery)) {
    shell->finish(p->request, http::plainText(400, "400 Bad Request"));
    delete p;
    return;
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<http::Headers*>(data)->add(name, value);
        },
        &p->req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    p->body = body;  // transfer full
    shell->readBody(p);
    return;
  }
  shell->dispatch(p);
}

void Shell::readBody(Pending* p) {
  g_input_stream_read_bytes_async(p->body, kReadChunk, G_PRIORITY_DEFAULT, nullptr, &Shell::onBodyRead, p);
}

void Shell::onBodyRead(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  Shell* shell = p->shell.get();
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
  if (!bytes) {
    http::Response r = http::plainText(400, strf("read the request body: %s", error ? error->message : "failed"));
    g_clear_error(&error);
    shell->finish(p->request, std::move(r));
    delete p;
    return;
  }
  gsize size = 0;
  const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {
    g_bytes_unref(bytes);
    shell->dispatch(p);
    return;
  }
  if (p->req.body.size() + size > kBodyLimit) {
    g_bytes_unref(bytes);
    shell->finish(p->request, http::plainText(413, "http: request body too large"));
    delete p;
    return;
  }
  p->req.body.append(chunk, size);
  g_bytes_unref(bytes);
  shell->readBody(p);
}

void Shell::dispatch(Pending* p) {
  if (stopped_) {
    delete p;
    return;
  }
  // The handler may block for seconds (plugin calls, downloads): it runs on a
  // thread of its own and only the reply comes back to the GUI thread.
  std::thread([p] {
    http::Response response;
    try {
      response = p->shell->handler_(p->req);
    } catch (...) {
      response = http::plainText(500, "500 Internal Server Error");
    }
    // The response travels to the GUI thread with the request, which is
    // released there (WebKit objects are touched on the GUI thread only).
    auto shared = std::make_shared<http::Response>(std::move(response));
    onGui([raw = p, shared] {
      std::unique_ptr<Pending> back(raw);
      back->shell->finish(back->request, std::move(*shared));
    });
  }).detach();
}

void Shell::finish(WebKitURISchemeRequest* request, http::Response response) {
  std::function<void()> afterSend = std::move(response.afterSend);
  if (stopped_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "window closed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    std::string* body = new std::string(response.omitBody ? std::string() : std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    g_object_unref(stream);
    std::string reason(http::reasonPhrase(response.status));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), reason.c_str());
    std::string contentType = response.headers.get("Content-Type");
    if (!contentType.empty()) webkit_uri_scheme_response_set_content_type(reply, contentType.c_str());
    // Content-Type goes into the header list too: page scripts read headers
    // from there only.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers.all()) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
  }
  // Runs after the reply is handed over, off the GUI thread (it may quit the
  // program, which posts back here).
  if (afterSend) std::thread(std::move(afterSend)).detach();
}

Result<> Window::Run(const std::string& title, http::Handler handler, bool hideOnClose) {
  auto shell = std::make_shared<Shell>(*this, std::move(handler), hideOnClose);
  return shell->run(title);
}

void Window::Show() {
  std::shared_ptr<Shell> shell;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shell_) shell = shell_->shared_from_this();
  }
  if (!shell) return;
  onGui([shell] { shell->show(); });
}

void Window::Quit() {
  std::shared_ptr<Shell> shell;
  std::function<void(Shell&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quitting_ = true;
    if (shell_) shell = shell_->shared_from_this();
    hook = onQuit;
  }
  if (!shell) return;
  if (hook) {
    hook(*shell);
    return;
  }
  onGui([shell] { shell->quit(); });
}

void Window::eval(Shell& shell, const std::string& script) { shell.evaluate(script); }

bool Window::supported() { return true; }

}  // namespace ostrel::desktop
