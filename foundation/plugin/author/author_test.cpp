/*
 * Drives a Plugin over real pipes and compares its whole output with the expected text, so a
 * missing, extra, changed or reordered reply fails the test. One thread serves, one feeds the
 * requests, and the caller collects the replies.
 */
#include "foundation/plugin/author/author.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ostrel::plugin::author {
namespace {

using testcontrolwire::Reply;

// Serves `input` through p on pipes and returns everything p wrote.
std::string converse(Plugin& p, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Closing out[1] once serve returns is what ends the read loop below; with that end left open,
  // the read would wait forever. In the same way the feeder's close of in[1] lets serve see the
  // end of its input.
  std::thread server([&] {
    p.serve(in[0], out[1]);
    ::close(out[1]);
  });
  // Fed from its own thread because a pipe holds a limited amount: writing a large input before
  // reading any reply could leave both sides blocked.
  std::thread feeder([&] {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  });
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  feeder.join();
  server.join();
  ::close(in[0]);
  ::close(out[0]);
  return got;
}

// The command is inserted as raw text, so a test controls its exact spacing. The line feed at the
// end is part of the request.
std::string request(const std::string& command) {
  return R"({"protocol":1,"actor":"op@example","session":"s1","command":)" + command + "}\n";
}

TEST(Plugin, AnswersEveryLineOnceWithTheCommandsID) {
  Plugin p;
  p.on("status", [](const Request& r) {
    EXPECT_EQ(r.protocol, 1);
    EXPECT_EQ(r.actor, "op@example");
    EXPECT_EQ(r.session, "s1");
    return ok(r, R"({"up":true})");
  });
  // A plugin call arrives under the call's own op, its payload attached.
  p.on("shout", [](const Request& r) { return ok(r, r.command.plugin->data); });
  p.on("liar", [](const Request& r) {
    Reply out = ok(r);
    out.id = "someone-else";  // the library keeps the command's id
    return out;
  });
  p.on("throws", [](const Request&) -> Reply { throw std::runtime_error("boom"); });
  // This data cannot be encoded into a reply, so writeReply sends its substitute with the same id.
  p.on("bad.data", [](const Request& r) { return ok(r, "{not json"); });

  // Ten lines go in. For a3 the outer op "plugin.call" decides the dispatch, not the "shout"
  // inside the payload. The lone line feed is an empty request that still gets an answer, and a9
  // loses its line feed to show that an unterminated last line is served.
  std::string input = request(R"({"id":"a1","op":"status"})") +
                      request(R"({"plugin":{"id":"p","op":"shout","data":{"x": 1 }},"id":"a2","op":"shout"})") +
                      request(R"({"plugin":{"id":"p","op":"shout"},"id":"a3","op":"plugin.call"})") +
                      request(R"({"id":"a4","op":"liar"})") + request(R"({"id":"a5","op":"nobody"})") +
                      request(R"({"id":"a6","op":"throws"})") + "this is not json\r\n" +
                      request(R"({"id":"a8","op":"bad.data"})") + "\n" +
                      request(R"({"id":"a9","op":"status"})").substr(0, request(R"({"id":"a9","op":"status"})").size() - 1);
  // Ten replies in the order of the requests. The two bad_request replies have no id since none
  // could be read, and a2 keeps the inner spaces of its data.
  std::string want =
      R"({"id":"a1","ok":true,"data":{"up":true}})" "\n"
      R"({"id":"a2","ok":true,"data":{"x": 1 }})" "\n"
      R"({"id":"a3","ok":false,"code":"unsupported","error":"unsupported operation plugin.call"})" "\n"
      R"({"id":"a4","ok":true})" "\n"
      R"({"id":"a5","ok":false,"code":"unsupported","error":"unsupported operation nobody"})" "\n"
      R"({"id":"a6","ok":false,"code":"plugin_error","error":"boom"})" "\n"
      R"({"ok":false,"code":"bad_request","error":"request is not a JSON object"})" "\n"
      R"({"id":"a8","ok":false,"code":"plugin_error","error":"invalid reply data"})" "\n"
      R"({"ok":false,"code":"bad_request","error":"request is not a JSON object"})" "\n"
      R"({"id":"a9","ok":true,"data":{"up":true}})" "\n";
  EXPECT_EQ(converse(p, input), want);
}

// No bytes at all means no line and no reply, unlike the blank line above, which is answered.
TEST(Plugin, EmptyInputAnswersNothing) {
  Plugin p;
  EXPECT_EQ(converse(p, ""), "");
}

}  // namespace
}  // namespace ostrel::plugin::author
