// Error values and results.
//
// Failures travel as values: Result<T> is std::expected<T, Error>. An Error has
// a message, an optional cause and, for system failures, a std::error_code. Its
// text is the message, then ": " and the cause's text, so wrapping reads like
// "rename onto /x: no such file or directory" while callers can still ask
// whether any error in the chain is a given system error.
//
// Domain codes: a module that has its own kinds of failure (an HTTP status it
// answers with, why a program could not start) gives them a
// std::error_category of its own, like ostrelCategory below, and attaches one
// with Error::of(code, text) to a new error or Error::tagged(code, cause) to
// one it passes on. Callers read it back from anywhere in the chain with
// find(category), or find<Enum>() for a code enum, the way is() answers for
// one condition. Propagation macros are in macros.h.
//
// Thread safety: Error is a value type; copies are independent.
#pragma once

#include <cstdarg>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel {

// The project's own conditions, recognised by code rather than by text. An
// Error made with Error::of carries one; Error::is finds it anywhere in the
// chain, however often the error was wrapped. The message text stays the
// caller's (for example "context canceled" or "EOF").
enum class Errc {
  canceled = 1,          // the operation's Context was cancelled
  deadlineExceeded = 2,  // the operation's Context or time limit ran out
  alreadyRunning = 3,    // another instance holds the lock
  endOfInput = 4,        // no (more) input: an empty body, a closed stream
};

const std::error_category& ostrelCategory();
std::error_code make_error_code(Errc e);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause);

  // A system failure: message is the code's text (lower-case first letter).
  static Error system(std::error_code code);
  static Error fromErrno(int err);
  // "<message>: <system text>", the cause carrying the code.
  static Error system(std::string message, std::error_code code);
  // One of the project's conditions, with the given text.
  static Error of(Errc condition, std::string message);
  // A system condition with the caller's own text ("x is larger than n bytes").
  static Error of(std::errc condition, std::string message);
  // A module's domain code with the caller's text: Error::of(StartFailure::notFound, "start x: …").
  static Error of(std::error_code code, std::string message);
  // cause, marked with code and otherwise unchanged: the same text() and
  // chain under a link whose own message is empty.
  static Error tagged(std::error_code code, Error cause);

  // The message of this link only.
  const std::string& message() const { return message_; }
  // The full text: message, then ": " and the cause's text when there is one.
  std::string text() const;
  const Error* cause() const { return cause_.get(); }
  std::error_code code() const { return code_; }

  // True when any error in the chain carries this system condition.
  bool is(std::errc condition) const;
  bool is(std::error_code code) const;
  bool is(Errc condition) const { return is(make_error_code(condition)); }

  // The first code of category in the chain, outermost first; an empty
  // (false) code when no link carries one.
  std::error_code find(const std::error_category& category) const;
  // The same for a code enum (one with std::is_error_code_enum and a
  // make_error_code beside it): the first such code as Enum, if any.
  template <class Enum>
    requires std::is_error_code_enum_v<Enum>
  std::optional<Enum> find() const {
    std::error_code c = find(make_error_code(Enum{}).category());
    if (!c) return std::nullopt;
    return static_cast<Enum>(c.value());
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// printf-style formatting into a std::string.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* format, va_list args);

// Wraps cause under a formatted message: wrapf(cause, "rename onto %s", p).
Error wrapf(Error cause, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ostrel

template <>
struct std::is_error_code_enum<ostrel::Errc> : std::true_type {};
