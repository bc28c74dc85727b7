#include "core/modules/testcontrolwire/wire.h"

#include <cstring>
#include <initializer_list>

#include "core/errors/macros.h"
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
  // base64 needs no escaping: written as it is, not through the JSON dumper.
  if (!v.data.empty()) o.plain("data", crypto::base64(v.data));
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

const json::Value* Members::get(const char* k, bool (json::Value::*is)() const noexcept, const char* want) {
  if (!in_.v.is_object()) return nullptr;
  auto it = in_.v.find(k);
  if (it == in_.v.end() || it->is_null()) return nullptr;
  if (!((*it).*is)()) {
    wrong(k, strf("%s is not %s", it->type_name(), want));
    return nullptr;
  }
  return &*it;
}

void Members::wrong(const char* k, const std::string& why) {
  if (!err_) err_ = Error(strf("member \"%s\": %s", k, why.c_str()));
}

void Members::nested(const Error& e) {
  if (!err_) err_ = e;
}

Result<> Members::done() const {
  if (err_) return fail(*err_);
  return {};
}

std::string Members::str(const char* k) {
  auto* m = get(k, &json::Value::is_string, "a string");
  return m ? m->get<std::string>() : std::string();
}

int64_t Members::integer(const char* k) {
  auto* m = get(k, &json::Value::is_number_integer, "an integer");
  if (!m) return 0;
  if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) {
    wrong(k, "integer out of range");
    return 0;
  }
  return m->get<int64_t>();
}

double Members::number(const char* k) {
  auto* m = get(k, &json::Value::is_number, "a number");
  return m ? m->get<double>() : 0;
}

bool Members::boolean(const char* k) {
  auto* m = get(k, &json::Value::is_boolean, "a boolean");
  return m ? m->get<bool>() : false;
}

std::vector<std::string> Members::strings(const char* k) {
  std::vector<std::string> out;
  auto* m = get(k, &json::Value::is_array, "an array");
  if (!m) return out;
  for (const auto& e : *m) {
    if (!e.is_string()) {
      wrong(k, strf("element %s is not a string", e.type_name()));
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<In> Members::object(const char* k) {
  auto* m = get(k, &json::Value::is_object, "an object");
  if (!m) return std::nullopt;
  // The parser accepted the text, so the scanner finds every member it kept.
  auto bytes = json::rawMember(in_.text, k);
  if (!bytes) {
    wrong(k, "raw bytes not found");
    return std::nullopt;
  }
  return In{*m, *bytes};
}

std::string Members::raw(const char* k) {
  if (!in_.v.is_object() || !in_.v.contains(k)) return std::string();
  auto bytes = json::rawMember(in_.text, k);
  if (!bytes) {
    wrong(k, "raw bytes not found");
    return std::string();
  }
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

Result<PluginCommand> decodePlugin(const In& in) {
  Members m(in);
  PluginCommand p;
  p.id = m.str("id");
  p.op = m.str("op");
  p.data = m.raw("data");
  OSTREL_TRY(m.done());
  return p;
}

Result<ComputerCommand> decodeComputer(const In& in) {
  Members m(in);
  ComputerCommand c;
  c.program = m.str("program");
  c.args = m.strings("args");
  c.directory = m.str("directory");
  c.timeout_seconds = m.integer("timeout_seconds");
  OSTREL_TRY(m.done());
  return c;
}

Result<Command> decodeCommand(const In& in) {
  Members m(in);
  Command c;
  c.plugin = nestedRecord<PluginCommand>(m, "plugin", decodePlugin);
  c.computer = nestedRecord<ComputerCommand>(m, "computer", decodeComputer);
  c.port = m.integer("port");
  c.viewport_width = m.integer("viewport_width");
  c.viewport_height = m.integer("viewport_height");
  c.id = m.str("id");
  c.op = m.str("op");
  c.peer = m.str("peer");
  c.text = m.str("text");
  c.mode = m.str("mode");
  c.name = m.str("name");
  c.dir = m.str("dir");
  c.panel = m.str("panel");
  c.bytes = m.integer("bytes");
  c.job = m.str("job");
  c.action = m.str("action");
  c.frame = m.str("frame");
  c.x = m.number("x");
  c.y = m.number("y");
  c.scroll_x = m.number("scroll_x");
  c.scroll_y = m.number("scroll_y");
  c.key = m.str("key");
  c.screenshot = m.boolean("screenshot");
  OSTREL_TRY(m.done());
  return c;
}

Result<Frame> decodeFrame(const In& in) {
  Members m(in);
  Frame f;
  f.id = m.str("id");
  f.width = m.integer("width");
  f.height = m.integer("height");
  f.at = m.integer("at");
  f.mime = m.str("mime");
  std::string data = m.str("data");
  OSTREL_TRY(m.done());
  OSTREL_ASSIGN_OR_RETURN(auto bytes, crypto::unbase64(data), "frame data");
  f.data = std::move(bytes);
  return f;
}

Result<Job> decodeJob(const In& in) {
  Members m(in);
  Job j;
  j.id = m.str("id");
  j.peer = m.str("peer");
  j.session = m.str("session");
  j.actor = m.str("actor");
  if (auto c = nestedRecord<Command>(m, "command", decodeCommand)) j.command = std::move(*c);
  j.status = m.str("status");
  j.created = m.integer("created");
  j.expires = m.integer("expires");
  j.reply = nestedRecord<Reply>(m, "reply", decodeReply);
  OSTREL_TRY(m.done());
  return j;
}

}  // namespace

Result<Reply> decodeReply(const In& in) {
  Members m(in);
  Reply r;
  r.id = m.str("id");
  r.ok = m.boolean("ok");
  r.code = m.str("code");
  r.error = m.str("error");
  r.data = m.raw("data");
  r.frame = nestedRecord<Frame>(m, "frame", decodeFrame);
  r.capture_error = m.str("capture_error");
  OSTREL_TRY(m.done());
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
  return detail::decodeText<ComputerCommand>(text, "ComputerCommand", detail::decodeComputer);
}
Result<Command> DecodeCommand(std::string_view text) {
  return detail::decodeText<Command>(text, "Command", detail::decodeCommand);
}
namespace {

// A frame's image is the one large member of these records: hundreds of
// kilobytes of base64 inside a JSON string, which the JSON parser would copy
// byte by byte and check as UTF-8. When the image is a plain string of the
// base64 alphabet it is taken out of the text before parsing (found by the raw
// scanner, decoded straight from the input) and the rest is decoded as usual.
// Such a string is valid JSON whose value is its bytes, so the result is the
// one the plain decoder gives; every other text, and every failure, takes the
// plain decoder, which also gives the error.
constexpr size_t kLiftAtLeast = 256;

template <class T, class F, class Target>
Result<T> decodeLifted(std::string_view text, const char* what, F decode, std::initializer_list<const char*> path,
                       Target frameOf) {
  auto plain = [&] { return detail::decodeText<T>(text, what, decode); };
  std::string_view span = text;
  for (const char* k : path) {
    auto m = json::rawMember(span, k);
    if (!m) return plain();
    span = *m;
  }
  if (span.size() < kLiftAtLeast || span.front() != '"' || span.back() != '"') return plain();
  std::string_view content = span.substr(1, span.size() - 2);
  // An escape would make the value differ from the bytes; a raw line break is
  // no JSON, yet the base64 decoder would skip it.
  for (char c : {'\\', '\r', '\n'}) {
    if (std::memchr(content.data(), c, content.size())) return plain();
  }
  auto image = crypto::unbase64(content);
  if (!image) return plain();
  size_t at = static_cast<size_t>(span.data() - text.data());
  std::string rest;
  rest.reserve(text.size() - content.size());
  rest.append(text.substr(0, at)).append("\"\"").append(text.substr(at + span.size()));
  auto r = detail::decodeText<T>(rest, what, decode);
  Frame* f = r ? frameOf(*r) : nullptr;
  if (!f) return plain();
  f->data = std::move(*image);
  return r;
}

}  // namespace

Result<Frame> DecodeFrame(std::string_view text) {
  return decodeLifted<Frame>(text, "Frame", detail::decodeFrame, {"data"}, [](Frame& f) { return &f; });
}
Result<Reply> DecodeReply(std::string_view text) {
  return decodeLifted<Reply>(text, "Reply", detail::decodeReply, {"frame", "data"},
                             [](Reply& r) { return r.frame ? &*r.frame : nullptr; });
}
Result<Job> DecodeJob(std::string_view text) {
  return decodeLifted<Job>(text, "Job", detail::decodeJob, {"reply", "frame", "data"},
                           [](Job& j) { return j.reply && j.reply->frame ? &*j.reply->frame : nullptr; });
}

}  // namespace ostrel::testcontrolwire
