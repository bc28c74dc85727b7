#include "core/strings/strings.h"

#include <gtest/gtest.h>

namespace ostrel::strings {
namespace {

struct TrimCase {
  std::string_view in;
  std::string_view httpOws, json, ascii, unicode;
};

// One row per input: what each white-space set leaves of it.
const TrimCase kTrimCases[] = {
    {"", "", "", "", ""},
    {"   ", "", "", "", ""},
    {"\t a \t", "a", "a", "a", "a"},
    {"a b", "a b", "a b", "a b", "a b"},
    {"\r\n a\r\n", "\r\n a\r\n", "a", "a", "a"},
    {"\v\fa\f\v", "\v\fa\f\v", "\v\fa\f\v", "a", "a"},
    {" \r\n\v\f\t", "\r\n\v\f", "\v\f", "", ""},
    // U+00A0 and U+3000 around the text, U+2003 inside it.
    {"\xC2\xA0" "x\xE2\x80\x83y" "\xE3\x80\x80", "\xC2\xA0" "x\xE2\x80\x83y" "\xE3\x80\x80",
     "\xC2\xA0" "x\xE2\x80\x83y" "\xE3\x80\x80", "\xC2\xA0" "x\xE2\x80\x83y" "\xE3\x80\x80", "x\xE2\x80\x83y"},
    // Only Unicode white space, mixed with ASCII.
    {" \xE2\x80\xA8\t\xC2\x85 ", "\xE2\x80\xA8\t\xC2\x85", "\xE2\x80\xA8\t\xC2\x85", "\xE2\x80\xA8\t\xC2\x85", ""},
    // Letters that share bytes with white space stay: U+00E9 ("é") and
    // U+2030 (per mille) end in bytes of no white space of their own.
    {"\xC3\xA9\xE2\x80\xB0", "\xC3\xA9\xE2\x80\xB0", "\xC3\xA9\xE2\x80\xB0", "\xC3\xA9\xE2\x80\xB0", "\xC3\xA9\xE2\x80\xB0"},
    // A lone continuation byte is not white space, nor is U+200B (zero width space).
    {"\x85" "a\xE2\x80\x8B", "\x85" "a\xE2\x80\x8B", "\x85" "a\xE2\x80\x8B", "\x85" "a\xE2\x80\x8B", "\x85" "a\xE2\x80\x8B"},
};

TEST(Strings, TrimKeepsEachSetsRule) {
  for (const auto& c : kTrimCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Trim(c.in, Space::httpOws), c.httpOws);
    EXPECT_EQ(Trim(c.in, Space::json), c.json);
    EXPECT_EQ(Trim(c.in, Space::ascii), c.ascii);
    EXPECT_EQ(Trim(c.in, Space::unicode), c.unicode);
  }
}

TEST(Strings, TrimReturnsAViewIntoItsInput) {
  std::string_view in = "  ab  ";
  auto out = Trim(in, Space::ascii);
  EXPECT_EQ(out.data(), in.data() + 2);
}

TEST(Strings, AsciiCaseFolding) {
  EXPECT_EQ(LowerAscii("Content-TYPE 09 [@`{]"), "content-type 09 [@`{]");
  // Bytes above 0x7F are left alone (no locale rule applies).
  EXPECT_EQ(LowerAscii("\xC3\x89" "A"), "\xC3\x89" "a");
  EXPECT_EQ(LowerAscii(""), "");
  EXPECT_TRUE(EqualFoldAscii("Set-Cookie", "set-COOKIE"));
  EXPECT_TRUE(EqualFoldAscii("", ""));
  EXPECT_FALSE(EqualFoldAscii("Location", "Locations"));
  // '@' and '`' differ from 'A'/'a' by the case bit yet are not letters.
  EXPECT_FALSE(EqualFoldAscii("@", "`"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace ostrel::strings
