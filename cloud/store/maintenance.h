// Operating a store outside the serving process: a consistent copy of a
// SQLite store while it serves, putting such a copy back, and the state of a
// store's schema.
//
// A backup is taken with SQLite's online backup API in one read transaction,
// so it is a snapshot of one moment even while the service writes (WAL mode
// lets both go on). A restore takes the database's owner lock, the one the
// serving process holds for its life, so it refuses while a server runs on
// that database, and the serving process cannot start while a restore runs.
// PostgreSQL has its own tools (pg_dump, pg_restore): both calls refuse a
// postgres:// URL.
//
// Thread safety: every call stands alone.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace ostrel::cloud::store {

// Whether url names a PostgreSQL database (else a SQLite file).
bool isPostgresUrl(const std::string& url);

// Copies the SQLite database at dbPath to out (a new file, 0600; an existing
// one is refused). A partial copy is removed on failure.
Result<> backupSqlite(const std::string& dbPath, const std::string& out);

// Replaces the SQLite database at dbPath (made when missing) by the copy at
// backup, which must be a SQLite database of this program's stores (one
// with a schema version no newer than this program's). Refused while a
// server owns dbPath.
Result<> restoreSqlite(const std::string& backup, const std::string& dbPath);

struct SchemaState {
  int64_t found = 0;     // the version in the database (0: no schema yet)
  int64_t expected = 0;  // the version this program migrates to
};
// Connects to the store named by url without changing it (no file is
// created, no migration runs) and reads its schema version.
Result<SchemaState> schemaState(const std::string& url);

}  // namespace ostrel::cloud::store
