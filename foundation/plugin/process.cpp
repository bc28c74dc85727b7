// The parts of the plugin process layer that every platform shares.
#include "foundation/plugin/process.h"

#include <cstring>

#include "core/errors/macros.h"

namespace ostrel::plugin {

Result<std::string_view> LineReader::piece() {
  for (;;) {
    if (r_ < w_) {
      const void* nl = std::memchr(buf_ + r_, '\n', w_ - r_);
      if (nl) {
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
        std::string_view p(buf_ + r_, end - r_);
        r_ = end;
        return p;
      }
      if ((r_ == 0 && w_ == sizeof buf_) || eof_) {
        std::string_view p(buf_ + r_, w_ - r_);
        r_ = w_ = 0;
        return p;
      }
    }
    if (eof_) return fail(Error::of(Errc::endOfInput, kErrEOF));
    if (r_ > 0) {
      std::memmove(buf_, buf_ + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    OSTREL_TRY(fill());
  }
}

Result<std::string> readLine(LineReader& reader, size_t limit) {
  std::string line;
  for (;;) {
    auto p = reader.piece();
    if (!p) {
      if (line.empty() || !p.error().is(Errc::endOfInput)) return fail(p.error());
      break;  // the end of input ends the line
    }
    bool end = !p->empty() && p->back() == '\n';
    line.append(p->data(), p->size() - (end ? 1 : 0));
    // One byte of slack while the line is open: it may be a carriage return
    // that belongs to the line end.
    if (line.size() > limit + 1) return fail(kErrResponseTooLarge);
    if (end) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limit) return fail(kErrResponseTooLarge);
  return line;
}

}  // namespace ostrel::plugin
