// The version order against the case table that the page script is also
// held to, so that the manager's downgrade rule and the screen's update
// offer cannot drift apart.
#include "foundation/plugin/version.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/json/json.h"

namespace ostrel::plugin {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(VersionOrder, FollowsTheSharedCaseTable) {
  std::ifstream in(OSTREL_VERSION_ORDER_TABLE);
  ASSERT_TRUE(in) << "cannot read " << OSTREL_VERSION_ORDER_TABLE;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& cases = (*doc)["cases"];
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    std::string a = c.at(0).get<std::string>(), b = c.at(1).get<std::string>();
    int want = c.at(2).get<int>();
    EXPECT_EQ(sign(CompareVersions(a, b)), want) << "compare(\"" << a << "\", \"" << b << "\")";
    EXPECT_EQ(sign(CompareVersions(b, a)), -want) << "compare(\"" << b << "\", \"" << a << "\")";
  }
}

}  // namespace
}  // namespace ostrel::plugin
