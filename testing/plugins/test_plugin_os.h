// What the test plugin does through the system (test_plugin_posix.cpp,
// test_plugin_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::testplugin {

// The argument that makes the test plugin a sleeper (its own children).
inline constexpr const char* kSleepArgument = "--sleep-forever";

int64_t ProcessId();
// Starts a child that sleeps until it is ended; escape: one that tries to
// leave the plugin's containment (a new session and a double fork on POSIX,
// breaking away from the Job on Windows). Its id, or 0.
int64_t SpawnSleeper(bool escape);
[[noreturn]] void SleepForever();
// Appends text to the file (made owner-only when missing).
bool AppendLine(const std::string& path, const std::string& text);
bool Exists(const std::string& path);
// The protocol's output: a new descriptor for standard output, which then
// becomes standard error, so that stray prints stay off the protocol; -1 on
// failure.
int ProtocolOutput();

}  // namespace ostrel::testplugin
