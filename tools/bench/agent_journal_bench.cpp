// The floor of a job's overhead in the plugin base: the journal's two durable
// writes (the accepted entry, then the entry with its reply), measured alone
// on a directory of the caller's choice.
//
//   agent_journal_bench <directory> [iterations]
//
// Prints p50 and p99 of the pair in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/context/clock.h"
#include "core/modules/testcontrolwire/id.h"
#include "foundation/agent/journal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <directory> [iterations]\n", argv[0]);
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  ostrel::agent::Journal journal(argv[1], ostrel::Clock::real());
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    ostrel::agent::JournalEntry e;
    e.job.id = ostrel::testcontrolwire::NewID();
    e.job.command.id = e.job.id;
    e.job.command.op = "plugin.call";
    e.job.command.plugin = ostrel::testcontrolwire::PluginCommand{"tester", "echo", R"({"n":1})"};
    e.job.peer = std::string(52, 'p');
    e.job.session = ostrel::testcontrolwire::NewID();
    e.job.actor = "operator@example";
    auto start = std::chrono::steady_clock::now();
    if (auto r = journal.save(e); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    e.reply = ostrel::testcontrolwire::Reply{.id = e.job.id, .ok = true, .data = std::string(300, '1')};
    if (auto r = journal.save(e); !r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    std::remove(journal.entryPath(e.job.id).c_str());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("journal_two_writes_ms p50=%.3f p99=%.3f n=%d\n", ms[ms.size() / 2], ms[ms.size() * 99 / 100], n);
  return 0;
}
