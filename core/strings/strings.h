// Small text helpers the modules share: trimming by a named white-space set,
// and ASCII case folding.
//
// Each white-space set is named for the rule it follows, so that a caller
// says which one it means:
//   httpOws  SP and HTAB: HTTP's optional white space around header values
//            and parameters.
//   json     SP, HTAB, LF and CR: the white space JSON allows between tokens.
//   ascii    SP, HTAB, LF, VT, FF and CR: C's isspace in the "C" locale.
//   unicode  every code point with the Unicode White_Space property (the
//            ASCII set, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
//            U+2029, U+202F, U+205F and U+3000), matched as UTF-8.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::strings {

enum class Space { httpOws, json, ascii, unicode };

// s without the given white space at either end (a view into s).
std::string_view Trim(std::string_view s, Space set);

// s with A-Z turned into a-z; every other byte as it was.
std::string LowerAscii(std::string_view s);
void LowerAsciiInPlace(std::string& s);

// Whether a and b are equal when A-Z and a-z are taken as the same.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace ostrel::strings
