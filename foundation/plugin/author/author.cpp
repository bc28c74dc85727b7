/*
 * Runs a plugin's request loop: serve reads a line through a Channel, handle turns it into one
 * Reply, and that reply is written before the next line is read. Malformed lines, unknown ops and
 * throwing handlers become replies with ok false, so the loop goes on until the input ends or a
 * write fails. A Channel keeps bytes it has read past a line end for the next call, so one input
 * must stay with one Channel.
 */
#include "foundation/plugin/author/author.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/json/raw.h"
#include "core/json/record.h"

namespace ostrel::plugin::author {

using testcontrolwire::Reply;

// Unread bytes start at pos_; consumed ones are erased only before another read. With "a\r\nb"
// buffered, the first call returns "a" and sets pos_ to 3; the next finds no line feed, shifts the
// buffer to "b" and reads on. At the end of input "b" is still returned as a line. A read error
// other than EINTR counts as the end.
bool Channel::readLine(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos || (eof_ && pos_ < buf_.size())) {
      size_t end = nl == std::string::npos ? buf_.size() : nl;
      line.assign(buf_, pos_, end - pos_);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (eof_) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Result<> Channel::writeLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(out_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(Error::fromErrno(n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<> Channel::writeReply(const Reply& r) {
  auto text = testcontrolwire::Encode(r);
  if (!text) {
    // Only raw data that is not JSON can fail; answer without it.
    Reply plain;
    plain.id = r.id;
    plain.code = kCodeHandlerFailed;
    plain.error = "invalid reply data";
    text = testcontrolwire::Encode(plain);
  }
  return writeLine(*text);
}

Reply ok(const Request& r, std::string data) {
  Reply out;
  out.id = r.command.id;
  out.ok = true;
  out.data = std::move(data);
  return out;
}

Reply failure(const Request& r, std::string code, std::string error) {
  Reply out;
  out.id = r.command.id;
  out.code = std::move(code);
  out.error = std::move(error);
  return out;
}

// A second handler for the same op replaces the first.
Plugin& Plugin::on(std::string op, Handler h) {
  ops_[std::move(op)] = std::move(h);
  return *this;
}

Reply Plugin::handle(std::string_view line, Channel* channel) {
  Request req;
  req.channel = channel;
  req.line = line;
  auto v = json::parse(line);
  if (!v || !v->is_object()) {
    Reply bad;
    bad.code = kCodeBadRequest;
    bad.error = "request is not a JSON object";
    return bad;
  }
  if (auto ok = json::Record(*v, "request")
                    .read("protocol", req.protocol)
                    .read("actor", req.actor)
                    .read("session", req.session)
                    .done();
      !ok) {
    Reply bad;
    bad.code = kCodeBadRequest;
    bad.error = ok.error().text();
    return bad;
  }
  // Takes the command's original text from the line instead of re-encoding the parsed value. An
  // absent command goes to the decoder as "null".
  auto raw = json::rawMember(line, "command");
  auto cmd = testcontrolwire::DecodeCommand(raw ? *raw : std::string_view("null"));
  if (!cmd) {
    Reply bad;
    bad.code = kCodeBadRequest;
    bad.error = cmd.error().text();
    return bad;
  }
  req.command = std::move(*cmd);

  const Handler* h = nullptr;
  if (auto it = ops_.find(req.command.op); it != ops_.end()) h = &it->second;
  Reply r;
  if (!h) {
    r = failure(req, kCodeUnsupported, "unsupported operation " + req.command.op);
  } else {
    try {
      r = (*h)(req);
    } catch (const std::exception& e) {
      r = failure(req, kCodeHandlerFailed, e.what());
    } catch (...) {
      r = failure(req, kCodeHandlerFailed, "handler failed");
    }
  }
  // Overrides whatever id the handler set. The early returns above carry no id, because no command
  // was decoded by then.
  r.id = req.command.id;
  return r;
}

// The request's line view points into line, which the next readLine overwrites; handle has
// finished by then.
int Plugin::serve(int in, int out) {
  Channel ch(in, out);
  std::string line;
  while (ch.readLine(line)) {
    if (!ch.writeReply(handle(line, &ch))) return 1;
  }
  return 0;
}

}  // namespace ostrel::plugin::author
