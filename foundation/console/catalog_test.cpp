#include "foundation/console/catalog.h"

#include <gtest/gtest.h>

namespace ostrel::console {
namespace {

TEST(Catalog, PackageURL) {
  struct Case {
    std::string catalog, name, want;
  } cases[] = {
      {"https://c.test/platform/catalog.json", "x.zip", "https://c.test/platform/x.zip"},
      {"https://c.test/platform/Catalog.json", "x.zip", "https://c.test/platform/Catalog.jsonx.zip"},
      {"https://c.test/platform/index", "x.zip", "https://c.test/platform/indexx.zip"},
      {"https://c.test/catalog.json", "a b#c?d;e,f/g%h.zip", "https://c.test/a%20b%23c%3Fd%3Be%2Cf%2Fg%25h.zip"},
      {"https://c.test/catalog.json", "a$&+:=@-_.~.zip", "https://c.test/a$&+:=@-_.~.zip"},
      {"https://c.test/catalog.json", "\xc3\xa9.zip", "https://c.test/%C3%A9.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(packageURL(c.catalog, c.name), c.want) << c.name;
}

TEST(Catalog, DocumentRoundTrip) {
  auto doc = plugin::parseCatalog(
      R"({"extra":1,"downloads":[{"name":"a","os":"linux","arch":"amd64","sha256":"00","size":1}],)"
      R"("packages":[{"build":{"name":"p.zip","sha256":"ab","size":2,"os":"linux","arch":"amd64","sig":"s"},"id":"p","name":"P <1>"}],"version":"7"})");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(json::dump(plugin::toJson(*doc)),
            R"({"version":"7","packages":[{"id":"p","name":"P \u003c1\u003e","description":"","build":{"os":"linux","arch":"amd64","name":"p.zip","sha256":"ab","size":2,"sig":"s"}}],)"
            R"("downloads":[{"os":"linux","arch":"amd64","name":"a","sha256":"00","size":1}]})");
  EXPECT_EQ(json::dump(plugin::toJson(*plugin::parseCatalog("{}"))), R"({"version":"","packages":null,"downloads":null})");
  for (std::string bad : {"", "[]", "{\"packages\":{}}", "{\"packages\":[{\"id\":5}]}", "{\"version\":1}", "{} x"})
    EXPECT_FALSE(plugin::parseCatalog(bad)) << bad;
}

TEST(Catalog, OnlyPlainHTTPSAddressesAreFetched) {
  Catalog c("https://127.0.0.1:9/catalog.json");
  for (std::string a : {"http://127.0.0.1:9/c.json", "https://u@127.0.0.1:9/c.json", "https://u:p@127.0.0.1:9/c.json",
                        "ftp://127.0.0.1/c.json", "not a url", ""}) {
    auto r = c.fetch(Context::background(), a, 10);
    ASSERT_FALSE(r) << a;
    EXPECT_EQ(r.error().text(), kErrHTTPSRequired) << a;
  }
  // Nothing listens on port 9: a transport error, named by the address.
  auto r = c.fetch(Context::background(), "https://127.0.0.1:9/c.json", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Get \"https://127.0.0.1:9/c.json\": ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace ostrel::console
