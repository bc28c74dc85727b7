// Test-control wire records: the commands, jobs, replies and frames that
// travel between the operator portal, the agent queue, the plugin base and its
// plugins, and the admission rules every command passes before it runs.
//
// Codecs. Each record has one encoder and one decoder. Encoding writes the
// members in declaration order, compact and HTML-safe, and leaves out the
// members marked "omit when empty" while they hold their zero value. Decoding
// ignores unknown members; a missing member, or one of the wrong JSON type,
// takes its zero value (a nested record of the wrong type counts as absent).
//
// Raw members. PluginCommand::data and Reply::data hold the exact bytes of one
// JSON value as they arrived: decoding copies them out of the input text, size
// rules count them, and encoding splices them back unchanged. Empty means
// absent. Because they are spliced verbatim, encoding fails when one of them is
// not well-formed JSON (only a record built in code can hold such bytes).
//
// Thread safety: records are plain values; every function is pure and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/errors/error.h"
#include "core/json/json.h"

namespace ostrel::testcontrolwire {

// Payload of "plugin.call".
struct PluginCommand {
  std::string id;    // plugin identifier
  std::string op;    // the plugin's own operation
  std::string data;  // raw JSON, omit when empty
  bool operator==(const PluginCommand&) const = default;
};

// Payload of "computer.exec".
struct ComputerCommand {
  std::string program;
  std::vector<std::string> args;  // omit when empty
  std::string directory;          // omit when empty
  int64_t timeout_seconds = 0;    // omit when empty
  bool operator==(const ComputerCommand&) const = default;
};

// One test operation. All members but id and op are left out when empty.
struct Command {
  std::optional<PluginCommand> plugin;
  std::optional<ComputerCommand> computer;
  int64_t port = 0;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  std::string id;  // always written
  std::string op;  // always written
  std::string peer;
  std::string text;
  std::string mode;
  std::string name;
  std::string dir;
  std::string panel;
  int64_t bytes = 0;
  std::string job;
  std::string action;
  std::string frame;
  double x = 0;
  double y = 0;
  double scroll_x = 0;
  double scroll_y = 0;
  std::string key;
  bool screenshot = false;
  bool operator==(const Command&) const = default;
};

// One captured screen image.
struct Frame {
  std::string id;
  int64_t width = 0;
  int64_t height = 0;
  int64_t at = 0;
  std::string mime;
  crypto::Bytes data;  // standard base64 in JSON, omit when empty
  bool operator==(const Frame&) const = default;
};

// The result of one command.
struct Reply {
  std::string id;  // omit when empty
  bool ok = false;
  std::string code;   // omit when empty
  std::string error;  // omit when empty
  std::string data;   // raw JSON, omit when empty
  std::optional<Frame> frame;
  std::string capture_error;  // omit when empty
  bool operator==(const Reply&) const = default;
};

// A command as the agent queue hands it to one plugin base. Only reply is
// left out when absent.
struct Job {
  std::string id;
  std::string peer;
  std::string session;
  std::string actor;
  Command command;
  std::string status;
  int64_t created = 0;  // Unix milliseconds
  int64_t expires = 0;  // Unix milliseconds
  std::optional<Reply> reply;
  bool operator==(const Job&) const = default;
};

// Encoders: compact JSON text, or the same record as a json::Value (raw
// members parsed into it, so no longer byte-exact). They fail only on a raw
// member that is not well-formed JSON.
Result<std::string> Encode(const PluginCommand& v);
Result<std::string> Encode(const ComputerCommand& v);
Result<std::string> Encode(const Command& v);
Result<std::string> Encode(const Frame& v);
Result<std::string> Encode(const Reply& v);
Result<std::string> Encode(const Job& v);
Result<json::Value> ToValue(const PluginCommand& v);
Result<json::Value> ToValue(const ComputerCommand& v);
Result<json::Value> ToValue(const Command& v);
Result<json::Value> ToValue(const Frame& v);
Result<json::Value> ToValue(const Reply& v);
Result<json::Value> ToValue(const Job& v);

// Decoders over one JSON text (white space around it allowed). They fail when
// the text is not JSON, is neither an object nor null, or a frame's data is
// not standard base64. To decode a record embedded in a larger text, take its
// bytes with json::rawMember() first.
Result<PluginCommand> DecodePluginCommand(std::string_view text);
Result<ComputerCommand> DecodeComputerCommand(std::string_view text);
Result<Command> DecodeCommand(std::string_view text);
Result<Frame> DecodeFrame(std::string_view text);
Result<Reply> DecodeReply(std::string_view text);
Result<Job> DecodeJob(std::string_view text);

// Admission of one command: the first rule it breaks, as an error whose text
// is that rule's message; success when it breaks none.
Result<> Validate(const Command& c);
// The rules of the computer operations; Validate applies them to every op
// beginning with "computer.".
Result<> ValidateComputer(const Command& c);
// True for exactly the names of the computer operation table.
bool ComputerOperation(std::string_view op);
// Key combinations of "ui.key" (application) and "computer.key" (desktop).
bool ValidKey(std::string_view key);
bool ComputerKey(std::string_view key);

}  // namespace ostrel::testcontrolwire
