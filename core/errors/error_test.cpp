#include "core/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace ostrel {
namespace {

TEST(Error, WrapChainsTextAndKeepsSystemCause) {
  Error base = Error::fromErrno(ENOENT);
  EXPECT_EQ(base.text(), "no such file or directory");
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

TEST(Error, StrfHandlesLongOutput) {
  std::string big(1000, 'a');
  EXPECT_EQ(strf("<%s>", big.c_str()).size(), 1002u);
}

}  // namespace
}  // namespace ostrel
