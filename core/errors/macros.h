// Propagating failures without spelling out the check.
//
//   OSTREL_TRY(expr);                       // return expr's error if it failed
//   OSTREL_TRY(expr, "write %s", path);     // the same, wrapped by wrapf
//   OSTREL_ASSIGN_OR_RETURN(auto v, expr);  // v is expr's value, or return its error
//   OSTREL_ASSIGN_OR_RETURN(v, expr, "read %s", path);
//
// expr is a Result<T> (any std::expected whose error is an Error); the
// enclosing function (or lambda) returns a Result of any type. The error is
// moved out, never copied, and the optional format and arguments go to wrapf
// unchanged, so the text is exactly that of the hand-written
// `return fail(wrapf(r.error(), format, ...))`.
//
// OSTREL_ASSIGN_OR_RETURN expands to several statements: use it only where a
// declaration may stand (not as the lone body of an unbraced if); lhs and
// expr hold no comma outside parentheses. The Result itself stays in scope
// under a hidden name, moved from.
#pragma once

#include <utility>

#include "core/errors/error.h"

// The error of the failed result r, wrapped when a format follows.
#define OSTREL_ERRORS_FAILED_IMPL(r, ...) \
  ::ostrel::fail(__VA_OPT__(::ostrel::wrapf)(std::move(r).error() __VA_OPT__(, ) __VA_ARGS__))

#define OSTREL_TRY(expr, ...)                                                        \
  do {                                                                               \
    if (auto ostrelTryResult_ = (expr); !ostrelTryResult_) [[unlikely]]              \
      return OSTREL_ERRORS_FAILED_IMPL(ostrelTryResult_ __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

#define OSTREL_ERRORS_CAT2_IMPL(a, b) a##b
#define OSTREL_ERRORS_CAT_IMPL(a, b) OSTREL_ERRORS_CAT2_IMPL(a, b)

#define OSTREL_ASSIGN_OR_RETURN(lhs, expr, ...)                                            \
  OSTREL_ERRORS_ASSIGN_IMPL(OSTREL_ERRORS_CAT_IMPL(ostrelAssignResult_, __COUNTER__), lhs, \
                            expr __VA_OPT__(, ) __VA_ARGS__)

#define OSTREL_ERRORS_ASSIGN_IMPL(r, lhs, expr, ...)                \
  auto r = (expr);                                                  \
  if (!r) [[unlikely]]                                              \
    return OSTREL_ERRORS_FAILED_IMPL(r __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(*r)
