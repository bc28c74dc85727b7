// The SQLite engine: one connection per store, WAL, foreign keys on, write
// transactions taken up front (BEGIN IMMEDIATE) so that writers in other
// processes wait instead of failing half-way.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/store/sql_store.h"
#include "core/errors/macros.h"
#include "core/modules/configfile/configfile.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::store {
namespace {

const std::vector<Migration> kMigrations = {
    {
        "CREATE TABLE peers ("
        " id TEXT PRIMARY KEY,"
        " public_key TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " os TEXT NOT NULL,"
        " version TEXT NOT NULL,"
        " computer_control INTEGER NOT NULL,"
        " session TEXT NOT NULL,"
        " consented INTEGER NOT NULL,"
        " session_state TEXT NOT NULL,"
        " first_seen INTEGER NOT NULL,"
        " seen INTEGER NOT NULL)",
        "CREATE TABLE jobs ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " id TEXT NOT NULL UNIQUE,"
        " peer TEXT NOT NULL REFERENCES peers (id),"
        " session TEXT NOT NULL,"
        " actor TEXT NOT NULL,"
        " command BLOB NOT NULL,"
        " status TEXT NOT NULL,"
        " created INTEGER NOT NULL,"
        " expires INTEGER NOT NULL,"
        " reply BLOB,"
        " frame_mime TEXT,"
        " frame_image BLOB,"
        " finished INTEGER)",
        "CREATE INDEX jobs_queue ON jobs (peer, session, status, seq)",
        "CREATE TABLE nonces ("
        " peer TEXT NOT NULL,"
        " nonce TEXT NOT NULL,"
        " at INTEGER NOT NULL,"
        " PRIMARY KEY (peer, nonce))",
        "CREATE INDEX nonces_age ON nonces (peer, at)",
    },
    {
        "CREATE TABLE operators (email TEXT PRIMARY KEY, added INTEGER NOT NULL)",
        "CREATE TABLE login_codes ("
        " email TEXT PRIMARY KEY,"
        " code_hash TEXT NOT NULL,"
        " expires INTEGER NOT NULL,"
        " tries INTEGER NOT NULL)",
        "CREATE TABLE login_requests ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " email TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " issued INTEGER NOT NULL,"
        " at INTEGER NOT NULL)",
        "CREATE INDEX login_requests_email ON login_requests (email, at)",
        "CREATE INDEX login_requests_address ON login_requests (address, at)",
        "CREATE TABLE portal_sessions ("
        " token_hash TEXT PRIMARY KEY,"
        " email TEXT NOT NULL,"
        " created INTEGER NOT NULL,"
        " expires INTEGER NOT NULL)",
        "CREATE TABLE audit ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " at INTEGER NOT NULL,"
        " actor TEXT NOT NULL,"
        " action TEXT NOT NULL,"
        " peer TEXT NOT NULL,"
        " op TEXT NOT NULL,"
        " job TEXT NOT NULL)",
    },
    {
        "CREATE TABLE test_runs ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " id TEXT NOT NULL UNIQUE,"
        " actor TEXT NOT NULL,"
        " plan TEXT NOT NULL,"
        " peers TEXT NOT NULL,"
        " status TEXT NOT NULL,"
        " reason TEXT NOT NULL,"
        " steps BLOB NOT NULL,"
        " created INTEGER NOT NULL,"
        " finished INTEGER NOT NULL,"
        " lease INTEGER NOT NULL)",
        "CREATE INDEX test_runs_running ON test_runs (status, lease)",
    },
    {
        // Enrolment: peers known before it are admitted, except those whose
        // session an operator revoked.
        "ALTER TABLE peers ADD COLUMN enrolment TEXT NOT NULL DEFAULT 'admitted'",
        "UPDATE peers SET enrolment = 'revoked' WHERE session_state = 'revoked'",
        "CREATE INDEX peers_pending ON peers (enrolment, seen)",
        // The sweep: jobs by status and expiry, nonces by age across peers.
        "CREATE INDEX jobs_open ON jobs (status, expires)",
        "CREATE INDEX nonces_at ON nonces (at)",
        // Sign-in: a row per code (every code stays open for its lifetime),
        // wrong codes per email, and the mail queue that sends the codes.
        "DROP TABLE login_codes",
        "CREATE TABLE login_codes ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " email TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " code_hash TEXT NOT NULL,"
        " created INTEGER NOT NULL,"
        " expires INTEGER NOT NULL,"
        " tries INTEGER NOT NULL)",
        "CREATE INDEX login_codes_email ON login_codes (email, address)",
        "CREATE INDEX login_codes_expires ON login_codes (expires)",
        "CREATE INDEX login_requests_pair ON login_requests (email, address, at)",
        "CREATE TABLE login_failures ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " email TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " at INTEGER NOT NULL)",
        "CREATE INDEX login_failures_email ON login_failures (email, at)",
        "CREATE INDEX login_failures_age ON login_failures (at)",
        "CREATE TABLE mail_outbox ("
        " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
        " recipient TEXT NOT NULL,"
        " subject TEXT NOT NULL,"
        " body BLOB NOT NULL,"
        " created INTEGER NOT NULL,"
        " expires INTEGER NOT NULL,"
        " attempts INTEGER NOT NULL,"
        " next_try INTEGER NOT NULL)",
        "CREATE INDEX mail_outbox_due ON mail_outbox (next_try)",
        // Audit: what an action was about besides a peer or a job.
        "ALTER TABLE audit ADD COLUMN subject TEXT NOT NULL DEFAULT ''",
    },
    {
        // Fewer pages written per agent request: nonces keyed by their
        // primary key alone (no rowid table beside it) and without the
        // per-peer age index, which only the removed per-request prune read;
        // pending peers by a partial index that admitted peers' updates of
        // seen leave alone.
        "CREATE TABLE nonces_keyed ("
        " peer TEXT NOT NULL,"
        " nonce TEXT NOT NULL,"
        " at INTEGER NOT NULL,"
        " PRIMARY KEY (peer, nonce)) WITHOUT ROWID",
        "INSERT INTO nonces_keyed (peer, nonce, at) SELECT peer, nonce, at FROM nonces",
        "DROP TABLE nonces",
        "ALTER TABLE nonces_keyed RENAME TO nonces",
        "CREATE INDEX nonces_at ON nonces (at)",
        "DROP INDEX peers_pending",
        "CREATE INDEX peers_pending ON peers (seen) WHERE enrolment = 'pending'",
    },
};

Error sqliteError(sqlite3* db, const char* step) { return Error(strf("sqlite %s: %s", step, sqlite3_errmsg(db))); }

class SqliteDatabase;

class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(SqliteDatabase& db) : db_(db) {}
  Result<Rows> exec(const char* sql, const std::vector<Param>& params) override;
  Result<int64_t> change(const char* sql, const std::vector<Param>& params) override;

 private:
  SqliteDatabase& db_;
};

// How often the serving process looks for jobs that another connection (an
// admin command) queued: the wait such a job adds before a held poll takes
// it. One look is a read of data_version, a few microseconds.
constexpr std::chrono::milliseconds kWatchInterval{10};

class SqliteDatabase final : public Database {
 public:
  ~SqliteDatabase() override {
    {
      sync::Lock lock(watchMu_);
      stopping_ = true;
    }
    watchCv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    for (auto& [_, st] : statements_) sqlite3_finalize(st.stmt);
    if (db_) sqlite3_close(db_);
  }

  // Runs before the database is shared with any thread.
  static Result<std::unique_ptr<SqliteDatabase>> open(const std::string& path, bool exclusive)
      NO_THREAD_SAFETY_ANALYSIS {
    auto d = std::unique_ptr<SqliteDatabase>(new SqliteDatabase());
    if (exclusive) {
      std::string lockPath = path + ".lock";
      auto lock = configfile::FileLock::TryLock(lockPath, configfile::Access::OwnerOnly);
      if (!lock && lock.error().is(std::errc::operation_would_block))
        return fail(strf("database %s is in use by another ostrel-cloud process; with SQLite one process owns the "
                         "database (use PostgreSQL to run several instances)",
                         path.c_str()));
      if (!lock) return fail(lock.error());
      d->lock_.emplace(std::move(*lock));
    }
    // Created 0600 before SQLite opens it: the file holds the peers' keys and
    // the jobs' replies.
    OSTREL_TRY(configfile::CreateIfMissing(path, configfile::Access::OwnerOnly));
    if (sqlite3_open_v2(path.c_str(), &d->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      Error e = d->db_ ? sqliteError(d->db_, "open") : Error("sqlite open: out of memory");
      return fail(wrapf(e, "open %s", path.c_str()));
    }
    sqlite3_busy_timeout(d->db_, 10000);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
      char* msg = nullptr;
      if (sqlite3_exec(d->db_, pragma, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : "unknown error";
        sqlite3_free(msg);
        return fail(strf("%s: %s", pragma, text.c_str()));
      }
    }
    return d;
  }

  const Dialect& dialect() const override { return dialect_; }

  Result<> transact(const std::function<Result<bool>(Tx&)>& fn) override {
    sync::Lock lock(mu_);
    return transactLocked(fn);
  }

  Result<> watch(std::function<void(JobEvent, const std::string&)> onEvent) override {
    // Another process (an admin command) writing the same file: SQLite
    // cannot notify, so the connection's data_version is watched; it moves
    // only on other connections' commits. Only queued jobs are looked for:
    // jobs end in the serving process, which announces them itself.
    int64_t last = 0;
    {
      sync::Lock lock(mu_);
      OSTREL_ASSIGN_OR_RETURN(auto v, dataVersion());
      lastVersion_ = v;
      auto r = transactLocked([&](Tx& tx) -> Result<bool> {
        OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec("SELECT COALESCE(MAX(seq), 0) FROM jobs"));
        last = rows.front().integer(0);
        return true;
      });
      if (!r) return fail(r.error());
    }
    watcher_ = std::thread([this, last, onEvent = std::move(onEvent)]() mutable { watchOthers(last, onEvent); });
    return {};
  }

  Result<Rows> exec(const char* sql, const std::vector<Param>& params) REQUIRES(mu_) {
    Rows rows;
    OSTREL_TRY(run(sql, params, &rows));
    return rows;
  }

  Result<int64_t> change(const char* sql, const std::vector<Param>& params) REQUIRES(mu_) {
    OSTREL_TRY(run(sql, params, nullptr));
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

 private:
  SqliteDatabase() = default;

  // A prepared statement, kept for the connection's life, with the index
  // of each parameter $1, $2, … as SQLite numbered them.
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    std::vector<int> indexes;
    int index(size_t i) {
      while (indexes.size() <= i) {
        char name[24];
        std::snprintf(name, sizeof name, "$%zu", indexes.size() + 1);
        indexes.push_back(sqlite3_bind_parameter_index(stmt, name));
      }
      return indexes[i];
    }
  };

  Result<Statement*> statement(const char* sql) REQUIRES(mu_) {
    auto it = statements_.find(std::string_view(sql));
    if (it != statements_.end()) return &it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(sqliteError(db_, "prepare"));
    return &statements_.emplace(sql, Statement{stmt, {}}).first->second;
  }

  // Binds params and steps sql to its end, its rows into rows when given.
  // The values are bound without a copy: they outlive the steps, and the
  // bindings are cleared before run returns.
  Result<> run(const char* sql, const std::vector<Param>& params, Rows* rows) REQUIRES(mu_) {
    OSTREL_ASSIGN_OR_RETURN(Statement * st, statement(sql));
    sqlite3_stmt* stmt = st->stmt;
    struct Done {
      sqlite3_stmt* stmt;
      ~Done() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } done{stmt};
    for (size_t i = 0; i < params.size(); i++) {
      int idx = st->index(i);
      if (idx == 0) continue;
      int rc = SQLITE_OK;
      const Param& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p)) {
        rc = sqlite3_bind_null(stmt, idx);
      } else if (auto* s = std::get_if<std::string>(&p)) {
        rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (auto* n = std::get_if<int64_t>(&p)) {
        rc = sqlite3_bind_int64(stmt, idx, *n);
      } else {
        const std::string& b = std::get<Blob>(p).bytes;
        rc = sqlite3_bind_blob64(stmt, idx, b.data(), b.size(), SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) return fail(sqliteError(db_, "bind"));
    }
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return fail(sqliteError(db_, "step"));
      if (!rows) continue;
      Row row;
      int n = sqlite3_column_count(stmt);
      row.cells.reserve(n);
      for (int c = 0; c < n; c++) {
        int type = sqlite3_column_type(stmt, c);
        if (type == SQLITE_NULL) {
          row.cells.emplace_back();
        } else if (type == SQLITE_BLOB) {
          const void* data = sqlite3_column_blob(stmt, c);
          row.cells.emplace_back(std::string(static_cast<const char*>(data), sqlite3_column_bytes(stmt, c)));
        } else {
          const unsigned char* text = sqlite3_column_text(stmt, c);
          row.cells.emplace_back(std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c)));
        }
      }
      rows->push_back(std::move(row));
    }
  }

  // Runs one of the transaction's own statements (BEGIN, COMMIT, ROLLBACK),
  // prepared once like the rest.
  Result<> control(const char* sql, const char* step) REQUIRES(mu_) {
    OSTREL_ASSIGN_OR_RETURN(Statement * st, statement(sql));
    int rc = sqlite3_step(st->stmt);
    Result<> out;
    if (rc != SQLITE_DONE) out = fail(sqliteError(db_, step));
    sqlite3_reset(st->stmt);
    return out;
  }

  Result<> transactLocked(const std::function<Result<bool>(Tx&)>& fn) REQUIRES(mu_) {
    OSTREL_TRY(control("BEGIN IMMEDIATE", "begin"));
    SqliteTx tx(*this);
    auto r = fn(tx);
    if (!r || !*r) {
      (void)control("ROLLBACK", "rollback");
      if (!r) return fail(r.error());
      return {};
    }
    if (auto c = control("COMMIT", "commit"); !c) {
      (void)control("ROLLBACK", "rollback");
      return fail(c.error());
    }
    return {};
  }

  Result<int64_t> dataVersion() REQUIRES(mu_) {
    OSTREL_ASSIGN_OR_RETURN(auto rows, exec("PRAGMA data_version", {}));
    return rows.front().integer(0);
  }

  void watchOthers(int64_t last, const std::function<void(JobEvent, const std::string&)>& onEvent) {
    for (;;) {
      {
        sync::UniqueLock lock(watchMu_);
        if (watchCv_.wait_for(lock.native(), kWatchInterval, [&]() REQUIRES(watchMu_) { return stopping_; })) return;
      }
      std::vector<std::string> peers;
      {
        sync::Lock lock(mu_);
        auto v = dataVersion();
        if (!v || *v == lastVersion_) continue;
        lastVersion_ = *v;
        auto r = transactLocked([&](Tx& tx) -> Result<bool> {
          OSTREL_ASSIGN_OR_RETURN(
              auto rows,
              tx.exec("SELECT seq, peer FROM jobs WHERE seq > $1 AND status = 'queued' ORDER BY seq", {last}));
          for (const Row& row : rows) {
            last = row.integer(0);
            peers.push_back(row.text(1));
          }
          return true;
        });
        if (!r) continue;
      }
      for (const std::string& p : peers) onEvent(JobEvent::queued, p);
    }
  }

  Dialect dialect_{};
  // mu_ guards db_, statements_ and lastVersion_: one transaction at a time
  // on the one connection. Taken before watchMu_ is never needed; the two
  // are never held together.
  sync::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  // By SQL text; looked up without copying it.
  std::map<std::string, Statement, std::less<>> statements_ GUARDED_BY(mu_);
  int64_t lastVersion_ GUARDED_BY(mu_) = 0;
  std::optional<configfile::FileLock> lock_;  // held for the connection's life when exclusive
  // watchMu_ guards stopping_.
  sync::Mutex watchMu_;
  std::condition_variable watchCv_;
  bool stopping_ GUARDED_BY(watchMu_) = false;
  std::thread watcher_;
};

// A transaction exists only inside transactLocked, which holds the lock.
Result<Rows> SqliteTx::exec(const char* sql, const std::vector<Param>& params) NO_THREAD_SAFETY_ANALYSIS {
  return db_.exec(sql, params);
}
Result<int64_t> SqliteTx::change(const char* sql, const std::vector<Param>& params) NO_THREAD_SAFETY_ANALYSIS {
  return db_.change(sql, params);
}

}  // namespace

Result<std::unique_ptr<Store>> openSqlite(const std::string& path, OpenOptions options) {
  OSTREL_ASSIGN_OR_RETURN(auto db, SqliteDatabase::open(path, options.exclusive));
  OSTREL_TRY(migrate(*db, kMigrations, nullptr), "open %s", path.c_str());
  return makeSqlStore(std::move(db));
}

int64_t sqliteSchemaVersion() { return static_cast<int64_t>(kMigrations.size()); }

}  // namespace ostrel::cloud::store
