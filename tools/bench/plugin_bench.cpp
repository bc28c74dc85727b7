// Plugin manager benchmark: cold start and warm round trip.
//
// Cold start: the first request after Close, through Execute, with a package
// of almost 64 MiB (the test plugin padded with random bytes): re-verification
// (signature, SHA-256 of the stored package), reading and inspecting the
// archive, starting the process from the verified bytes and one echo round
// trip. Baseline: `sha256sum` of the same package file plus a bare start of
// the same executable from a file (spawn, one echo round trip, stop) without
// the manager.
// Target: cold / baseline <= 1.3.
//
// Warm round trip: one echo request through Execute to a running plugin.
// Target: p50 < 200 us.
//
// Usage: plugin_bench [cold runs, default 9] [warm requests, default 3000]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/plugin/manager.h"
#include "foundation/plugin/process.h"
#include "testing/release_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace plugin = ostrel::plugin;
namespace tcw = ostrel::testcontrolwire;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plugin_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a program to its end with stdout discarded; returns the wall time.
Clock::duration runToEnd(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
  int status;
  waitpid(pid, &status, 0);
  auto d = Clock::now() - t0;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return d;
}

tcw::Command echo() {
  tcw::Command c;
  c.id = tcw::NewID();
  c.op = "echo";
  return c;
}

// A bare start: spawn the executable, one echo round trip, stop.
Clock::duration bareStart(const std::string& exe, const std::string& dir) {
  auto t0 = Clock::now();
  auto p = plugin::Process::start(exe, dir);
  if (!p) die("start: " + p.error().text());
  std::promise<ostrel::Result<std::string>> got;
  auto line = std::string(R"({"protocol":1,"actor":"a","session":"s","command":{"id":")") + tcw::NewID() +
              R"(","op":"echo"}})" + "\n";
  (*p)->request(line, plugin::kMaxReplyLine, [&](ostrel::Result<std::string> r) { got.set_value(std::move(r)); });
  if (!got.get_future().get()) die("bare echo failed");
  auto d = Clock::now() - t0;
  (*p)->stop();
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int coldRuns = argc > 1 ? std::atoi(argv[1]) : 9;
  int warmRuns = argc > 2 ? std::atoi(argv[2]) : 3000;
  if (!ostrel::testing::devKeyIsBuiltIn()) die("build with the development release key");

  ostrel::testing::TempDir tmp;
  // The test plugin padded to almost the package limit with incompressible
  // bytes: the archive stays just under 64 MiB.
  std::string exe = readFile(OSTREL_TEST_PLUGIN);
  size_t target = plugin::kMaxPackageSize - (1 << 20);
  if (exe.size() < target) {
    auto pad = ostrel::crypto::randomBytes(target - exe.size());
    exe.append(reinterpret_cast<const char*>(pad.data()), pad.size());
  }
  plugin::Manifest m = ostrel::testing::sampleManifest("bench", "1.0.0");
  m.Operations = {"echo"};
  auto pkg = ostrel::testing::makeSignedPackageFromBytes(tmp.path(), m, exe);
  if (!pkg) die("pack: " + pkg.error().text());
  std::printf("package: %.1f MiB archive, %.1f MiB executable\n", pkg->archive.size() / 1048576.0,
              exe.size() / 1048576.0);

  auto mgr = plugin::NewManager(tmp.file("plugins"));
  if (!mgr) die(mgr.error().text());
  auto& man = **mgr;
  if (auto r = man.Install(pkg->package, pkg->archive); !r) die("install: " + r.error().text());
  if (auto r = man.Enable("bench", true); !r) die("enable: " + r.error().text());
  std::string dir = tmp.file("plugins/bench");
  // The executable as a plain file, for the bare start of the baseline.
  std::string bare = tmp.file("bare.exe");
  if (auto r = ostrel::configfile::Write(bare, exe, ostrel::configfile::Access::OwnerOnlyProgram); !r) die(r.error().text());
  auto bg = ostrel::Context::background();

  // Warm the page cache and the code paths once.
  if (!man.Execute(bg, "a", "s", echo()).ok) die("first request failed");

  std::vector<double> cold, sums, bares;
  for (int i = 0; i < coldRuns; i++) {
    man.Close();
    auto t0 = Clock::now();
    auto r = man.Execute(bg, "a", "s", echo());
    cold.push_back(ms(Clock::now() - t0));
    if (!r.ok) die("cold request: " + r.code + " " + r.error);
    sums.push_back(ms(runToEnd({"sha256sum", dir + "/package.zip"})));
    bares.push_back(ms(bareStart(bare, dir)));
  }
  double c = median(cold), s = median(sums), b = median(bares);
  std::printf("cold start (Close, then one echo through Execute): median %.1f ms over %d runs\n", c, coldRuns);
  std::printf("baseline: sha256sum of the package %.1f ms + bare start and echo %.1f ms = %.1f ms\n", s, b, s + b);
  std::printf("ratio cold / baseline: %.2f (target <= 1.3)\n", c / (s + b));

  std::vector<double> warm;
  warm.reserve(warmRuns);
  for (int i = 0; i < warmRuns; i++) {
    auto cmd = echo();
    auto t0 = Clock::now();
    auto r = man.Execute(bg, "a", "s", cmd);
    warm.push_back(us(Clock::now() - t0));
    if (!r.ok) die("warm request: " + r.code + " " + r.error);
  }
  std::printf("warm echo round trip through Execute: p50 %.0f us, p90 %.0f us, p99 %.0f us over %d (target p50 < 200 us)\n",
              percentile(warm, 0.5), percentile(warm, 0.9), percentile(warm, 0.99), warmRuns);
  return 0;
}
