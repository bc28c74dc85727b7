/*
 * Exercises OperatorKey against a real directory: the first call makes a 32-byte key and leaves a
 * sealed file, and later calls open that file again. The fixture gives each test an empty state
 * directory. The tests read and overwrite operator-key.dpapi directly, to see what a call left
 * there or to damage it before the next call.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/platform/windows_text.h"
#include "foundation/console/secret_key.h"

namespace ostrel::console {
namespace {

namespace fs = std::filesystem;

class SecretKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; remove_all clears what
    // an earlier process with the same id left.
    dir = fs::temp_directory_path() / ("secret-key-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    state = platform::win::Narrow(dir.wstring());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string readFile() {
    std::ifstream in(dir / "operator-key.dpapi", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The temporary stream truncates the file and closes at the end of the statement, so the next
  // read sees the complete new content.
  void writeFile(const std::string& s) { std::ofstream(dir / "operator-key.dpapi", std::ios::binary) << s; }
  fs::path dir;
  std::string state;
};

TEST_F(SecretKeyTest, TheKeyIsMadeOnceAndOpensAgain) {
  auto first = OperatorKey("center", state);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  std::string sealed = readFile();
  ASSERT_FALSE(sealed.empty());
  // The file holds no byte run of the key in the clear.
  EXPECT_EQ(sealed.find(std::string(first->begin(), first->end())), std::string::npos);

  auto second = OperatorKey("center", state);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(readFile(), sealed) << "an existing key is not sealed again";

  // Sealed for one role, the blob does not open as another's key.
  auto other = OperatorKey("base", state);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("open the operator key"), std::string::npos) << other.error().text();
}

TEST_F(SecretKeyTest, AChangedOrForeignFileIsRefusedAndKept) {
  auto key = OperatorKey("center", state);
  ASSERT_TRUE(key) << key.error().text();
  const std::string sealed = readFile();
  // First, middle and last byte; the XOR with 0x01 flips a single bit, so the byte is sure to
  // differ.
  for (size_t at : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    std::string tampered = sealed;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    writeFile(tampered);
    auto r = OperatorKey("center", state);
    ASSERT_FALSE(r) << "a changed byte was accepted";
    EXPECT_TRUE(r.error().text().starts_with("open the operator key ")) << r.error().text();
    EXPECT_EQ(readFile(), tampered) << "the file is kept for the user to see";
  }
  writeFile("not a sealed key");
  EXPECT_FALSE(OperatorKey("center", state));
  // With the original bytes back the same key opens, so the refusals came from the file's content
  // alone.
  writeFile(sealed);
  auto again = OperatorKey("center", state);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *key);
}

}  // namespace
}  // namespace ostrel::console
