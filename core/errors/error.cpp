/*
 * Builds error chains, searches them by code and formats their text. Each Error is one link that
 * points to its cause; text() joins the messages from the outermost link inwards, while is() and
 * find() walk the same links and look at codes only. The factories end in a link with code_ set,
 * and wrapf puts a link without a code on top, so wrapping never hides a code further in.
 */
#include "core/errors/error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace ostrel {

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::system(std::error_code code) {
  std::string text = code.message();
  // Lower case lets the text follow a "message: " prefix. The cast is needed because tolower is
  // undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e(std::move(text));
  e.code_ = code;
  return e;
}

// errno values belong to the generic category, which is what makes them comparable with std::errc.
Error Error::fromErrno(int err) { return system(std::error_code(err, std::generic_category())); }

Error Error::system(std::string message, std::error_code code) { return Error(std::move(message), system(code)); }

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "ostrel"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::canceled: return "context canceled";
      case Errc::deadlineExceeded: return "context deadline exceeded";
      case Errc::alreadyRunning: return "already running";
      case Errc::endOfInput: return "EOF";
    }
    return "unknown condition";
  }
};

}  // namespace

const std::error_category& ostrelCategory() {
  // Categories are compared by address, so the codes must all refer to this one instance.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ostrelCategory()}; }

Error Error::of(Errc condition, std::string message) { return of(make_error_code(condition), std::move(message)); }

Error Error::of(std::errc condition, std::string message) {
  return of(std::make_error_code(condition), std::move(message));
}

Error Error::of(std::error_code code, std::string message) {
  Error e(std::move(message));
  e.code_ = code;
  return e;
}

Error Error::tagged(std::error_code code, Error cause) {
  Error e(std::string(), std::move(cause));
  e.code_ = code;
  return e;
}

std::string Error::text() const {
  if (!cause_) return message_;
  // A link made by tagged() has no message; it passes the cause's text through without a stray ":
  // ".
  if (message_.empty()) return cause_->text();
  return message_ + ": " + cause_->text();
}

// Comparing with a std::errc goes through the category's mapping to portable conditions, so a code
// of another category can match too. The overload below needs the same value and the same
// category.
bool Error::is(std::errc condition) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_ && e->code_ == condition) return true;
  return false;
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_ == code) return true;
  return false;
}

std::error_code Error::find(const std::error_category& category) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->code_ && e->code_.category() == category) return e->code_;
  return {};
}

std::string vstrf(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up its va_list, so the first pass works on a copy and args stays fresh for a
  // second pass.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // n leaves out the terminating null, so results of up to 255 characters fit in small. A longer
  // one, say 1002, gets a string of that size, and size() + 1 lets the null land on the string's
  // own terminator.
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string strf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vstrf(format, args);
  va_end(args);
  return s;
}

Error wrapf(Error cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = vstrf(format, args);
  va_end(args);
  return Error(std::move(s), std::move(cause));
}

}  // namespace ostrel
