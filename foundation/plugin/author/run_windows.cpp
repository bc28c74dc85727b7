#include <fcntl.h>
#include <io.h>

#include "foundation/plugin/author/author.h"

namespace ostrel::plugin::author {

int Plugin::run() {
  // The protocol gets a private descriptor; descriptor 1 becomes standard
  // error, so that nothing else can reach the host's reader. Both pipe ends
  // carry bytes as they are (no line-end translation).
  int out = _dup(1);
  if (out < 0 || _dup2(2, 1) < 0) return 1;
  _setmode(0, _O_BINARY);
  _setmode(out, _O_BINARY);
  return serve(0, out);
}

}  // namespace ostrel::plugin::author
