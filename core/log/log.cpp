/*
 * Turns an event and its fields into one line, JSON or text, and writes it to a stream. Each
 * logger builds its line before taking the lock; writeLine then adds the line feed and holds the
 * logger's mutex only for the write and the flush.
 */
#include "core/log/log.h"

#include <chrono>
#include <ctime>

#include "core/json/json.h"
#include "core/sync/mutex.h"

namespace ostrel::log {
namespace {
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void writeLine(sync::Mutex& mu, FILE* out, std::string line) {
  line += '\n';
  sync::Lock lock(mu);
  fwrite(line.data(), 1, line.size(), out);
  fflush(out);
}
}  // namespace

std::string format(std::string_view event, const Fields& fields, int64_t unixMillis) {
  // Splits the time into whole seconds for the calendar and a remainder for the fraction:
  // 1765696801123 gives 1765696801 and .123.
  time_t secs = static_cast<time_t>(unixMillis / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(unixMillis % 1000));
  json::Value v = json::Value::object();
  v["time"] = stamp;
  v["event"] = std::string(event);
  // Assigning by name means a repeated field name keeps its last value.
  for (const auto& [k, val] : fields) v[k] = val;
  // dump() replaces invalid UTF-8 from outside (a peer's name).
  return json::dump(v);
}

std::string formatText(std::string_view tag, std::string_view event, const Fields& fields) {
  std::string line = "[" + std::string(tag) + "] " + std::string(event);
  // The conditional picks the whole piece to append: id=demo then error=exit 1 adds " id=demo" and
  // ": exit 1".
  for (const auto& [k, v] : fields) line += k == "error" ? ": " + v : " " + k + "=" + v;
  return line;
}

void StreamLogger::write(std::string_view event, const Fields& fields) {
  writeLine(mu_, out_, format(event, fields, nowMillis()));
}

void TextLogger::write(std::string_view event, const Fields& fields) {
  writeLine(mu_, out_, formatText(tag_, event, fields));
}

}  // namespace ostrel::log
