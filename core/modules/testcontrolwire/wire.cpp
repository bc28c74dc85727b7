#include "core/modules/testcontrolwire/wire.h"

#include "core/modules/testcontrolwire/codec.h"

namespace ostrel::testcontrolwire {
namespace detail {

// ---- encoders: members in declaration order ----

template <class Out>
void encode(Out& o, const PluginCommand& v) {
  o.put("id", v.id);
  o.put("op", v.op);
  omitEmptyRaw(o, "data", v.data);
}

template <class Out>
void encode(Out& o, const ComputerCommand& v) {
  o.put("program", v.program);
  if (!v.args.empty()) o.put("args", v.args);
  omitEmpty(o, "directory", v.directory);
  omitEmpty(o, "timeout_seconds", v.timeout_seconds);
}

template <class Out>
void encode(Out& o, const Command& v) {
  if (v.plugin) o.record("plugin", *v.plugin);
  if (v.computer) o.record("computer", *v.computer);
  omitEmpty(o, "port", v.port);
  omitEmpty(o, "viewport_width", v.viewport_width);
  omitEmpty(o, "viewport_height", v.viewport_height);
  o.put("id", v.id);
  o.put("op", v.op);
  omitEmpty(o, "peer", v.peer);
  omitEmpty(o, "text", v.text);
  omitEmpty(o, "mode", v.mode);
  omitEmpty(o, "name", v.name);
  omitEmpty(o, "dir", v.dir);
  omitEmpty(o, "panel", v.panel);
  omitEmpty(o, "bytes", v.bytes);
  omitEmpty(o, "job", v.job);
  omitEmpty(o, "action", v.action);
  omitEmpty(o, "frame", v.frame);
  omitEmpty(o, "x", v.x);
  omitEmpty(o, "y", v.y);
  omitEmpty(o, "scroll_x", v.scroll_x);
  omitEmpty(o, "scroll_y", v.scroll_y);
  omitEmpty(o, "key", v.key);
  omitEmpty(o, "screenshot", v.screenshot);
}

template <class Out>
void encode(Out& o, const Frame& v) {
  o.put("id", v.id);
  o.put("width", v.width);
  o.put("height", v.height);
  o.put("at", v.at);
  o.put("mime", v.mime);
  if (!v.data.empty()) o.put("data", crypto::base64(v.data));
}

template <class Out>
void encode(Out& o, const Reply& v) {
  omitEmpty(o, "id", v.id);
  o.put("ok", v.ok);
  omitEmpty(o, "code", v.code);
  omitEmpty(o, "error", v.error);
  omitEmptyRaw(o, "data", v.data);
  if (v.frame) o.record("frame", *v.frame);
  omitEmpty(o, "capture_error", v.capture_error);
}

template <class Out>
void encode(Out& o, const Job& v) {
  o.put("id", v.id);
  o.put("peer", v.peer);
  o.put("session", v.session);
  o.put("actor", v.actor);
  o.record("command", v.command);
  o.put("status", v.status);
  o.put("created", v.created);
  o.put("expires", v.expires);
  if (v.reply) o.record("reply", *v.reply);
}

template void encode(TextOut&, const Reply&);
template void encode(ValueOut&, const Reply&);

// ---- decoders ----

bool In::has(const char* k) const { return v.is_object() && v.contains(k); }

std::optional<In> In::object(const char* k) const {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(k);
  if (it == v.end() || !it->is_object()) return std::nullopt;
  // The parser accepted the text, so the scanner finds every member it kept.
  auto bytes = json::rawMember(text, k);
  if (!bytes) return std::nullopt;
  return In{*it, *bytes};
}

Result<std::string> In::raw(const char* k) const {
  if (!has(k)) return std::string();
  auto bytes = json::rawMember(text, k);
  if (!bytes) return fail(strf("raw bytes of %s not found", k));
  return std::string(*bytes);
}

Result<json::Value> parseRecord(std::string_view text, const char* what) {
  auto v = json::parse(text);
  if (!v) return fail(wrapf(v.error(), "decode %s", what));
  if (v->is_null()) return json::Value::object();
  if (!v->is_object()) return fail(strf("decode %s: JSON object required", what));
  return v;
}

namespace {

using json::getBool;
using json::getDouble;
using json::getInt;
using json::getString;

std::vector<std::string> getStrings(const json::Value& o, const char* k) {
  std::vector<std::string> out;
  auto it = o.find(k);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

Result<PluginCommand> decodePlugin(const In& in) {
  PluginCommand p;
  p.id = getString(in.v, "id");
  p.op = getString(in.v, "op");
  auto data = in.raw("data");
  if (!data) return fail(data.error());
  p.data = std::move(*data);
  return p;
}

ComputerCommand decodeComputer(const In& in) {
  ComputerCommand c;
  c.program = getString(in.v, "program");
  c.args = getStrings(in.v, "args");
  c.directory = getString(in.v, "directory");
  c.timeout_seconds = getInt(in.v, "timeout_seconds");
  return c;
}

Result<Command> decodeCommand(const In& in) {
  Command c;
  if (auto p = in.object("plugin")) {
    auto plugin = decodePlugin(*p);
    if (!plugin) return fail(plugin.error());
    c.plugin = std::move(*plugin);
  }
  if (auto p = in.object("computer")) c.computer = decodeComputer(*p);
  const json::Value& v = in.v;
  c.port = getInt(v, "port");
  c.viewport_width = getInt(v, "viewport_width");
  c.viewport_height = getInt(v, "viewport_height");
  c.id = getString(v, "id");
  c.op = getString(v, "op");
  c.peer = getString(v, "peer");
  c.text = getString(v, "text");
  c.mode = getString(v, "mode");
  c.name = getString(v, "name");
  c.dir = getString(v, "dir");
  c.panel = getString(v, "panel");
  c.bytes = getInt(v, "bytes");
  c.job = getString(v, "job");
  c.action = getString(v, "action");
  c.frame = getString(v, "frame");
  c.x = getDouble(v, "x");
  c.y = getDouble(v, "y");
  c.scroll_x = getDouble(v, "scroll_x");
  c.scroll_y = getDouble(v, "scroll_y");
  c.key = getString(v, "key");
  c.screenshot = getBool(v, "screenshot");
  return c;
}

Result<Frame> decodeFrame(const In& in) {
  Frame f;
  f.id = getString(in.v, "id");
  f.width = getInt(in.v, "width");
  f.height = getInt(in.v, "height");
  f.at = getInt(in.v, "at");
  f.mime = getString(in.v, "mime");
  auto data = crypto::unbase64(getString(in.v, "data"));
  if (!data) return fail(wrapf(data.error(), "frame data"));
  f.data = std::move(*data);
  return f;
}

Result<Job> decodeJob(const In& in) {
  Job j;
  j.id = getString(in.v, "id");
  j.peer = getString(in.v, "peer");
  j.session = getString(in.v, "session");
  j.actor = getString(in.v, "actor");
  if (auto c = in.object("command")) {
    auto command = decodeCommand(*c);
    if (!command) return fail(command.error());
    j.command = std::move(*command);
  }
  j.status = getString(in.v, "status");
  j.created = getInt(in.v, "created");
  j.expires = getInt(in.v, "expires");
  if (auto r = in.object("reply")) {
    auto reply = decodeReply(*r);
    if (!reply) return fail(reply.error());
    j.reply = std::move(*reply);
  }
  return j;
}

}  // namespace

Result<Reply> decodeReply(const In& in) {
  Reply r;
  r.id = getString(in.v, "id");
  r.ok = getBool(in.v, "ok");
  r.code = getString(in.v, "code");
  r.error = getString(in.v, "error");
  auto data = in.raw("data");
  if (!data) return fail(data.error());
  r.data = std::move(*data);
  if (auto f = in.object("frame")) {
    auto frame = decodeFrame(*f);
    if (!frame) return fail(frame.error());
    r.frame = std::move(*frame);
  }
  r.capture_error = getString(in.v, "capture_error");
  return r;
}

}  // namespace detail

using detail::encodeText;
using detail::encodeValue;

Result<std::string> Encode(const PluginCommand& v) { return encodeText(v, "PluginCommand"); }
Result<std::string> Encode(const ComputerCommand& v) { return encodeText(v, "ComputerCommand"); }
Result<std::string> Encode(const Command& v) { return encodeText(v, "Command"); }
Result<std::string> Encode(const Frame& v) { return encodeText(v, "Frame"); }
Result<std::string> Encode(const Reply& v) { return encodeText(v, "Reply"); }
Result<std::string> Encode(const Job& v) { return encodeText(v, "Job"); }
Result<json::Value> ToValue(const PluginCommand& v) { return encodeValue(v, "PluginCommand"); }
Result<json::Value> ToValue(const ComputerCommand& v) { return encodeValue(v, "ComputerCommand"); }
Result<json::Value> ToValue(const Command& v) { return encodeValue(v, "Command"); }
Result<json::Value> ToValue(const Frame& v) { return encodeValue(v, "Frame"); }
Result<json::Value> ToValue(const Reply& v) { return encodeValue(v, "Reply"); }
Result<json::Value> ToValue(const Job& v) { return encodeValue(v, "Job"); }

Result<PluginCommand> DecodePluginCommand(std::string_view text) {
  return detail::decodeText<PluginCommand>(text, "PluginCommand", detail::decodePlugin);
}
Result<ComputerCommand> DecodeComputerCommand(std::string_view text) {
  return detail::decodeText<ComputerCommand>(text, "ComputerCommand",
                                             [](const detail::In& in) -> Result<ComputerCommand> { return detail::decodeComputer(in); });
}
Result<Command> DecodeCommand(std::string_view text) {
  return detail::decodeText<Command>(text, "Command", detail::decodeCommand);
}
Result<Frame> DecodeFrame(std::string_view text) { return detail::decodeText<Frame>(text, "Frame", detail::decodeFrame); }
Result<Reply> DecodeReply(std::string_view text) { return detail::decodeText<Reply>(text, "Reply", detail::decodeReply); }
Result<Job> DecodeJob(std::string_view text) { return detail::decodeText<Job>(text, "Job", detail::decodeJob); }

}  // namespace ostrel::testcontrolwire
