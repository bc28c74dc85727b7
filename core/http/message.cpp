/*
 * Works on the parts of an HTTP message: header fields, percent-coding, the request target, query
 * parameters and cookies, and the one answer a request gets. Lookups scan the raw text on each
 * call and keep no parsed copy. A Responder's copies share one State, whose answered flag lets a
 * single reply through and whose destructor sends the 500 reply if none was given.
 */
#include "core/http/message.h"

#include <atomic>

#include "core/strings/strings.h"

namespace ostrel::http {

namespace {

std::string_view ows(std::string_view s) { return strings::Trim(s, strings::Space::httpOws); }
bool same(std::string_view a, std::string_view b) { return strings::EqualFoldAscii(a, b); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The first field of that name wins, in any letter case. An absent field and an empty one both
// give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (same(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (same(f.first, name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  // Removes every field of the name, whatever its case, so exactly one remains, now last in the
  // list.
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return same(f.first, name); });
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  // The length 3 is needed: without it the set would end at its NUL, which would then pass. A CR
  // or LF would end the header line early and let the value begin another.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Works byte by byte, so a UTF-8 character gives one escape per byte: é (C3 A9) becomes %C3%A9.
std::string percentEncode(std::string_view s, std::string_view keep) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexDigits[c >> 4];
      out += hexDigits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%41" has size 3 and passes with i = 0, "%4" has size 2 and
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this is 4 << 4 | 1 = 65, the letter A.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Split before decoding, so that an encoded %3F stays part of the path. The query is left
  // encoded, since a decoded & or = could no longer be told from a separator.
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // An absolute-form target ("http://host/path") keeps only its path.
  if (p.starts_with("http://") || p.starts_with("https://")) {
    size_t slash = p.find('/', p.find("//") + 2);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  auto decoded = percentDecode(p, false);
  // On failure path is untouched, but rawQuery has already been replaced.
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Returns the first value that decodes: for "a=%zz&a=2" the key a gives "2". A missing key, a key
// without "=" and an empty value all give "".
std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return {};
    auto v = percentDecode(pair.substr(eq + 1), true);
    if (v) return *v;
  }
  return {};
}

// The header's name matches in any case, the cookie's only exactly. The value is not
// percent-decoded, and nullopt keeps an absent cookie apart from an empty one.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers.all()) {
    if (!same(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = ows(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (ows(part.substr(0, eq)) != name) continue;
      std::string_view value = ows(part.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Response plainText(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

Response internalError() { return plainText(500, "500 Internal Server Error"); }

struct Responder::State {
  std::function<void(Response)> deliver;
  std::atomic<bool> answered{false};
  // Runs when the last holder of the state lets go, so a request whose task was dropped unrun
  // still gets a reply.
  ~State() {
    if (!answered.exchange(true) && deliver) deliver(internalError());
  }
};

Responder::Responder(std::function<void(Response)> deliver) : s_(std::make_shared<State>()) { s_->deliver = std::move(deliver); }

void Responder::operator()(Response response) const {
  // The exchange is atomic, so of several threads answering at once only the first goes on; later
  // responses are discarded.
  if (s_->answered.exchange(true)) return;
  // What the delivery holds (the connection, the server's count of requests
  // at work) is let go once the answer is out, however long copies live.
  auto deliver = std::move(s_->deliver);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  s_->deliver = nullptr;
  deliver(std::move(response));
}

// Turns true before the delivery runs, so it does not mean that the reply has been sent.
bool Responder::answered() const { return s_->answered.load(); }

}  // namespace ostrel::http
