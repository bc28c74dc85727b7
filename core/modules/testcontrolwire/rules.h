// Internal to the module: text checks shared by the application and the
// computer admission rules.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::testcontrolwire::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF)
// without a NUL character.
bool utf8WithoutNUL(std::string_view s);

// The code point of s when s is exactly one well-formed UTF-8 character.
bool singleCodePoint(std::string_view s, char32_t& cp);

// A key combination: at most four parts split at "+", every part but the last
// one of `modifiers`, the last one accepted by `isKey`. No part may be empty.
bool keyCombination(std::string_view combo, std::initializer_list<std::string_view> modifiers,
                    bool (*isKey)(std::string_view));

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set);

// What a rule of an operation table returns: the message of the first check
// the command fails, or nullptr when it passes.
using Verdict = const char*;

}  // namespace ostrel::testcontrolwire::detail
