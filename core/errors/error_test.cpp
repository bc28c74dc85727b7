/*
 * Tests error chains, lookup by code and the propagation macros. Two made-up categories with
 * overlapping values stand for separate modules, so the lookups have to tell codes apart by
 * category and not by number. The small functions parsed, checked and boxed supply a failure with
 * a code, one without, and a move-only value, and the macro tests pass these through lambdas that
 * return other Result types.
 */
#include "core/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "core/errors/macros.h"

namespace ostrel {
namespace {

// A module's own codes, as a module would declare them.
enum class Fault { jammed = 1, empty = 2 };

class FaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "fault"; }
  // The same text for each code: the tests expect the caller's message, so this word appearing in
  // a result would show that the category's text leaked in.
  std::string message(int) const override { return "fault"; }
};

const std::error_category& faultCategory() {
  // A single instance, since error codes compare their categories by address.
  static const FaultCategory category;
  return category;
}

// find<Fault>() reaches this by argument-dependent lookup, so it has to stand in the same
// namespace as Fault.
std::error_code make_error_code(Fault f) { return {static_cast<int>(f), faultCategory()}; }

// Another module's codes, whose values overlap Fault's.
class StatusCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "status"; }
  std::string message(int) const override { return "status"; }
};

const std::error_category& statusCategory() {
  static const StatusCategory category;
  return category;
}

}  // namespace
}  // namespace ostrel

// A std template cannot be specialised from inside ostrel, so both namespaces are closed first. It
// must also come before the first use of Fault as an error code, which relies on it for the
// implicit conversion.
template <>
struct std::is_error_code_enum<ostrel::Fault> : std::true_type {};

namespace ostrel {
namespace {

TEST(Error, WrapChainsTextAndKeepsSystemCause) {
  Error base = Error::fromErrno(ENOENT);
  EXPECT_EQ(base.text(), "no such file or directory");
  // wrapf takes its cause by value, so base is copied and stays usable; each call adds one link in
  // front.
  Error wrapped = wrapf(wrapf(base, "rename onto %s", "/x/y"), "publish");
  EXPECT_EQ(wrapped.text(), "publish: rename onto /x/y: no such file or directory");
  EXPECT_TRUE(wrapped.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(wrapped.is(std::errc::permission_denied));
  EXPECT_FALSE(Error("plain").is(std::errc::no_such_file_or_directory));
}

TEST(Error, ProjectConditionsSurviveWrappingAndKeepTheirText) {
  Error eof = Error::of(Errc::endOfInput, "EOF");
  Error wrapped = wrapf(wrapf(eof, "read reply"), "plugin %s", "p1");
  EXPECT_EQ(wrapped.text(), "plugin p1: read reply: EOF");
  EXPECT_TRUE(wrapped.is(Errc::endOfInput));
  EXPECT_FALSE(wrapped.is(Errc::canceled));
  // Same text without the code is not the condition; a system code is not one either.
  EXPECT_FALSE(Error("EOF").is(Errc::endOfInput));
  EXPECT_FALSE(Error::fromErrno(1).is(Errc::endOfInput));
  // The code's category is the project's own, so no std::errc matches it.
  EXPECT_FALSE(eof.is(std::errc::no_such_file_or_directory));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail(strf("odd value %d", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().text(), "odd value 3");
}

TEST(Error, DomainCodesAreFoundAnywhereInTheChainByCategory) {
  Error jammed = Error::of(Fault::jammed, "feeder jammed");
  EXPECT_EQ(jammed.text(), "feeder jammed");
  EXPECT_EQ(jammed.find<Fault>(), Fault::jammed);

  // Wrapped, and marked on the way out by another module: each reads its own.
  Error marked = wrapf(Error::tagged(std::error_code(503, statusCategory()), wrapf(jammed, "print")), "job %d", 7);
  // The chain is "job 7", an empty link with 503, "print", then the jammed link. The tagged link
  // adds its code but leaves no trace in the text.
  EXPECT_EQ(marked.text(), "job 7: print: feeder jammed");
  EXPECT_EQ(marked.find<Fault>(), Fault::jammed);
  EXPECT_EQ(marked.find(statusCategory()).value(), 503);
  EXPECT_EQ(marked.find(faultCategory()), make_error_code(Fault::jammed));
  EXPECT_TRUE(marked.is(make_error_code(Fault::jammed)));

  // The outermost code of a category wins.
  Error retagged = Error::tagged(make_error_code(Fault::empty), marked);
  // retagged holds a copy of marked behind one more link, and its search stops at that new link
  // before reaching jammed.
  EXPECT_EQ(retagged.text(), marked.text());
  EXPECT_EQ(retagged.find<Fault>(), Fault::empty);

  // No code of the category: nothing, whatever other codes the chain holds.
  Error plain = wrapf(Error::fromErrno(ENOENT), "open");
  EXPECT_FALSE(plain.find(faultCategory()));
  EXPECT_EQ(plain.find<Fault>(), std::nullopt);
  EXPECT_EQ(plain.find(std::generic_category()).value(), ENOENT);
  // Errc::canceled and the status code below both have the value 1, like Fault::jammed, so only
  // the category keeps them from being taken for a Fault.
  EXPECT_FALSE(Error::of(Errc::canceled, "context canceled").find<Fault>());
  EXPECT_FALSE(Error::of(std::error_code(1, statusCategory()), "x").find<Fault>());
}

Result<int> parsed(int v) {
  if (v < 0) return fail(Error::of(Fault::empty, strf("negative %d", v)));
  return v;
}

// Fails without a code, unlike parsed, and gives a Result with no value, so OSTREL_TRY is tried on
// both kinds.
Result<> checked(int v) {
  if (v < 0) return fail(strf("negative %d", v));
  return {};
}

Result<std::unique_ptr<int>> boxed(int v) {
  // The failed Result<int> becomes a Result<std::unique_ptr<int>>: only the error is moved across,
  // so the value types need not agree.
  OSTREL_ASSIGN_OR_RETURN(int n, parsed(v));
  return std::make_unique<int>(n);
}

TEST(ErrorMacros, TryReturnsTheErrorOrGoesOn) {
  // Counts the runs that get past both macros; a failing run must leave it unchanged.
  int reached = 0;
  auto run = [&](int v) -> Result<int> {
    OSTREL_TRY(checked(v));
    OSTREL_TRY(parsed(v));  // a value not kept
    reached++;
    return v + 1;
  };
  EXPECT_EQ(run(1).value(), 2);
  EXPECT_EQ(reached, 1);
  auto failed = run(-2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "negative -2");
  EXPECT_EQ(reached, 1);

  // Into a Result<void>, wrapped; the code survives the wrapping.
  auto wrapped = [](int v) -> Result<> {
    OSTREL_TRY(parsed(v), "value %d of %s", v, "list");
    return {};
  };
  EXPECT_TRUE(wrapped(3));
  ASSERT_FALSE(wrapped(-3));
  // The format's text goes in front and parsed's own error becomes the cause, which is why its
  // code is still found below.
  EXPECT_EQ(wrapped(-3).error().text(), "value -3 of list: negative -3");
  EXPECT_EQ(wrapped(-3).error().find<Fault>(), Fault::empty);
}

TEST(ErrorMacros, AssignOrReturnDeclaresAssignsAndMovesOnlyValues) {
  // Declares, from a move-only value.
  auto twice = [](int v) -> Result<int> {
    OSTREL_ASSIGN_OR_RETURN(auto box, boxed(v));
    // Two uses in one scope work because __COUNTER__ gives each hidden result its own name. The
    // format arguments are evaluated only when the step fails.
    OSTREL_ASSIGN_OR_RETURN(const auto again, boxed(*box), "box %d", *box);
    return *box + *again;
  };
  EXPECT_EQ(twice(4).value(), 8);
  ASSERT_FALSE(twice(-4));
  EXPECT_EQ(twice(-4).error().text(), "negative -4");  // unwrapped: the first step failed

  // Assigns to a variable declared before; left alone on failure.
  auto into = [](int v, int& out) -> Result<> {
    OSTREL_ASSIGN_OR_RETURN(out, parsed(v), "parse");
    // For 5 the first step stores 5 and this one stores parsed(6), so out ends as 6.
    OSTREL_ASSIGN_OR_RETURN(out, parsed(v + 1));
    return {};
  };
  int out = 0;
  EXPECT_TRUE(into(5, out));
  EXPECT_EQ(out, 6);
  auto failed = into(-9, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "parse: negative -9");
  // parsed(-9) returns before the assignment, so out keeps the 6 from the earlier call.
  EXPECT_EQ(out, 6);
}

TEST(Error, StrfHandlesLongOutput) {
  std::string big(1000, 'a');
  // 1000 letters and two brackets exceed the 256-byte stack buffer, which forces the second
  // formatting pass.
  EXPECT_EQ(strf("<%s>", big.c_str()).size(), 1002u);
}

}  // namespace
}  // namespace ostrel
