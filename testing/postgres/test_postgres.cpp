/*
 * Runs a PostgreSQL server for tests by calling a shell script, and creates databases on it
 * through libpq. The script's output becomes the server URL, from which each new database's URL is
 * derived. The object owns the temporary folder and stops the server before deleting it.
 */
#include "testing/postgres/test_postgres.h"

#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>

namespace ostrel::testing {
namespace {

// Trailing line feeds are stripped so that a printed URL can be used directly. A nonzero status
// discards the output.
Result<std::string> run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return fail(Error::fromErrno(errno));
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (status != 0) return fail(strf("%s: exit status %d", command.c_str(), WEXITSTATUS(status)));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

Result<std::unique_ptr<TestPostgres>> TestPostgres::start() {
  char tmpl[] = "/tmp/ostrel-pg-XXXXXX";
  if (!mkdtemp(tmpl)) return fail(Error::fromErrno(errno));
  std::string tmp = tmpl;
  auto url = run(strf("bash '%s' start '%s/pg'", OSTREL_PG_SERVER_SCRIPT, tmp.c_str()));
  if (!url) {
    // No TestPostgres exists yet, so its destructor cannot remove the folder.
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    return fail(wrapf(url.error(), "start PostgreSQL"));
  }
  return std::unique_ptr<TestPostgres>(new TestPostgres(tmp, *url));
}

TestPostgres::~TestPostgres() {
  (void)run(strf("bash '%s' stop '%s/pg'", OSTREL_PG_SERVER_SCRIPT, tmp_.c_str()));
  std::error_code ec;
  std::filesystem::remove_all(tmp_, ec);
}

Result<std::string> TestPostgres::freshDatabase() {
  // Incremented before use: the first name is "t1", and none repeats on this server.
  std::string name = strf("t%d", ++next_);
  PGconn* c = PQconnectdb(url_.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    Error e(strf("connect: %s", PQerrorMessage(c)));
    PQfinish(c);
    return fail(e);
  }
  // The name is made here, never from outside input.
  PGresult* r = PQexec(c, strf("CREATE DATABASE %s", name.c_str()).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied because PQclear frees the result's message.
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) return fail(strf("create database: %s", msg.c_str()));
  std::string url = url_;
  // The server URL must contain "/postgres?", 10 characters long: "/postgres?host=x" becomes
  // "/t1?host=x".
  auto q = url.find("/postgres?");
  url.replace(q, 10, "/" + name + "?");
  return url;
}

}  // namespace ostrel::testing
