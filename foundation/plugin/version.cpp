#include "foundation/plugin/version.h"

namespace ostrel::plugin {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Numbers of any length: without leading zeros, the longer one is larger and
// equal lengths compare digit by digit.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// The next part of v and what follows its dot; end is set when v had no dot.
std::string_view nextPart(std::string_view& v, bool& end) {
  auto dot = v.find('.');
  std::string_view part = v.substr(0, dot);
  end = dot == std::string_view::npos;
  v = end ? std::string_view() : v.substr(dot + 1);
  return part;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  for (;;) {
    bool endA = false, endB = false;
    std::string_view pa = nextPart(a, endA), pb = nextPart(b, endB);
    // std::string_view::compare is byte order (char_traits<char> compares as
    // unsigned char).
    int c = allDigits(pa) && allDigits(pb) ? compareNumbers(pa, pb) : sign(pa.compare(pb));
    if (c != 0) return c;
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
  }
}

}  // namespace ostrel::plugin
