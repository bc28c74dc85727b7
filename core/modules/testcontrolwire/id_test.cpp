#include "core/modules/testcontrolwire/id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ostrel::testcontrolwire {
namespace {

TEST(NewID, IsLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) ASSERT_NE(std::string("0123456789abcdef").find(c), std::string::npos) << id;
    EXPECT_TRUE(ValidID(id));
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(ValidID, Cases) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF", true},
      {"0123456789AbCdEf0123456789aBcDeF", true},
      {"0123456789abcdef0123456789abcde", false},    // 31
      {"0123456789abcdef0123456789abcdef0", false},  // 33
      {"", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abcde ", false},
      {" 123456789abcdef0123456789abcdef", false},
      {std::string("0123456789abcdef0123456789abcde\0", 32), false},
      {"-123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace ostrel::testcontrolwire
