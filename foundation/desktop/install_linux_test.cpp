/*
 * Runs Install and Uninstall against a temporary home and inspects what they leave on disk. SetUp
 * creates the sandbox and points the environment at it, and TearDown undoes both; the environment
 * belongs to the whole process, so these tests cannot share a process with others running at the
 * same time. The helpers undo the escaping of the written desktop entries, so paths are compared
 * as a launcher would see them. The fixture functions defined here also serve the shared cases in
 * install_test.cpp.
 */
#include "foundation/desktop/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/desktop/install_test_fixture.h"

namespace ostrel::desktop::testsupport {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat reports on a symbolic link itself, not on its target; the mask drops the file type and
// keeps the permission bits.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every regular file and symbolic link below root, relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Directories are left out, so empty folders that remain after Uninstall do not show up in the
    // comparison.
    if (it->is_regular_file() || it->is_symlink()) out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// The key=value pairs of the [Desktop Entry] group.
std::map<std::string, std::string> entryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    // Splits at the first "=", so a value may contain more of them; a repeated key keeps its last
    // value.
    if (inGroup && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Undoes the escaping of a string value: \s \n \t \r \\.
std::string unescapeString(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    // Any other character stands for itself, which is how a doubled backslash becomes a single
    // one.
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// Reads an Exec value the way launchers do: string unescaping, then "%%"
// to "%", then splitting into arguments with double quotes in which a
// backslash escapes " ` $ and \.
std::vector<std::string> execArguments(const std::string& value) {
  // The layers come off in the reverse of the order execArgument adds them. A "$" in a path is
  // written as \\$ in the file; this step leaves \$, and the quote handling below leaves "$".
  std::string s = unescapeString(value);
  std::string expanded;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      EXPECT_TRUE(i + 1 < s.size() && s[i + 1] == '%') << "field code in " << s;
      // Skips the first of the pair and lets the second be appended, so "100%%" becomes "100%".
      ++i;
    }
    expanded += s[i];
  }
  std::vector<std::string> args;
  std::string cur;
  // inArg is kept apart from cur so that an empty quoted argument still counts as one, while a run
  // of spaces adds none.
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < expanded.size(); ++i) {
    char c = expanded[i];
    if (quoted) {
      if (c == '\\' && i + 1 < expanded.size() && std::string("\"`$\\").find(expanded[i + 1]) != std::string::npos) {
        cur += expanded[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        EXPECT_TRUE(c != '`' && c != '$' && c != '\\') << "unescaped reserved character in " << expanded;
        cur += c;
      }
    } else if (c == ' ') {
      if (inArg) args.push_back(cur);
      cur.clear();
      inArg = false;
    } else if (c == '"') {
      quoted = inArg = true;
    } else {
      cur += c;
      inArg = true;
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quote in " << expanded;
  // The last argument has no space after it to end it.
  if (inArg) args.push_back(cur);
  return args;
}

}  // namespace

// A temporary directory holding a HOME of its own, and the environment put
// back after the test.
struct InstallTest::Sandbox {
  // home lies below base, so removing base clears both. saved holds the earlier value of each
  // variable, or nullopt if it was not set.
  fs::path base, home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

void InstallTest::SetUp() {
  sandbox_ = std::make_shared<Sandbox>();
  // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/ostrel-install-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  sandbox_->base = tmpl;
  // A home whose path needs every kind of quoting an Exec line knows.
  sandbox_->home = sandbox_->base / "o'b \"q\" $x `y` 100% a\\b";
  fs::create_directories(sandbox_->home);
  for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* old = std::getenv(v);
    sandbox_->saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
  }
  setenv("HOME", sandbox_->home.c_str(), 1);
  // Values inherited from the user's session would lead the installer out of the sandbox.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

void InstallTest::TearDown() {
  // A variable that was not set before is removed again; setting it to an empty string would not
  // be the same state.
  for (auto& [k, v] : sandbox_->saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  // base is still empty if mkdtemp failed, and then there is nothing to remove.
  if (!sandbox_->base.empty()) fs::remove_all(sandbox_->base);
}

// SetUp leaves home empty, so anything in it counts, even a bare directory.
bool InstallTest::nothingInstalled() const { return fs::is_empty(sandbox_->home); }

namespace {

// The second round of each loop checks that repeating the call does no harm: Install writes over
// its own files, and Uninstall succeeds when the launcher is already gone.
TEST_F(InstallTest, InstallTwiceThenUninstallTwiceLeavesTheCopy) {
  const std::string self = readFile("/proc/self/exe");
  for (std::string role : {"center", "base"}) {
    SCOPED_TRACE(role);
    fs::path dir = sandbox_->home / ".local/share/Ostrel" / role;
    fs::path exe = dir / ("ostrel-" + role);
    std::string launcher = "Desktop/Ostrel " + role + ".desktop";
    std::set<std::string> installed = {".local/share/Ostrel/" + role + "/ostrel-" + role, launcher};
    if (role == "base") installed.insert(".config/autostart/ostrel-base.desktop");

    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(Install(role)) << round;
      EXPECT_EQ(filesUnder(sandbox_->home), installed);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both executables on a mismatch.
      EXPECT_TRUE(readFile(exe) == self) << "the copy differs from the running program";
      EXPECT_EQ(modeOf(exe), 0700u);
      EXPECT_EQ(modeOf(dir), 0700u);

      auto keys = entryKeys(readFile(sandbox_->home / launcher));
      EXPECT_EQ(keys["Type"], "Application");
      EXPECT_EQ(keys["Name"], "Ostrel " + role);
      // Exactly one argument: the path with its spaces, quotes and "%" must come back in one
      // piece.
      EXPECT_EQ(execArguments(keys["Exec"]), std::vector<std::string>{exe.string()});
      EXPECT_EQ(unescapeString(keys["Path"]), dir.string());
      EXPECT_EQ(modeOf(sandbox_->home / launcher), 0700u);
      if (role == "base") {
        fs::path autostart = sandbox_->home / ".config/autostart/ostrel-base.desktop";
        auto start = entryKeys(readFile(autostart));
        // The outer parentheses keep the macro from taking the comma inside the braces as its own.
        EXPECT_EQ(execArguments(start["Exec"]), (std::vector<std::string>{exe.string(), "--background"}));
        EXPECT_EQ(unescapeString(start["Path"]), dir.string());
        EXPECT_EQ(modeOf(autostart), 0600u);
      }
    }
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(Uninstall(role)) << round;
      EXPECT_EQ(filesUnder(sandbox_->home), (std::set<std::string>{".local/share/Ostrel/" + role + "/ostrel-" + role}));
    }
    // Removes the copy Uninstall keeps; otherwise the file list for the next role would include
    // it.
    fs::remove_all(sandbox_->home / ".local");
  }
}

// Install asks for the installation folder first and passes that error on without a prefix, so the
// text matches exactly. Uninstall for "center" goes straight to the desktop folder.
TEST_F(InstallTest, WithoutHome) {
  unsetenv("HOME");
  auto in = Install("base");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "$HOME is not defined");
  auto un = Uninstall("center");
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().text(), "$HOME is not defined");
}

TEST_F(InstallTest, FollowsXdgDirectories) {
  fs::path data = sandbox_->base / "data", config = sandbox_->base / "conf ig";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  fs::create_directories(config);
  // The desktop line needs "$HOME" expanded and the escaped quotes undone, and it must be picked
  // out from a comment and another folder's entry.
  std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                              "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                              "XDG_DESKTOP_DIR=\"$HOME/Schreib \\\"tisch\\\"/\"\n";
  ASSERT_TRUE(Install("base"));
  EXPECT_TRUE(fs::exists(data / "Ostrel/base/ostrel-base"));
  EXPECT_TRUE(fs::exists(sandbox_->home / "Schreib \"tisch\"/Ostrel base.desktop"));
  EXPECT_TRUE(fs::exists(config / "autostart/ostrel-base.desktop"));
  EXPECT_FALSE(fs::exists(sandbox_->home / "Desktop"));

  // An absolute desktop folder; a relative XDG value is not a base directory.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << (sandbox_->base / "desk").string() << "\"\n";
  setenv("XDG_DATA_HOME", "relative/data", 1);
  ASSERT_TRUE(Install("center"));
  EXPECT_TRUE(fs::exists(sandbox_->base / "desk/Ostrel center.desktop"));
  EXPECT_TRUE(fs::exists(sandbox_->home / ".local/share/Ostrel/center/ostrel-center"));

  ASSERT_TRUE(Uninstall("center"));
  EXPECT_FALSE(fs::exists(sandbox_->base / "desk/Ostrel center.desktop"));
  ASSERT_TRUE(Uninstall("base"));  // its launcher is in the old folder: only the log-in entry goes
  EXPECT_FALSE(fs::exists(config / "autostart/ostrel-base.desktop"));
  EXPECT_TRUE(fs::exists(sandbox_->home / "Schreib \"tisch\"/Ostrel base.desktop"));
}

TEST_F(InstallTest, RunningFromTheInstalledPlaceCopiesNothing) {
  // The installed path is another name of the running program's file.
  fs::path dir = sandbox_->home / ".local/share/Ostrel/center";
  fs::create_directories(dir);
  // stat follows the link to the running program's own device and inode, so copySelf returns
  // before it reads or writes anything.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "ostrel-center");
  ASSERT_TRUE(Install("center"));
  // A copy would have been renamed into place, leaving a regular file where the link was.
  EXPECT_TRUE(fs::is_symlink(dir / "ostrel-center")) << "the program was copied onto itself";
  EXPECT_TRUE(fs::exists(sandbox_->home / "Desktop/Ostrel center.desktop"));
}

TEST_F(InstallTest, FailuresAreReported) {
  // The desktop folder is a file: the launcher cannot be written, and
  // nothing of the log-in start is written after it.
  std::ofstream(sandbox_->home / "Desktop") << "not a folder";
  // "base" is the role with a step after the launcher, so it can show that the failure stops the
  // rest.
  auto r = Install("base");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("create shortcut: ")) << r.error().text();
  EXPECT_FALSE(fs::exists(sandbox_->home / ".config/autostart/ostrel-base.desktop"));

  // A launcher that cannot be removed is an error; a missing one is not.
  fs::remove(sandbox_->home / "Desktop");
  // A directory in the launcher's place makes unlink fail with an error other than ENOENT, the one
  // Uninstall ignores.
  fs::create_directories(sandbox_->home / "Desktop/Ostrel center.desktop/inside");
  auto u = Uninstall("center");
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().text().find("Ostrel center.desktop"), std::string::npos) << u.error().text();
}

}  // namespace
}  // namespace ostrel::desktop::testsupport
