// Internal: the store's logic over a Database, and the schema migrator the
// engines share.
#pragma once

#include <memory>
#include <vector>

#include "cloud/store/database.h"
#include "cloud/store/store.h"

namespace ostrel::cloud::store {

// One migration: the statements that take the schema one version up.
using Migration = std::vector<const char*>;

// Brings the schema to migrations.size() in one transaction. lockStatement,
// when given, runs first (PostgreSQL: an advisory lock, so that instances
// starting together migrate one after the other).
Result<> migrate(Database& db, const std::vector<Migration>& migrations, const char* lockStatement);

std::unique_ptr<Store> makeSqlStore(std::unique_ptr<Database> db);

// The schema version each engine migrates to.
int64_t sqliteSchemaVersion();
int64_t postgresSchemaVersion();
// The schema version of the PostgreSQL database at url (0 without a schema),
// read without changing anything.
Result<int64_t> postgresSchemaFound(const std::string& url);

}  // namespace ostrel::cloud::store
