#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::testcontrolwire {
namespace {

constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "ffeeddccbbaa99887766554433221100";
constexpr const char* kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A command for op with a valid id, changed by edit.
Command cmd(const std::string& op, const std::function<void(Command&)>& edit = {}) {
  Command c;
  c.id = kID;
  c.op = op;
  if (edit) edit(c);
  return c;
}

Command pluginCall(const std::function<void(PluginCommand&)>& edit = {}) {
  return cmd("plugin.call", [&](Command& c) {
    c.plugin = PluginCommand{"echo-1", "say", ""};
    if (edit) edit(*c.plugin);
  });
}

Command exec(const std::function<void(ComputerCommand&, Command&)>& edit = {}) {
  return cmd("computer.exec", [&](Command& c) {
    c.computer = ComputerCommand{"/bin/true", {}, "", 0};
    if (edit) edit(*c.computer, c);
  });
}

// A frame-bound pointer command.
Command at(const std::string& op, double x, double y, const std::function<void(Command&)>& edit = {}) {
  return cmd(op, [&](Command& c) {
    c.frame = kOther;
    c.x = x;
    c.y = y;
    if (edit) edit(c);
  });
}

Command withPeer(const std::string& op, const std::function<void(Command&)>& edit = {}) {
  return cmd(op, [&](Command& c) {
    c.peer = "device-1";
    if (edit) edit(c);
  });
}

const std::set<std::string> kAllMessages = {
    "32-character hexadecimal command id required",
    "command field too large",
    "unexpected plugin payload",
    "bounded plugin id, operation and JSON data required",
    "invalid plugin id",
    "plugin payload requires plugin.call",
    "computer payload requires a computer operation",
    "unsupported test operation",
    "unknown panel",
    "a recent frame and bounded coordinates are required",
    "unsupported application key",
    "peer required",
    "test file must be 1 byte-64 MiB and name a peer",
    "conversation, generated test filename and SHA-256 required",
    "test job required",
    "known device and one TCP port required; destination IP comes from its fresh registration",
    "known peer and fixed legacy listener action required",
    "preview accepts no token",
    "legacy listener plan token required",
    "unknown legacy listener action",
    "capture extra port must be non-privileged TCP",
    "known peer and bounded capture action required",
    "known peer and a fixed firewall action required",
    "a recent native firewall plan token is required",
    "preview does not accept a token",
    "unknown firewall action",
    "unknown computer operation",
    "unexpected executable payload",
    "bounded program, arguments and timeout required",
    "invalid process argument",
    "executable arguments too large",
    "computer task id required",
    "recent desktop frame and bounded input required",
    "invalid desktop text",
    "unsupported desktop key",
    "unknown mouse button",
};

struct Case {
  const char* name;
  Command command;
  std::string want;  // empty: admitted
};

std::vector<Case> cases() {
  const std::string s8192(8192, 'a');
  const std::string json8192 = "\"" + std::string(8190, 'a') + "\"";
  return {
      // identifier
      {"upper-case id", cmd("plugin.list", [](Command& c) { c.id = "0123456789ABCDEF0123456789ABCDEF"; }), ""},
      {"31-char id", cmd("plugin.list", [](Command& c) { c.id.pop_back(); }),
       "32-character hexadecimal command id required"},
      {"33-char id", cmd("plugin.list", [](Command& c) { c.id += "0"; }), "32-character hexadecimal command id required"},
      {"non-hex id", cmd("status", [](Command& c) { c.id[5] = 'g'; }), "32-character hexadecimal command id required"},
      {"id checked before sizes", cmd("status", [&](Command& c) { c.id.clear(); c.text = s8192 + "a"; }),
       "32-character hexadecimal command id required"},
      // sizes
      {"text 8192", cmd("status", [&](Command& c) { c.text = s8192; }), ""},
      {"text 8193", cmd("status", [&](Command& c) { c.text = s8192 + "a"; }), "command field too large"},
      {"text 8193 computer", cmd("computer.info", [&](Command& c) { c.text = s8192 + "a"; }), "command field too large"},
      {"text 8193 plugin.list", cmd("plugin.list", [&](Command& c) { c.text = s8192 + "a"; }), "command field too large"},
      {"peer 128", cmd("status", [](Command& c) { c.peer = std::string(128, 'p'); }), ""},
      {"peer 129", cmd("status", [](Command& c) { c.peer = std::string(129, 'p'); }), "command field too large"},
      {"name 129", cmd("status", [](Command& c) { c.name = std::string(129, 'n'); }), "command field too large"},
      {"panel 33", cmd("status", [](Command& c) { c.panel = std::string(33, 'x'); }), "command field too large"},
      {"key 48", cmd("status", [](Command& c) { c.key = std::string(48, 'k'); }), ""},
      {"key 49", cmd("computer.info", [](Command& c) { c.key = std::string(49, 'k'); }), "command field too large"},
      // plugin.list and plugin.call
      {"plugin.list", cmd("plugin.list"), ""},
      {"plugin.list with plugin", cmd("plugin.list", [](Command& c) { c.plugin = PluginCommand{"a", "b", ""}; }),
       "unexpected plugin payload"},
      {"plugin.list with computer", cmd("plugin.list", [](Command& c) { c.computer = ComputerCommand{}; }),
       "unexpected plugin payload"},
      {"plugin.call without data", pluginCall(), ""},
      {"plugin.call data 8192", pluginCall([&](PluginCommand& p) { p.data = json8192; }), ""},
      {"plugin.call data 8193", pluginCall([&](PluginCommand& p) { p.data = json8192 + " "; }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call malformed data", pluginCall([](PluginCommand& p) { p.data = "{\"a\":"; }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call two values", pluginCall([](PluginCommand& p) { p.data = "{} {}"; }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call no payload", cmd("plugin.call"), "bounded plugin id, operation and JSON data required"},
      {"plugin.call empty id", pluginCall([](PluginCommand& p) { p.id.clear(); }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call id 48", pluginCall([](PluginCommand& p) { p.id = std::string(48, 'a'); }), ""},
      {"plugin.call id 49", pluginCall([](PluginCommand& p) { p.id = std::string(49, 'a'); }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call empty op", pluginCall([](PluginCommand& p) { p.op.clear(); }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call op 64", pluginCall([](PluginCommand& p) { p.op = std::string(64, 'o'); }), ""},
      {"plugin.call op 65", pluginCall([](PluginCommand& p) { p.op = std::string(65, 'o'); }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin.call with computer", cmd("plugin.call", [](Command& c) {
         c.plugin = PluginCommand{"a", "b", ""};
         c.computer = ComputerCommand{};
       }),
       "bounded plugin id, operation and JSON data required"},
      {"plugin id capital", pluginCall([](PluginCommand& p) { p.id = "Echo"; }), "invalid plugin id"},
      {"plugin id underscore", pluginCall([](PluginCommand& p) { p.id = "echo_1"; }), "invalid plugin id"},
      {"plugin id bounds before chars", pluginCall([](PluginCommand& p) { p.id = std::string(49, 'A'); }),
       "bounded plugin id, operation and JSON data required"},
      // payloads on the wrong operation
      {"status with plugin", cmd("status", [](Command& c) { c.plugin = PluginCommand{"a", "b", ""}; }),
       "plugin payload requires plugin.call"},
      {"computer.info with plugin", cmd("computer.info", [](Command& c) { c.plugin = PluginCommand{}; }),
       "plugin payload requires plugin.call"},
      {"status with computer", cmd("status", [](Command& c) { c.computer = ComputerCommand{"x"}; }),
       "computer payload requires a computer operation"},
      {"unknown with computer", cmd("nope", [](Command& c) { c.computer = ComputerCommand{"x"}; }),
       "computer payload requires a computer operation"},
      // operation names
      {"computer.nope", cmd("computer.nope"), "unknown computer operation"},
      {"computer. alone", cmd("computer."), "unknown computer operation"},
      {"computer without dot", cmd("computer"), "unsupported test operation"},
      {"case matters", cmd("Status"), "unsupported test operation"},
      {"length matters", cmd("statuss"), "unsupported test operation"},
      {"empty op", cmd(""), "unsupported test operation"},
      // ui.panel
      {"panel discoveries", cmd("ui.panel", [](Command& c) { c.panel = "discoveries"; }), ""},
      {"panel Link", cmd("ui.panel", [](Command& c) { c.panel = "Link"; }), "unknown panel"},
      {"panel empty", cmd("ui.panel"), "unknown panel"},
      // application pointer rule
      {"ui.click x 16000", at("ui.click", 16000, 0), ""},
      {"ui.click y 16000", at("ui.click", 0, 16000), ""},
      {"ui.click x 16000.5", at("ui.click", 16000.5, 0), "a recent frame and bounded coordinates are required"},
      {"ui.click negative y", at("ui.click", 0, -0.1), "a recent frame and bounded coordinates are required"},
      {"ui.click NaN", at("ui.click", kNaN, 0), "a recent frame and bounded coordinates are required"},
      {"ui.click no frame", cmd("ui.click"), "a recent frame and bounded coordinates are required"},
      {"ui.click short frame", at("ui.click", 1, 1, [](Command& c) { c.frame.pop_back(); }),
       "a recent frame and bounded coordinates are required"},
      {"ui.scroll bounds", at("ui.scroll", 1, 1, [](Command& c) { c.scroll_x = -4000; c.scroll_y = 4000; }), ""},
      {"ui.scroll past", at("ui.scroll", 1, 1, [](Command& c) { c.scroll_y = 4000.5; }),
       "a recent frame and bounded coordinates are required"},
      {"ui.text needs frame", cmd("ui.text", [](Command& c) { c.text = "hi"; }),
       "a recent frame and bounded coordinates are required"},
      {"ui.doubleclick", at("ui.doubleclick", 5, 5), ""},
      {"ui.mousemove", at("ui.mousemove", 5, 5), ""},
      {"ui.key", at("ui.key", 5, 5, [](Command& c) { c.key = "Ctrl+Shift+Alt+a"; }), ""},
      {"ui.key F5", at("ui.key", 5, 5, [](Command& c) { c.key = "F5"; }), "unsupported application key"},
      {"ui.key without frame", cmd("ui.key", [](Command& c) { c.key = "a"; }),
       "a recent frame and bounded coordinates are required"},
      // peer
      {"chat.send", withPeer("chat.send"), ""},
      {"chat.send no peer", cmd("chat.send"), "peer required"},
      {"discovery.request no peer", cmd("discovery.request"), "peer required"},
      // file.send
      {"file.send 0", withPeer("file.send"), "test file must be 1 byte-64 MiB and name a peer"},
      {"file.send 1", withPeer("file.send", [](Command& c) { c.bytes = 1; }), ""},
      {"file.send 64 MiB", withPeer("file.send", [](Command& c) { c.bytes = 67108864; }), ""},
      {"file.send 64 MiB + 1", withPeer("file.send", [](Command& c) { c.bytes = 67108865; }),
       "test file must be 1 byte-64 MiB and name a peer"},
      {"file.send no peer", cmd("file.send", [](Command& c) { c.bytes = 1; }),
       "test file must be 1 byte-64 MiB and name a peer"},
      // file.verify
      {"file.verify", withPeer("file.verify", [](Command& c) { c.name = "ostrelx-test-"; c.text = kDigest; }), ""},
      {"file.verify upper hex", withPeer("file.verify", [](Command& c) {
         c.name = "ostrelx-test-1.bin";
         c.text = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
       }),
       ""},
      {"file.verify slash", withPeer("file.verify", [](Command& c) { c.name = "ostrelx-test-a/b"; c.text = kDigest; }),
       "conversation, generated test filename and SHA-256 required"},
      {"file.verify backslash",
       withPeer("file.verify", [](Command& c) { c.name = "ostrelx-test-a\\b"; c.text = kDigest; }),
       "conversation, generated test filename and SHA-256 required"},
      {"file.verify 63 hex", withPeer("file.verify", [](Command& c) {
         c.name = "ostrelx-test-x";
         c.text = std::string(kDigest).substr(1);
       }),
       "conversation, generated test filename and SHA-256 required"},
      {"file.verify short name", withPeer("file.verify", [](Command& c) { c.name = "ostrelx-test"; c.text = kDigest; }),
       "conversation, generated test filename and SHA-256 required"},
      {"file.verify no peer", cmd("file.verify", [](Command& c) { c.name = "ostrelx-test-x"; c.text = kDigest; }),
       "conversation, generated test filename and SHA-256 required"},
      // file.status, file.control
      {"file.status", cmd("file.status", [](Command& c) { c.job = kOther; }), ""},
      {"file.control no job", cmd("file.control"), "test job required"},
      // network.tcp
      {"tcp 65535", withPeer("network.tcp", [](Command& c) { c.port = 65535; }), ""},
      {"tcp punch", withPeer("network.tcp", [](Command& c) { c.port = 1; c.mode = "punch"; }), ""},
      {"tcp transport", withPeer("network.tcp", [](Command& c) { c.port = 1; c.mode = "transport"; }), ""},
      {"tcp 65536", withPeer("network.tcp", [](Command& c) { c.port = 65536; }),
       "known device and one TCP port required; destination IP comes from its fresh registration"},
      {"tcp 0", withPeer("network.tcp"),
       "known device and one TCP port required; destination IP comes from its fresh registration"},
      {"tcp other mode", withPeer("network.tcp", [](Command& c) { c.port = 80; c.mode = "direct"; }),
       "known device and one TCP port required; destination IP comes from its fresh registration"},
      {"tcp with job", withPeer("network.tcp", [](Command& c) { c.port = 80; c.job = kOther; }),
       "known device and one TCP port required; destination IP comes from its fresh registration"},
      {"tcp with name", withPeer("network.tcp", [](Command& c) { c.port = 80; c.name = "x"; }),
       "known device and one TCP port required; destination IP comes from its fresh registration"},
      // network.legacy
      {"legacy preview", withPeer("network.legacy", [](Command& c) { c.action = "preview"; }), ""},
      {"legacy stop", withPeer("network.legacy", [](Command& c) { c.action = "stop"; c.job = kOther; }), ""},
      {"legacy no peer", cmd("network.legacy", [](Command& c) { c.action = "preview"; }),
       "known peer and fixed legacy listener action required"},
      {"legacy mode", withPeer("network.legacy", [](Command& c) { c.action = "preview"; c.mode = "x"; }),
       "known peer and fixed legacy listener action required"},
      {"legacy preview token", withPeer("network.legacy", [](Command& c) { c.action = "preview"; c.job = kOther; }),
       "preview accepts no token"},
      {"legacy disable no token", withPeer("network.legacy", [](Command& c) { c.action = "disable"; }),
       "legacy listener plan token required"},
      {"legacy restore bad token", withPeer("network.legacy", [](Command& c) { c.action = "restore"; c.job = "x"; }),
       "legacy listener plan token required"},
      {"legacy no action", withPeer("network.legacy"), "unknown legacy listener action"},
      {"legacy apply", withPeer("network.legacy", [](Command& c) { c.action = "apply"; c.job = kOther; }),
       "unknown legacy listener action"},
      // network.capture
      {"capture port 0 run", withPeer("network.capture", [](Command& c) { c.action = "run"; }), ""},
      {"capture 1024 status", withPeer("network.capture", [](Command& c) { c.port = 1024; c.action = "status"; }), ""},
      {"capture 1023", withPeer("network.capture", [](Command& c) { c.port = 1023; c.action = "run"; }),
       "capture extra port must be non-privileged TCP"},
      {"capture 65536", withPeer("network.capture", [](Command& c) { c.port = 65536; c.action = "run"; }),
       "capture extra port must be non-privileged TCP"},
      {"capture port before peer", cmd("network.capture", [](Command& c) { c.port = -1; }),
       "capture extra port must be non-privileged TCP"},
      {"capture no action", withPeer("network.capture"), "known peer and bounded capture action required"},
      {"capture with job", withPeer("network.capture", [](Command& c) { c.action = "run"; c.job = kOther; }),
       "known peer and bounded capture action required"},
      // network.firewall
      {"firewall apply", withPeer("network.firewall", [](Command& c) { c.action = "apply"; c.job = kOther; }), ""},
      {"firewall restore", withPeer("network.firewall", [](Command& c) { c.action = "restore"; c.job = kOther; }), ""},
      {"firewall preview", withPeer("network.firewall", [](Command& c) { c.action = "preview"; }), ""},
      {"firewall text", withPeer("network.firewall", [](Command& c) { c.action = "preview"; c.text = "x"; }),
       "known peer and a fixed firewall action required"},
      {"firewall apply no token", withPeer("network.firewall", [](Command& c) { c.action = "apply"; }),
       "a recent native firewall plan token is required"},
      {"firewall preview token", withPeer("network.firewall", [](Command& c) { c.action = "preview"; c.job = kOther; }),
       "preview does not accept a token"},
      {"firewall stop", withPeer("network.firewall", [](Command& c) { c.action = "stop"; c.job = kOther; }),
       "unknown firewall action"},
      // computer operations
      {"computer.info", cmd("computer.info"), ""},
      {"computer.capture with payload", cmd("computer.capture", [](Command& c) { c.computer = ComputerCommand{"x"}; }),
       "unexpected executable payload"},
      {"exec", exec(), ""},
      {"exec no payload", cmd("computer.exec"), "bounded program, arguments and timeout required"},
      {"exec empty program", exec([](ComputerCommand& p, Command&) { p.program.clear(); }),
       "bounded program, arguments and timeout required"},
      {"exec program 1025", exec([](ComputerCommand& p, Command&) { p.program = std::string(1025, 'p'); }),
       "bounded program, arguments and timeout required"},
      {"exec directory 1025", exec([](ComputerCommand& p, Command&) { p.directory = std::string(1025, 'd'); }),
       "bounded program, arguments and timeout required"},
      {"exec 64 args", exec([](ComputerCommand& p, Command&) { p.args.assign(64, "a"); }), ""},
      {"exec 65 args", exec([](ComputerCommand& p, Command&) { p.args.assign(65, "a"); }),
       "bounded program, arguments and timeout required"},
      {"exec timeout 1800", exec([](ComputerCommand& p, Command&) { p.timeout_seconds = 1800; }), ""},
      {"exec timeout 1801", exec([](ComputerCommand& p, Command&) { p.timeout_seconds = 1801; }),
       "bounded program, arguments and timeout required"},
      {"exec timeout -1", exec([](ComputerCommand& p, Command&) { p.timeout_seconds = -1; }),
       "bounded program, arguments and timeout required"},
      {"exec NUL argument", exec([](ComputerCommand& p, Command&) { p.args = {"a", std::string("b\0c", 3)}; }),
       "invalid process argument"},
      {"exec NUL directory", exec([](ComputerCommand& p, Command&) { p.directory = std::string("\0", 1); }),
       "invalid process argument"},
      {"exec bad UTF-8 program", exec([](ComputerCommand& p, Command&) { p.program = "/bin/\xC3("; }),
       "invalid process argument"},
      {"exec NUL text", exec([](ComputerCommand&, Command& c) { c.text = std::string("\0", 1); }),
       "invalid process argument"},
      {"exec budget full", exec([](ComputerCommand& p, Command& c) {
         p.program = std::string(1024, 'p');
         p.directory = std::string(1024, 'd');
         p.args = {std::string(3000, 'a'), std::string(2904, 'b')};
         c.text = std::string(2000, 't');
       }),
       ""},
      {"exec budget plus one", exec([](ComputerCommand& p, Command& c) {
         p.program = std::string(1024, 'p');
         p.directory = std::string(1024, 'd');
         p.args = {std::string(3000, 'a'), std::string(2904, 'b')};
         c.text = std::string(2001, 't');
       }),
       "executable arguments too large"},
      {"computer.job", cmd("computer.job", [](Command& c) { c.job = kOther; }), ""},
      {"computer.cancel no job", cmd("computer.cancel"), "computer task id required"},
      {"computer.click x 1600", at("computer.click", 1600, 0), ""},
      {"computer.click y 1100", at("computer.click", 0, 1100, [](Command& c) { c.action = "double"; }), ""},
      {"computer.click x 1600.5", at("computer.click", 1600.5, 0), "recent desktop frame and bounded input required"},
      {"computer.click y 1100.5", at("computer.click", 0, 1100.5), "recent desktop frame and bounded input required"},
      {"computer.move NaN", at("computer.move", kNaN, 0), "recent desktop frame and bounded input required"},
      {"computer.scroll inf", at("computer.scroll", 0, 0, [](Command& c) { c.scroll_x = -kInf; }),
       "recent desktop frame and bounded input required"},
      {"computer.scroll -4000", at("computer.scroll", 0, 0, [](Command& c) { c.scroll_y = -4000; }), ""},
      {"computer.scroll no frame", cmd("computer.scroll"), "recent desktop frame and bounded input required"},
      {"computer.click middle", at("computer.click", 1, 1, [](Command& c) { c.action = "middle"; }),
       "unknown mouse button"},
      {"computer.text", at("computer.text", 1, 1, [](Command& c) { c.text = "héllo 世界"; }), ""},
      {"computer.text NUL", at("computer.text", 1, 1, [](Command& c) { c.text = std::string("a\0", 2); }),
       "invalid desktop text"},
      {"computer.text bad UTF-8", at("computer.text", 1, 1, [](Command& c) { c.text = "\xED\xA0\x80"; }),
       "invalid desktop text"},
      {"computer.key", at("computer.key", 1, 1, [](Command& c) { c.key = "Win+F12"; }), ""},
      {"computer.key F13", at("computer.key", 1, 1, [](Command& c) { c.key = "F13"; }), "unsupported desktop key"},
      {"computer.key pointer first", cmd("computer.key", [](Command& c) { c.key = "F13"; }),
       "recent desktop frame and bounded input required"},
  };
}

TEST(Validate, Cases) {
  std::set<std::string> seen;
  for (const auto& c : cases()) {
    auto r = Validate(c.command);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
      EXPECT_EQ(r.error().cause(), nullptr) << c.name;
      seen.insert(c.want);
    }
  }
  // Every message of the rule set is reached by some case, and no other text
  // is ever produced.
  EXPECT_EQ(seen, kAllMessages);
}

TEST(Validate, OperationsWithoutRules) {
  for (const char* op : {"peers", "status", "channels", "requests", "transfers", "relay.legs", "ui.show", "ui.state",
                         "ui.capture", "update.check", "update.apply"}) {
    EXPECT_TRUE(Validate(cmd(op))) << op;
  }
  for (const char* op : {"ui.select", "channel.mode", "channel.select", "channel.measure", "request.decide"}) {
    EXPECT_TRUE(Validate(withPeer(op))) << op;
    EXPECT_EQ(Validate(cmd(op)).error().text(), "peer required") << op;
  }
  for (const char* panel : {"link", "close", "files", "server", "transfers", "discoveries"}) {
    EXPECT_TRUE(Validate(cmd("ui.panel", [&](Command& c) { c.panel = panel; }))) << panel;
  }
}

TEST(ValidateComputer, CanBeCalledAlone) {
  EXPECT_TRUE(ValidateComputer(cmd("computer.info")));
  // Alone it applies only the computer rules: no id or size checks.
  EXPECT_TRUE(ValidateComputer(cmd("computer.info", [](Command& c) { c.id.clear(); })));
  EXPECT_EQ(ValidateComputer(cmd("status")).error().text(), "unknown computer operation");
}

TEST(ComputerOperation, ExactlyTheTable) {
  for (const char* op : {"computer.info", "computer.capture", "computer.exec", "computer.job", "computer.cancel",
                         "computer.move", "computer.click", "computer.scroll", "computer.text", "computer.key"}) {
    EXPECT_TRUE(ComputerOperation(op)) << op;
  }
  for (const char* op : {"computer.", "computer", "computer.Info", "computer.info ", "computer.keys", "status", ""}) {
    EXPECT_FALSE(ComputerOperation(op)) << op;
  }
}

TEST(Keys, ApplicationAndDesktop) {
  struct Case {
    std::string key;
    bool app;
    bool desktop;
  } cases[] = {
      {"a", true, true},
      {"Z", true, true},
      {"7", true, true},
      {" ", true, false},
      {"Space", false, true},
      {"F5", false, true},
      {"F12", false, true},
      {"F13", false, false},
      {"f1", false, false},
      {"Enter", true, true},
      {"ArrowRight", true, true},
      {"Ctrl+Shift+Alt+a", true, true},        // four parts
      {"Ctrl+Ctrl+Ctrl+Ctrl+a", false, false},  // five parts
      {"Win+Win+Win+Z", false, true},
      {"Win+F12", false, true},
      {"Ctrl+Alt+Delete", true, true},
      {"Ctrl+é", true, false},
      {"é", true, false},
      {"\xF0\x9F\x98\x80", true, false},  // one 4-byte code point
      {"\t", true, false},
      {"-", true, false},
      {"ab", false, false},
      {"", false, false},
      {"Ctrl", false, false},
      {"Ctrl+Shift", false, false},
      {"Ctrl+", false, false},
      {"+a", false, false},
      {"Ctrl++", false, false},
      {"+", false, false},
      {"ctrl+a", false, false},
      {"Alt+Win", false, false},
      {"\r", false, false},
      {"\n", false, false},
      {std::string("\0", 1), false, false},
      {"\xFF", false, false},          // not UTF-8
      {"\xC3", false, false},          // truncated
      {"\xC0\xAF", false, false},      // overlong
      {"\xED\xA0\x80", false, false},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidKey(c.key), c.app) << '"' << c.key << '"';
    EXPECT_EQ(ComputerKey(c.key), c.desktop) << '"' << c.key << '"';
  }
}

}  // namespace
}  // namespace ostrel::testcontrolwire
