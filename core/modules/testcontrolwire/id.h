// Identifiers: sixteen random bytes written as 32 lower-case hexadecimal
// characters. One form serves command and job ids, consent sessions, envelope
// nonces, frame ids and (two joined) the local token.
//
// Thread safety: both functions may be called from any thread at the same time.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::testcontrolwire {

// A fresh identifier from the operating system's CSPRNG. Never fails: if the
// random source cannot deliver, the process aborts rather than return a weaker
// value.
std::string NewID();

// True exactly when s is 32 hexadecimal characters (either letter case).
bool ValidID(std::string_view s);

}  // namespace ostrel::testcontrolwire
