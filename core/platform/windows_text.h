// Helpers of the Windows platform files: UTF-8 text to the system's UTF-16
// and back, the last system error as an Error, and the current user's
// security identifier. Only Windows platform files include this header.
//
// Thread safety: stateless.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::platform::win {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// GetLastError() (or err) as a system error: its text is the system's
// message, and is(std::errc::…) answers for the common codes.
Error LastError();
Error SystemError(DWORD err);

// The current user's security identifier (from the process token), as the
// bytes of a SID; empty when the token cannot be read.
std::vector<unsigned char> CurrentUserSid();

// A handle closed when it goes out of scope (INVALID_HANDLE_VALUE and null
// both mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ostrel::platform::win
