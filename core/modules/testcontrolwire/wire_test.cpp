#include "core/modules/testcontrolwire/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/raw.h"

namespace ostrel::testcontrolwire {
namespace {

Command fullCommand() {
  Command c;
  c.plugin = PluginCommand{"echo", "say", R"({ "w" : "<b>" , "n": 1.50 })"};
  c.computer = ComputerCommand{"/bin/echo", {"a", "b c"}, "/tmp", 30};
  c.port = 8080;
  c.viewport_width = 1280;
  c.viewport_height = 720;
  c.id = "0123456789abcdef0123456789abcdef";
  c.op = "plugin.call";
  c.peer = "p";
  c.text = "<hi & bye>";
  c.mode = "m";
  c.name = "n";
  c.dir = "d";
  c.panel = "files";
  c.bytes = 9007199254740993;
  c.job = "j";
  c.action = "a";
  c.frame = "f";
  c.x = 1600.5;
  c.y = 2;
  c.scroll_x = -3.25;
  c.scroll_y = 4;
  c.key = "Ctrl+a";
  c.screenshot = true;
  return c;
}

Job fullJob() {
  Job j;
  j.id = "0123456789abcdef0123456789abcdef";
  j.peer = "12D3KooW";
  j.session = "00112233445566778899aabbccddeeff";
  j.actor = "op@example.com";
  j.command = fullCommand();
  j.status = "queued";
  j.created = 1765000000000;
  j.expires = 1765000060000;
  Reply r;
  r.id = j.id;
  r.ok = true;
  r.code = "c";
  r.error = "e";
  r.data = "[1, {\"x\" :\"\\u00e9\"} ]";
  r.frame = Frame{"fid", 1600, 900, 42, "image/jpeg", {0xFF, 0xD8, 0xFB, 0xFF}};
  r.capture_error = "none";
  j.reply = r;
  return j;
}

TEST(Codec, WritesMembersInOrder) {
  auto text = Encode(fullCommand());
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"plugin":{"id":"echo","op":"say","data":{ "w" : "<b>" , "n": 1.50 }},)"
            R"("computer":{"program":"/bin/echo","args":["a","b c"],"directory":"/tmp","timeout_seconds":30},)"
            R"("port":8080,"viewport_width":1280,"viewport_height":720,"id":"0123456789abcdef0123456789abcdef",)"
            R"("op":"plugin.call","peer":"p","text":"\u003chi \u0026 bye\u003e","mode":"m","name":"n","dir":"d",)"
            R"("panel":"files","bytes":9007199254740993,"job":"j","action":"a","frame":"f","x":1600.5,"y":2.0,)"
            R"("scroll_x":-3.25,"scroll_y":4.0,"key":"Ctrl+a","screenshot":true})");

  Frame f{"fid", 1, 2, 3, "image/png", {0xFB, 0xFF}};
  EXPECT_EQ(*Encode(f), R"({"id":"fid","width":1,"height":2,"at":3,"mime":"image/png","data":"+/8="})");
}

TEST(Codec, LeavesOutEmptyMembers) {
  EXPECT_EQ(*Encode(Command{}), R"({"id":"","op":""})");
  EXPECT_EQ(*Encode(PluginCommand{}), R"({"id":"","op":""})");
  EXPECT_EQ(*Encode(ComputerCommand{}), R"({"program":""})");
  EXPECT_EQ(*Encode(Frame{}), R"({"id":"","width":0,"height":0,"at":0,"mime":""})");
  EXPECT_EQ(*Encode(Reply{}), R"({"ok":false})");
  EXPECT_EQ(*Encode(Job{}),
            R"({"id":"","peer":"","session":"","actor":"","command":{"id":"","op":""},"status":"","created":0,"expires":0})");
  // Present but empty payloads are written: presence is what the rules test.
  Command c;
  c.plugin = PluginCommand{};
  c.computer = ComputerCommand{};
  c.x = -0.0;
  EXPECT_EQ(*Encode(c), R"({"plugin":{"id":"","op":""},"computer":{"program":""},"id":"","op":""})");
}

TEST(Codec, RoundTripsEveryRecord) {
  Job j = fullJob();
  auto text = Encode(j);
  ASSERT_TRUE(text) << text.error().text();
  auto back = DecodeJob(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, j);
  EXPECT_EQ(*Encode(*back), *text);

  auto value = ToValue(j);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, *json::parse(*text));

  EXPECT_EQ(*DecodeCommand(*Encode(j.command)), j.command);
  EXPECT_EQ(*DecodePluginCommand(*Encode(*j.command.plugin)), *j.command.plugin);
  EXPECT_EQ(*DecodeComputerCommand(*Encode(*j.command.computer)), *j.command.computer);
  EXPECT_EQ(*DecodeReply(*Encode(*j.reply)), *j.reply);
  EXPECT_EQ(*DecodeFrame(*Encode(*j.reply->frame)), *j.reply->frame);
}

TEST(Codec, KeepsRawDataByteForByte) {
  // Escapes, number spellings and spacing that a re-encoding would change.
  const std::string data = R"({ "a" : "\u003c\/" ,"n":1.0E2, "s" : "}{\"" })";
  const std::string text = R"( {"id":"x", "command" : {"op":"plugin.call","plugin": { "data" :)" + data +
                           R"( , "id":"p"}, "extra": [{"data":1}]}, "reply":{"ok":true,"data":  )" + data +
                           " }, \"unknown\": {\"data\": 2}}\n";
  auto j = DecodeJob(text);
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE(j->command.plugin);
  EXPECT_EQ(j->command.plugin->data, data);
  EXPECT_EQ(j->command.plugin->id, "p");
  ASSERT_TRUE(j->reply);
  EXPECT_EQ(j->reply->data, data);
  auto out = Encode(*j);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(R"("data":)" + data + "},"), std::string::npos) << *out;

  // Any JSON value may be data, null included.
  auto r = DecodeReply(R"({"ok":true,"data":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "null");
  EXPECT_EQ(*Encode(*r), R"({"ok":true,"data":null})");
  r = DecodeReply(R"({"ok":true,"data":"<"})");
  EXPECT_EQ(r->data, R"("<")");
}

TEST(Codec, DeeplyNestedDataTravelsAsText) {
  // A plugin may answer with any JSON value; nesting depth must not cost stack
  // on the text path.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto r = DecodeReply(R"({"id":"x","ok":true,"data":)" + deep + "}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data, deep);
  auto text = Encode(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), deep.size() + 28);
}

TEST(Codec, RefusesToSpliceMalformedRawData) {
  Reply r;
  r.data = "{\"a\":";
  auto text = Encode(r);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "encode Reply: data is not well-formed JSON");
  EXPECT_FALSE(ToValue(r));
  Job j;
  j.command.plugin = PluginCommand{"a", "b", "1 2"};
  EXPECT_FALSE(Encode(j));
}

TEST(Codec, IgnoresUnknownAndNullMembers) {
  // Unknown members ignored; missing ones and nulls take zero values; a
  // nested record that is null is absent.
  auto c = DecodeCommand(
      R"({"op":"status","future":{"x":[1]},"port":null,"x":3,"bytes":null,"screenshot":null,)"
      R"("plugin":null,"computer":null})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->op, "status");
  EXPECT_EQ(c->id, "");
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->x, 3.0);
  EXPECT_EQ(c->bytes, 0);
  EXPECT_FALSE(c->screenshot);
  EXPECT_FALSE(c->plugin);
  EXPECT_FALSE(c->computer);

  auto p = DecodeCommand(R"({"plugin":{}, "computer":{"args":["a","b"],"other":1}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin, PluginCommand{});
  ASSERT_TRUE(p->computer);
  EXPECT_EQ(p->computer->args, (std::vector<std::string>{"a", "b"}));
  // An integer is a number for a coordinate.
  EXPECT_EQ(DecodeCommand(R"({"x":3})")->x, 3.0);

  // The last of repeated members counts, for the record and its raw bytes.
  p = DecodeCommand(R"({"plugin":{"id":"a","data":1},"plugin":{"id":"b","op":"x"}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin, (PluginCommand{"b", "x", ""}));
  p = DecodeCommand(R"({"plugin":{"data":1,"id":"a","data":[2]}})");
  EXPECT_EQ(p->plugin->data, "[2]");

  // A 64-bit integer keeps every digit.
  auto j = DecodeJob(R"({"created":9223372036854775807,"expires":-9223372036854775808})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->created, INT64_MAX);
  EXPECT_EQ(j->expires, INT64_MIN);

  EXPECT_EQ(*DecodeReply("null"), Reply{});
  EXPECT_EQ(*DecodeReply("{\"id\":\"x\",\"ok\":true}\r\n"), (Reply{.id = "x", .ok = true}));
}

TEST(Codec, DecodeFailures) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "decode Reply: "},
      {"{\"ok\":true", "decode Reply: "},
      {"{} {}", "decode Reply: "},
      {"[]", "decode Reply: JSON object required"},
      {"\"ok\"", "decode Reply: JSON object required"},
      {R"({"frame":{"data":"not base64!"}})", "decode Reply: frame data: "},
      {R"({"frame":{"data":"+/8"}})", "decode Reply: frame data: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeReply(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.text << " -> " << r.error().text();
  }
  // A member present with the wrong JSON type refuses the whole record,
  // however deep it sits; nothing becomes a zero value silently.
  struct Typed {
    const char* what;
    Result<Job> got;
    const char* want;
  } typed[] = {
      {"port string", DecodeJob(R"({"command":{"op":"network.capture","port":"80"}})"), "member \"port\": string is not an integer"},
      {"bytes fraction", DecodeJob(R"({"command":{"bytes":1.5}})"), "member \"bytes\": number is not an integer"},
      {"bytes too big", DecodeJob(R"({"command":{"bytes":9223372036854775808}})"), "member \"bytes\": integer out of range"},
      {"y string", DecodeJob(R"({"command":{"y":"1"}})"), "member \"y\": string is not a number"},
      {"screenshot number", DecodeJob(R"({"command":{"screenshot":1}})"), "member \"screenshot\": number is not a boolean"},
      {"plugin string", DecodeJob(R"({"command":{"plugin":"echo"}})"), "member \"plugin\": string is not an object"},
      {"plugin id", DecodeJob(R"({"command":{"plugin":{"id":7}}})"), "member \"id\": number is not a string"},
      {"args element", DecodeJob(R"({"command":{"computer":{"args":["a",1]}}})"), "member \"args\": element number is not a string"},
      {"args object", DecodeJob(R"({"command":{"computer":{"args":{}}}})"), "member \"args\": object is not an array"},
      {"timeout", DecodeJob(R"({"command":{"computer":{"timeout_seconds":"5"}}})"), "member \"timeout_seconds\": string is not an integer"},
      {"command array", DecodeJob(R"({"command":[]})"), "member \"command\": array is not an object"},
      {"expires", DecodeJob(R"({"expires":"1"})"), "member \"expires\": string is not an integer"},
      {"reply ok", DecodeJob(R"({"reply":{"id":"x","ok":"yes"}})"), "member \"ok\": string is not a boolean"},
      {"reply frame", DecodeJob(R"({"reply":{"ok":true,"frame":"x"}})"), "member \"frame\": string is not an object"},
      {"frame width", DecodeJob(R"({"reply":{"frame":{"width":"1"}}})"), "member \"width\": string is not an integer"},
  };
  for (auto& t : typed) {
    ASSERT_FALSE(t.got) << t.what;
    EXPECT_EQ(t.got.error().text(), std::string("decode Job: ") + t.want) << t.what;
  }
  auto reply = DecodeReply(R"({"id":"x","ok":"yes"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "decode Reply: member \"ok\": string is not a boolean");

  auto j = DecodeJob(R"({"reply":{"frame":{"data":"%%"}}})");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().text().starts_with("decode Job: frame data: ")) << j.error().text();
}

// A frame's image of some hundreds of bytes or more is taken out of the text
// and decoded apart (the JSON parser never sees it); the outcome must be the
// plain decoder's, refusals included, for every spelling of the string.
TEST(Codec, LargeFrameImagesDecodeAsSmallOnesDo) {
  crypto::Bytes bytes;
  for (int i = 0; i < 900; i++) bytes.push_back(static_cast<uint8_t>(i * 37 + i / 7));
  const std::string img = crypto::base64(bytes);  // 1,200 characters, '+' and '/' among them
  ASSERT_NE(img.find('/'), std::string::npos);
  auto with = [&](size_t at, std::string_view what, size_t drop = 0) {
    std::string s = img;
    return s.replace(at, drop, what);
  };
  const std::string slash = img.substr(0, img.find('/')) + "\\/" + img.substr(img.find('/') + 1);
  auto reply = [](const std::string& data, const std::string& tail = "") {
    return R"({"id":"x","ok":true,"frame":{"id":"f","width":4,"height":3,"at":9,"mime":"image/jpeg","data":)" + data +
           "}" + tail + "}";
  };
  constexpr const char* kParse = "decode Reply: [json.exception.parse_error";
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  Reply want{.id = "x", .ok = true, .frame = Frame{"f", 4, 3, 9, "image/jpeg", bytes}};
  Reply withError = want;
  withError.capture_error = "c";
  struct Case {
    const char* what;
    std::string text;
    std::optional<Reply> ok;  // else refused, with an error beginning:
    const char* error = "";
  } cases[] = {
      {"plain", reply(q(img)), want},
      {"members after the image", reply(q(img), R"(,"capture_error":"c")"), withError},
      {"escaped slash", reply(q(slash)), want},
      {"escaped letter", reply(q("\\u00" + crypto::hex(crypto::view(img.substr(0, 1))) + img.substr(1))), want},
      {"escaped line feeds", reply(q(with(76, "\\n") + "\\r\\n")), want},
      {"escaped name",
       std::string(
           R"({"id":"x","ok":true,"frame":{"id":"f","width":4,"height":3,"at":9,"mime":"image/jpeg","d\u0061ta":)") +
           q(img) + "}}",
       want},
      {"last of two images counts", reply(q("%%" + img) + R"(,"data":)" + q(img)), want},
      {"raw line feed", reply(q(with(76, "\n"))), std::nullopt, kParse},
      {"raw carriage return", reply(q(with(76, "\r"))), std::nullopt, kParse},
      {"raw tab", reply(q(with(76, "\t"))), std::nullopt, kParse},
      {"outside the alphabet", reply(q(with(100, "-", 1))), std::nullopt,
       "decode Reply: frame data: illegal base64 data at input byte 100"},
      {"padding inside", reply(q(with(100, "=", 1))), std::nullopt,
       "decode Reply: frame data: illegal base64 data at input byte 100"},
      {"wrong length", reply(q(img + "A")), std::nullopt,
       "decode Reply: frame data: illegal base64 data: wrong length"},
      {"bits past the end", reply(q(img + "Zh==")), std::nullopt,
       "decode Reply: frame data: illegal base64 data at input byte 1201"},
      {"bad last of two images", reply(q(img) + R"(,"data":)" + q("%%" + img)), std::nullopt,
       "decode Reply: frame data: "},
      {"not a string", reply("[" + q(img) + "]"), std::nullopt,
       R"(decode Reply: member "data": array is not a string)"},
      {"unterminated image", R"({"ok":true,"frame":{"data":")" + img, std::nullopt, kParse},
      {"unterminated object", reply(q(img)).substr(0, reply(q(img)).size() - 1), std::nullopt, kParse},
      {"trailing text", reply(q(img)) + " {}", std::nullopt, kParse},
      {"bad UTF-8 beside it",
       reply(q(img), R"(,"capture_error":")"
                     "\xff"
                     R"(")"),
       std::nullopt, kParse},
      {"NUL beside it", reply(q(img), std::string(R"(,"capture_error":")") + '\0' + "\""), std::nullopt,
       "decode Reply: syntax error at byte"},
  };
  for (const auto& c : cases) {
    auto r = DecodeReply(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, *c.ok) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.what << " -> " << r.error().text();
    }
  }
  // A look-alike inside raw data is data, kept byte for byte.
  std::string raw = R"({"frame":{"data":")" + with(100, "-", 1) + R"("}})";
  auto r = DecodeReply(R"({"ok":true,"data":)" + raw + "}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data, raw);
  EXPECT_FALSE(r->frame);
  // The same in the other records that carry a frame.
  auto job = DecodeJob(R"({"id":"j","reply":{"ok":true,"frame":{"data":)" + q(img) + "}}}");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->reply->frame->data, bytes);
  job = DecodeJob(R"({"id":"j","reply":{"ok":true,"frame":{"data":)" + q(with(100, "-", 1)) + "}}}");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().text(), "decode Job: frame data: illegal base64 data at input byte 100");
  auto frame = DecodeFrame(R"({"id":"f","data":)" + q(img) + "}");
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->data, bytes);
  // Encoding is unchanged: the image as a plain JSON string.
  EXPECT_EQ(*Encode(*want.frame),
            R"({"id":"f","width":4,"height":3,"at":9,"mime":"image/jpeg","data":)" + q(img) + "}");
}

}  // namespace
}  // namespace ostrel::testcontrolwire
