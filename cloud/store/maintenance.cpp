#include "cloud/store/maintenance.h"

#include <sqlite3.h>

#include <memory>
#include <optional>

#include "cloud/store/sql_store.h"
#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/strings/strings.h"

namespace ostrel::cloud::store {
namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Result<Db> openFile(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return fail(strf("open %s: %s", path.c_str(), raw ? sqlite3_errmsg(raw) : "out of memory"));
  // The serving process may be committing: wait for its write lock rather
  // than fail.
  sqlite3_busy_timeout(raw, 10000);
  return db;
}

// The schema version of an open SQLite database: 0 without a schema_version
// table; an error when the file is not a SQLite database.
Result<int64_t> versionOf(sqlite3* db, const std::string& path) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
    return fail(strf("%s: %s", path.c_str(), sqlite3_errmsg(db)));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  if (sqlite3_step(stmt) != SQLITE_ROW) return fail(strf("%s: %s", path.c_str(), sqlite3_errmsg(db)));
  if (sqlite3_column_int64(stmt, 0) == 0) return int64_t{0};
  sqlite3_stmt* v = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &v, nullptr) != SQLITE_OK)
    return fail(strf("%s: %s", path.c_str(), sqlite3_errmsg(db)));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> vGuard(v, sqlite3_finalize);
  if (sqlite3_step(v) != SQLITE_ROW) return fail(strf("%s: schema_version has no row", path.c_str()));
  return static_cast<int64_t>(sqlite3_column_int64(v, 0));
}

// Copies the whole of from into to in one step: one read transaction on
// from, so the copy is of one moment.
Result<> copyDatabase(sqlite3* from, sqlite3* to, const std::string& what) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return fail(strf("%s: %s", what.c_str(), sqlite3_errmsg(to)));
  int rc;
  // Busy or locked: a writer holds the database for a moment; the busy
  // handler does not cover the backup's steps, so they are retried here.
  for (int tries = 0;; tries++) {
    rc = sqlite3_backup_step(b, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < 1000) {
      sqlite3_sleep(10);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(strf("%s: %s", what.c_str(), sqlite3_errstr(rc)));
  return {};
}

std::string sqlitePath(const std::string& url) { return url.starts_with("sqlite:") ? url.substr(7) : url; }

}  // namespace

bool isPostgresUrl(const std::string& url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

Result<> backupSqlite(const std::string& dbPath, const std::string& out) {
  OSTREL_ASSIGN_OR_RETURN(bool there, configfile::Exists(dbPath));
  if (!there) return fail(strf("no database at %s", dbPath.c_str()));
  // Read-write, though only read: a read-only connection to a database in
  // WAL mode leaves the -wal and -shm files it made (owned by whoever ran
  // the command, perhaps root, so that the service could no longer open
  // them); the last read-write connection removes them when it closes.
  // Never created: without SQLITE_OPEN_CREATE a missing file is an error.
  OSTREL_ASSIGN_OR_RETURN(auto source, openFile(dbPath, SQLITE_OPEN_READWRITE));
  OSTREL_TRY(versionOf(source.get(), dbPath));
  // Made here, 0600, before SQLite writes it: the copy holds the peers' keys
  // and the jobs' replies, as the database does.
  OSTREL_TRY(configfile::CreateNew(out, "", configfile::Access::OwnerOnly), "backup");
  auto copy = [&]() -> Result<> {
    OSTREL_ASSIGN_OR_RETURN(auto dest, openFile(out, SQLITE_OPEN_READWRITE));
    OSTREL_TRY(copyDatabase(source.get(), dest.get(), "backup " + out));
    // A copy that stands alone: no write-ahead log beside it.
    if (sqlite3_exec(dest.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(strf("backup %s: %s", out.c_str(), sqlite3_errmsg(dest.get())));
    return {};
  };
  if (auto r = copy(); !r) {
    (void)configfile::Remove(out);
    return r;
  }
  return {};
}

Result<> restoreSqlite(const std::string& backup, const std::string& dbPath) {
  OSTREL_ASSIGN_OR_RETURN(bool there, configfile::Exists(backup));
  if (!there) return fail(strf("no backup at %s", backup.c_str()));
  OSTREL_ASSIGN_OR_RETURN(auto source, openFile(backup, SQLITE_OPEN_READONLY));
  auto version = versionOf(source.get(), backup);
  if (!version)
    return fail(
        strf("%s is not a backup of an ostrel-cloud database: %s", backup.c_str(), version.error().text().c_str()));
  if (*version == 0) return fail(strf("%s is not a backup of an ostrel-cloud database", backup.c_str()));
  if (*version > sqliteSchemaVersion())
    return fail(strf("%s has schema version %lld, newer than this program's %lld", backup.c_str(),
                     static_cast<long long>(*version), static_cast<long long>(sqliteSchemaVersion())));
  // The serving process holds this lock for its life.
  auto lock = configfile::FileLock::TryLock(dbPath + ".lock", configfile::Access::OwnerOnly);
  if (!lock && lock.error().is(std::errc::operation_would_block))
    return fail(strf("database %s is in use by a running ostrel-cloud; stop it before a restore", dbPath.c_str()));
  if (!lock) return fail(lock.error());
  OSTREL_TRY(configfile::CreateIfMissing(dbPath, configfile::Access::OwnerOnly));
  OSTREL_ASSIGN_OR_RETURN(auto dest, openFile(dbPath, SQLITE_OPEN_READWRITE));
  return copyDatabase(source.get(), dest.get(), "restore into " + dbPath);
}

Result<SchemaState> schemaState(const std::string& url) {
  if (isPostgresUrl(url)) {
    OSTREL_ASSIGN_OR_RETURN(auto found, postgresSchemaFound(url));
    return SchemaState{found, postgresSchemaVersion()};
  }
  std::string path = sqlitePath(url);
  OSTREL_ASSIGN_OR_RETURN(bool there, configfile::Exists(path));
  if (!there) return fail(strf("no database at %s", path.c_str()));
  // Read-write for the reason backupSqlite gives.
  OSTREL_ASSIGN_OR_RETURN(auto db, openFile(path, SQLITE_OPEN_READWRITE));
  OSTREL_ASSIGN_OR_RETURN(auto found, versionOf(db.get(), path));
  return SchemaState{found, sqliteSchemaVersion()};
}

}  // namespace ostrel::cloud::store
