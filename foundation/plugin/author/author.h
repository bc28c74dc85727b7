// A small library for plugin executables.
//
// A plugin is started with no arguments in its plugin directory. It reads one
// request per line on standard input (protocol, actor, session, command) and
// answers each with exactly one reply line on standard output, carrying the
// command's id, within 20 seconds; it writes nothing else to standard output
// and stays running between requests. It is killed right after its standard
// input is closed; standard error is discarded.
//
// Plugin keeps those rules for its handlers: it dispatches each request by the
// command's op (the base delivers a plugin call under the call's own op, its
// payload still attached), always sets the reply's id to the command's id, answers requests it cannot handle with
// ok false, and moves standard output out of the handlers' reach: run() keeps
// the protocol on a private descriptor and points descriptor 1 at standard
// error, so a stray print from a handler or a library cannot corrupt the
// stream.
//
//   int main() {
//     ostrel::plugin::author::Plugin p;
//     p.on("status", [](const Request& r) { return ok(r, R"({"up":true})"); });
//     return p.run();
//   }
//
// Thread safety: a Plugin is used from one thread; handlers run one at a
// time on the thread that called run() or serve().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/modules/testcontrolwire/wire.h"

namespace ostrel::plugin::author {

// Reply codes the library makes itself.
inline constexpr const char* kCodeUnsupported = "unsupported";
inline constexpr const char* kCodeBadRequest = "bad_request";
inline constexpr const char* kCodeHandlerFailed = "plugin_error";

// The protocol stream: request lines in, reply lines out.
class Channel {
 public:
  Channel(int in, int out) : in_(in), out_(out) {}
  // The next request line without its line end; false at the end of input.
  bool readLine(std::string& line);
  // Writes text and a line feed, entirely. A failed write ends the plugin's
  // usefulness; the error is returned so that serve() can stop.
  Result<> writeLine(std::string_view text);
  // Encodes r and writes it as one line.
  Result<> writeReply(const testcontrolwire::Reply& r);

 private:
  int in_;
  int out_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct Request {
  int64_t protocol = 0;
  std::string actor;
  std::string session;
  testcontrolwire::Command command;
  // The request line as received, for diagnostics; valid during the handler.
  std::string_view line;
  // The stream the reply will go to. Writing to it besides the reply breaks
  // the protocol (the host then fails the request and restarts the plugin);
  // only test plugins that misbehave on purpose do so.
  Channel* channel = nullptr;
};

using Handler = std::function<testcontrolwire::Reply(const Request&)>;

// Reply helpers: the command's id, ok, and data as raw JSON (empty for none).
testcontrolwire::Reply ok(const Request& r, std::string data = {});
testcontrolwire::Reply failure(const Request& r, std::string code, std::string error);

class Plugin {
 public:
  // Handles commands whose op is op.
  Plugin& on(std::string op, Handler h);

  // Serves standard input and output as described above until the input ends.
  // Returns the process's exit code.
  int run();
  // Serves the given descriptors until the input ends or a write fails.
  int serve(int in, int out);

  // The reply to one request line (id always the command's).
  testcontrolwire::Reply handle(std::string_view line, Channel* channel);

 private:
  std::map<std::string, Handler, std::less<>> ops_;
};

}  // namespace ostrel::plugin::author
