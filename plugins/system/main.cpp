// The system plugin: computer.info.
#include "core/json/json.h"
#include "foundation/plugin/author/author.h"
#include "plugins/system/info.h"

int main() {
  namespace author = ostrel::plugin::author;
  author::Plugin p;
  p.on("computer.info", [](const author::Request& r) {
    return author::ok(r, ostrel::json::dump(ostrel::plugins::system::collect()));
  });
  return p.run();
}
