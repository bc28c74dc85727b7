// The single-instance lock and the endpoint file.
//
// At most one instance runs per state directory and role. The running
// instance holds an exclusive lock and publishes where its console listens in
// "<role>-endpoint.json" of the state directory. A second start finds the lock
// taken, asks the running instance over its console to show its window, and
// gets the error "already running".
//
// Thread safety: Acquire, Publish and Close are called once each from the
// main thread; the lock excludes other processes, not threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace ostrel::desktop {

inline constexpr const char* kAlreadyRunning = "already running";
// How long a second start waits for the running instance to take its show
// request.
inline constexpr std::chrono::milliseconds kShowLimit{3000};

// The endpoint file's content.
struct Endpoint {
  std::string url;    // "http://127.0.0.1:PORT"
  std::string token;  // the local token
};
std::string encodeEndpoint(const Endpoint& e);
Result<Endpoint> decodeEndpoint(std::string_view text);

class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Writes the endpoint file (mode 0600); returns the atomic writer's error.
  Result<> Publish(const std::string& url, const std::string& token);
  // Removes the endpoint file (ignoring failure) and releases the lock.
  void Close();

 private:
  friend Result<std::unique_ptr<Lock>> Acquire(const std::string& stateDir, std::string_view role, std::chrono::milliseconds);
  Lock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // What holds the lock: a descriptor (Linux) or a mutex HANDLE (Windows);
  // -1 once closed.
  std::intptr_t handle_;
  std::string path_;
};

// Takes the lock of stateDir and role. When another instance holds it, sends
// that instance the show request (bounded by showLimit, failures ignored) and
// returns "already running" (Errc::alreadyRunning).
Result<std::unique_ptr<Lock>> Acquire(const std::string& stateDir, std::string_view role,
                                      std::chrono::milliseconds showLimit = kShowLimit);

// The port of an endpoint URL that a show request may go to: exactly
// "http://127.0.0.1:PORT" (a trailing "/" allowed), no user information,
// no other host, path, query or fragment.
std::optional<uint16_t> loopbackPort(std::string_view url);

// Shared by the platform forms of Acquire: the endpoint file of stateDir and
// role, and the show request to the instance it names (every failure is
// ignored: the caller ends with "already running" regardless).
std::string endpointFile(const std::string& stateDir, std::string_view role);
void signalRunning(const std::string& path, std::chrono::milliseconds limit);

}  // namespace ostrel::desktop
