// A PostgreSQL server started for one test binary (pg_server.sh beside this
// file), with a fresh database per test.
//
//   auto pg = TestPostgres::start();     // ~3 s; stops in the destructor
//   auto url = (*pg)->freshDatabase();   // "postgresql:///t3?host=…"
//
// Thread safety: start and freshDatabase from one thread; url() from any.
#pragma once

#include <memory>
#include <string>

#include "core/errors/error.h"

namespace ostrel::testing {

class TestPostgres {
 public:
  static Result<std::unique_ptr<TestPostgres>> start();
  ~TestPostgres();
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // The server's default database.
  const std::string& url() const { return url_; }
  // Creates an empty database and returns its URL.
  Result<std::string> freshDatabase();

 private:
  TestPostgres(std::string tmp, std::string url) : tmp_(std::move(tmp)), url_(std::move(url)) {}
  std::string tmp_;
  std::string url_;
  int next_ = 0;
};

}  // namespace ostrel::testing
