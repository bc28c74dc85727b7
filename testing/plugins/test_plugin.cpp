// The test plugin: one executable whose operations cover what the plugin
// manager must cope with, from a well-behaved echo to plugins that answer
// late, exit, print stray lines, answer twice, answer with a line of a chosen
// length or report their own crash. Tests pack it into signed packages with
// the operations they need.
//
//   echo, status, peers,      answer ok; data: the request as decoded, this
//   channels, ui.state        process's id, directory and argument count, and
//                             the request line as received (the last four
//                             stand in for the client under test)
//   test.late                 answer after `bytes` milliseconds
//   test.exit                 answer ok, then exit
//   test.die                  exit without answering
//   test.log                  write a log line on the protocol stream, then answer
//   test.twice                answer twice
//   test.size                 answer with a reply line of exactly `bytes` bytes
//   test.crash                answer ok false, code "plugin_crashed", own text
//   test.spawn                start a child that sleeps; data: its process id
//   test.escape               start a sleeper that leaves the plugin's group
//                             and session and loses its parent (setsid and a
//                             double fork, as a daemon does); data: its id
//   test.reply                answer with the line `text`, "$ID" in it replaced
//                             by the command's id, then exit
//   test.raw                  answer ok with data as a plugin may print it:
//                             spaces, raw "<b>&" and a number written "1.50"
//   test.print                print to standard output, then answer (the
//                             library keeps the print off the protocol)
//   record                    append the command id and a line feed to the
//                             file named by the command's text {"file": path}
//                             (a plugin call's data, as the base delivers it),
//                             wait data's "ms" milliseconds, answer ok with
//                             {"ran": id}; proves how often a job ran
//
// When its directory holds a file "received.log", the plugin appends every
// line it reads to it, as read, so that tests see how many lines arrived.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "core/json/raw.h"
#include "foundation/plugin/author/author.h"
#include "testing/plugins/test_plugin_os.h"

namespace {

using ostrel::plugin::author::ok;
using ostrel::plugin::author::Request;
using ostrel::testcontrolwire::Reply;
namespace json = ostrel::json;

int argCount = 0;

Reply echo(const Request& r) {
  auto command = ostrel::testcontrolwire::Encode(r.command);
  json::ObjectWriter w;
  w.put("protocol", r.protocol).put("actor", r.actor).put("session", r.session);
  w.putRaw("command", command ? *command : "null");
  w.put("pid", ostrel::testplugin::ProcessId());
  w.put("cwd", std::filesystem::current_path().string());
  w.put("args", argCount);
  w.put("line", std::string(r.line));
  return ok(r, w.finish());
}

Reply exactSize(const Request& r) {
  Reply base = ok(r, "\"\"");
  auto text = ostrel::testcontrolwire::Encode(base);
  int64_t pad = r.command.bytes - static_cast<int64_t>(text->size());
  if (pad < 0) pad = 0;
  base.data = "\"" + std::string(static_cast<size_t>(pad), 'p') + "\"";
  return base;
}

Reply spawnSleeper(const Request& r) {
  int64_t pid = ostrel::testplugin::SpawnSleeper(false);
  if (pid <= 0) return ostrel::plugin::author::failure(r, "spawn", "cannot start sleep");
  return ok(r, std::to_string(pid));
}

Reply escapeSleeper(const Request& r) {
  int64_t pid = ostrel::testplugin::SpawnSleeper(true);
  if (pid <= 0) return ostrel::plugin::author::failure(r, "spawn", "cannot start the sleeper");
  return ok(r, std::to_string(pid));
}

Reply recordRun(const Request& r) {
  auto data = json::parse(r.command.text);
  if (!data || !data->is_object()) return ostrel::plugin::author::failure(r, "bad_request", "data {\"file\"} required");
  std::string file = json::getString(*data, "file");
  if (!ostrel::testplugin::AppendLine(file, r.command.id + "\n"))
    return ostrel::plugin::author::failure(r, "record", "cannot write the record file");
  std::this_thread::sleep_for(std::chrono::milliseconds(json::getInt(*data, "ms")));
  json::ObjectWriter w;
  w.put("ran", r.command.id);
  return ok(r, w.finish());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == ostrel::testplugin::kSleepArgument) ostrel::testplugin::SleepForever();
  argCount = argc - 1;
  ostrel::plugin::author::Plugin p;
  p.on("echo", echo).on("record", recordRun);
  for (const char* op : {"status", "peers", "channels", "ui.state"}) p.on(op, echo);
  p.on("test.late", [](const Request& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(r.command.bytes));
    return ok(r);
  });
  p.on("test.exit", [](const Request& r) -> Reply {
    (void)r.channel->writeReply(ok(r));
    std::exit(0);
  });
  p.on("test.reply", [](const Request& r) -> Reply {
    std::string line = r.command.text;
    if (size_t at = line.find("$ID"); at != std::string::npos) line.replace(at, 3, r.command.id);
    (void)r.channel->writeLine(line);
    std::exit(0);
  });
  p.on("test.die", [](const Request&) -> Reply { std::exit(3); });
  p.on("test.log", [](const Request& r) {
    (void)r.channel->writeLine("starting up");
    return ok(r);
  });
  p.on("test.twice", [](const Request& r) {
    (void)r.channel->writeReply(ok(r));
    return ok(r);
  });
  p.on("test.size", exactSize);
  p.on("test.raw", [](const Request& r) { return ok(r, R"({ "html": "<b>&</b>", "n": 1.50 })"); });
  p.on("test.crash", [](const Request& r) {
    return ostrel::plugin::author::failure(r, "plugin_crashed", "the plugin's own crash report");
  });
  p.on("test.spawn", spawnSleeper);
  p.on("test.escape", escapeSleeper);
  p.on("test.print", [](const Request& r) {
    std::printf("stray printf\n");
    std::fflush(stdout);
    std::cout << "stray cout" << std::endl;
    return ok(r);
  });
  // Plugin::run, with each line logged before it is handled.
  int out = ostrel::testplugin::ProtocolOutput();
  if (out < 0) return 1;
  bool logging = ostrel::testplugin::Exists("received.log");
  ostrel::plugin::author::Channel ch(0, out);
  std::string line;
  while (ch.readLine(line)) {
    if (logging && !ostrel::testplugin::AppendLine("received.log", line + "\n")) return 1;
    if (!ch.writeReply(p.handle(line, &ch))) return 1;
  }
  return 0;
}
