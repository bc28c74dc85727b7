// Admission of application commands: the order of the checks, the operation
// table and the application key combinations. The computer rules are in
// computer.cpp.
#include <cmath>

#include "core/json/raw.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/modules/testcontrolwire/rules.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::testcontrolwire {
namespace detail {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto e : set) {
    if (s == e) return true;
  }
  return false;
}

bool singleCodePoint(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  if (s.empty()) return false;
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return s.size() == 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() != n) return false;
  for (size_t i = 1; i < n; i++) {
    if (!cont(i)) return false;
  }
  if (n == 2) cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  if (n == 4) cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  return true;
}

bool utf8WithoutNUL(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp;
    if (n == 0 || i + n > s.size() || !singleCodePoint(s.substr(i, n), cp)) return false;
    i += n;
  }
  return true;
}

bool keyCombination(std::string_view combo, std::initializer_list<std::string_view> modifiers,
                    bool (*isKey)(std::string_view)) {
  std::string_view parts[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t plus = combo.find('+', start);
    if (count == 4) return false;  // a fifth part
    parts[count++] = combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (size_t i = 0; i < count; i++) {
    if (parts[i].empty()) return false;
    if (i + 1 < count && !oneOf(parts[i], modifiers)) return false;
  }
  return isKey(parts[count - 1]);
}

namespace {

bool empty(const std::string& s) { return s.empty(); }

// ---- application rules ----

Verdict none(const Command&) { return nullptr; }

Verdict panel(const Command& c) {
  if (!oneOf(c.panel, {"link", "close", "files", "server", "transfers", "discoveries"})) return "unknown panel";
  return nullptr;
}

Verdict pointer(const Command& c) {
  bool ok = ValidID(c.frame) && c.x >= 0 && c.x <= 16000 && c.y >= 0 && c.y <= 16000 && c.scroll_x >= -4000 &&
            c.scroll_x <= 4000 && c.scroll_y >= -4000 && c.scroll_y <= 4000;
  return ok ? nullptr : "a recent frame and bounded coordinates are required";
}

Verdict appKey(const Command& c) {
  if (Verdict v = pointer(c)) return v;
  return ValidKey(c.key) ? nullptr : "unsupported application key";
}

Verdict peer(const Command& c) { return empty(c.peer) ? "peer required" : nullptr; }

Verdict fileSend(const Command& c) {
  bool ok = !empty(c.peer) && c.bytes >= 1 && c.bytes <= 64 * 1024 * 1024;
  return ok ? nullptr : "test file must be 1 byte-64 MiB and name a peer";
}

Verdict fileVerify(const Command& c) {
  auto digest = crypto::unhex(c.text);
  bool ok = !empty(c.peer) && c.name.size() >= 13 && c.name.starts_with("ostrelx-test-") &&
            c.name.find_first_of("/\\") == std::string::npos && digest && digest->size() == 32;
  return ok ? nullptr : "conversation, generated test filename and SHA-256 required";
}

Verdict testJob(const Command& c) { return ValidID(c.job) ? nullptr : "test job required"; }

Verdict tcp(const Command& c) {
  bool ok = !empty(c.peer) && c.port >= 1 && c.port <= 65535 && empty(c.name) &&
            oneOf(c.mode, {"", "transport", "punch"}) && empty(c.text) && empty(c.action) && empty(c.job);
  return ok ? nullptr : "known device and one TCP port required; destination IP comes from its fresh registration";
}

Verdict legacyListener(const Command& c) {
  if (empty(c.peer) || !empty(c.name) || !empty(c.mode) || !empty(c.text))
    return "known peer and fixed legacy listener action required";
  if (c.action == "preview") return empty(c.job) ? nullptr : "preview accepts no token";
  if (oneOf(c.action, {"stop", "disable", "restore"}))
    return ValidID(c.job) ? nullptr : "legacy listener plan token required";
  return "unknown legacy listener action";
}

Verdict capture(const Command& c) {
  if (c.port != 0 && (c.port < 1024 || c.port > 65535)) return "capture extra port must be non-privileged TCP";
  bool ok = !empty(c.peer) && empty(c.name) && empty(c.mode) && empty(c.text) && empty(c.job) &&
            oneOf(c.action, {"status", "run"});
  return ok ? nullptr : "known peer and bounded capture action required";
}

Verdict firewall(const Command& c) {
  if (empty(c.peer) || !empty(c.name) || !empty(c.mode) || !empty(c.text))
    return "known peer and a fixed firewall action required";
  if (oneOf(c.action, {"apply", "restore"}))
    return ValidID(c.job) ? nullptr : "a recent native firewall plan token is required";
  if (c.action == "preview") return empty(c.job) ? nullptr : "preview does not accept a token";
  return "unknown firewall action";
}

// The application operations. A name missing here is refused.
struct AppOperation {
  std::string_view op;
  Verdict (*rule)(const Command&);
};
constexpr AppOperation kApplicationOperations[] = {
    {"peers", none},
    {"status", none},
    {"channels", none},
    {"requests", none},
    {"transfers", none},
    {"relay.legs", none},
    {"ui.show", none},
    {"ui.state", none},
    {"ui.capture", none},
    {"update.check", none},
    {"update.apply", none},
    {"ui.panel", panel},
    {"ui.click", pointer},
    {"ui.doubleclick", pointer},
    {"ui.mousemove", pointer},
    {"ui.scroll", pointer},
    {"ui.text", pointer},
    {"ui.key", appKey},
    {"chat.send", peer},
    {"ui.select", peer},
    {"channel.mode", peer},
    {"channel.select", peer},
    {"channel.measure", peer},
    {"request.decide", peer},
    {"discovery.request", peer},
    {"file.send", fileSend},
    {"file.verify", fileVerify},
    {"file.status", testJob},
    {"file.control", testJob},
    {"network.tcp", tcp},
    {"network.legacy", legacyListener},
    {"network.capture", capture},
    {"network.firewall", firewall},
};

bool applicationKeyName(std::string_view k) {
  if (oneOf(k, {" ", "End", "Tab", "Home", "Enter", "Delete", "Escape", "PageUp", "ArrowUp", "PageDown",
                "ArrowDown", "ArrowLeft", "Backspace", "ArrowRight"}))
    return true;
  char32_t cp;
  return singleCodePoint(k, cp) && cp != U'\r' && cp != U'\n' && cp != 0;
}

}  // namespace
}  // namespace detail

bool ValidKey(std::string_view key) {
  return detail::keyCombination(key, {"Ctrl", "Shift", "Alt"}, detail::applicationKeyName);
}

Result<> Validate(const Command& c) {
  using namespace detail;
  if (!ValidID(c.id)) return fail("32-character hexadecimal command id required");
  if (c.text.size() > 8192 || c.peer.size() > 128 || c.name.size() > 128 || c.panel.size() > 32 || c.key.size() > 48)
    return fail("command field too large");

  if (c.op == "plugin.list") {
    if (c.plugin || c.computer) return fail("unexpected plugin payload");
    return {};
  }
  if (c.op == "plugin.call") {
    const auto& p = c.plugin;
    bool bounded = p && !p->id.empty() && p->id.size() <= 48 && !p->op.empty() && p->op.size() <= 64 &&
                   (p->data.empty() || (p->data.size() <= 8192 && json::wellFormed(p->data))) && !c.computer;
    if (!bounded) return fail("bounded plugin id, operation and JSON data required");
    for (char ch : p->id) {
      if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return fail("invalid plugin id");
    }
    return {};
  }
  if (c.plugin) return fail("plugin payload requires plugin.call");
  if (c.op.starts_with("computer.")) return ValidateComputer(c);
  if (c.computer) return fail("computer payload requires a computer operation");

  for (const auto& entry : kApplicationOperations) {
    if (entry.op != c.op) continue;
    if (Verdict v = entry.rule(c)) return fail(v);
    return {};
  }
  return fail("unsupported test operation");
}

}  // namespace ostrel::testcontrolwire
