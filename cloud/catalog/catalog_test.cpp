#include "cloud/catalog/catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/errors/error.h"

namespace ostrel::cloud::catalog {
namespace {
namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class CatalogHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / strf("ostrel-catalog-%d", getpid());
    fs::remove_all(root_);
    dir_ = root_ / "platform";
    fs::create_directories(dir_ / "sub");
    fs::create_directories(dir_ / "folder.zip");
    writeFile(dir_ / "catalog.json", catalog_);
    writeFile(dir_ / "plugin-system 1.0.zip", zip_);
    writeFile(dir_ / ".zip", "dot");
    writeFile(dir_ / "sub" / "inner.zip", "inner");
    writeFile(dir_ / "notes.txt", "notes");
    writeFile(dir_ / "upper.ZIP", "upper");
    writeFile(root_ / "secret.zip", "secret");
    fs::create_symlink(root_ / "secret.zip", dir_ / "link.zip");
  }
  void TearDown() override { fs::remove_all(root_); }

  http::Response get(const std::string& path, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.target = r.path = path;
    return Host(dir_).serve(r);
  }

  fs::path root_, dir_;
  std::string catalog_ = "{\"version\":\"1\", \"packages\":[]}\n";
  std::string zip_ = std::string("PK\x03\x04\x00\xff", 6) + std::string(70000, 'z');
};

TEST_F(CatalogHostTest, ServesExactBytesAndNothingElse) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/platform/catalog.json", 200, catalog_, "application/json"},
      {"/platform/plugin-system 1.0.zip", 200, zip_, "application/zip"},
      {"/platform/.zip", 200, "dot", "application/zip"},
      {"/platform/", 404},
      {"/platform", 404},
      {"/platform/sub/", 404},
      {"/platform/sub/inner.zip", 404},
      {"/platform/../secret.zip", 404},
      {"/platform/./catalog.json", 404},
      {"/platform//catalog.json", 404},
      {"/platform/link.zip", 404},
      {"/platform/folder.zip", 404},
      {"/platform/missing.zip", 404},
      {"/platform/notes.txt", 404},
      {"/platform/upper.ZIP", 404},
      {"/platform/CATALOG.JSON", 404},
      {std::string("/platform/x\0.zip", 16), 404},
      {"/other/catalog.json", 404},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(r.headers.get("ETag").empty()) << c.path;
  }
}

TEST_F(CatalogHostTest, HeadEtagAndMethods) {
  auto full = get("/platform/plugin-system 1.0.zip");
  auto head = get("/platform/plugin-system 1.0.zip", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.omitBody);
  EXPECT_EQ(head.body.size(), zip_.size());  // the server's Content-Length
  EXPECT_EQ(head.headers.get("ETag"), full.headers.get("ETag"));

  http::Request r;
  r.method = "GET";
  r.path = "/platform/plugin-system 1.0.zip";
  r.headers.set("If-None-Match", full.headers.get("ETag"));
  auto cached = Host(dir_).serve(r);
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  // A rewritten file has another tag.
  writeFile(dir_ / "catalog.json", catalog_ + " ");
  auto before = full.headers.get("ETag");
  fs::rename(dir_ / "catalog.json", dir_ / "plugin-system 1.0.zip");
  EXPECT_NE(get("/platform/plugin-system 1.0.zip").headers.get("ETag"), before);

  auto post = get("/platform/catalog.json", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace ostrel::cloud::catalog
