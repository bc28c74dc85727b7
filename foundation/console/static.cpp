/*
 * Answers requests for the web UI from embedded data: pageFile normalises the path with cleanPath,
 * accepts it only if it is one of a fixed set of names, and builds the reply. The HTML page alone
 * is a template whose placeholders replaceAll fills in; the scripts and the style sheet go out
 * unchanged.
 */
#include "foundation/console/static.h"

#include <vector>

#include "foundation/console/local.h"
#include "foundation/platform/profile.h"

namespace ostrel::console {

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the search string is not
    // expanded again.
    pos += to.size();
  }
  return s;
}

}  // namespace

// Uses parts as a stack: empty and "." segments are skipped and ".." pops one, or nothing at the
// root. So "/a//./b/../c" gives "/a/c" and "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

http::Response pageFile(const Deps& d, const http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return local::emptyStatus(405);
  std::string path = cleanPath(r.path);
  if (path == "/") path = "/index.html";
  std::optional<std::string_view> file;
  if (path == "/index.html" || path == "/app.js" || path == "/assistant.js" || path == "/style.css") file = embeddedFile("web" + path);
  if (!file) return local::notFound();
  http::Response out;
  if (path == "/index.html") {
    out.headers.set("Content-Type", "text/html; charset=utf-8");
    std::string page(*file);
    page = replaceAll(std::move(page), "__TOKEN__", d.token);
    page = replaceAll(std::move(page), "__ROLE__", d.role);
    page = replaceAll(std::move(page), "__PLATFORM__", platform::kName);
    out.body = std::move(page);
  } else {
    out.headers.set("Content-Type", path.ends_with(".js") ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8");
    out.body = std::string(*file);
  }
  out.omitBody = r.method == "HEAD";
  return out;
}

}  // namespace ostrel::console
