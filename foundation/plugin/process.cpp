// The parts of the plugin process layer that every platform shares.
#include "foundation/plugin/process.h"

namespace ostrel::plugin {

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
