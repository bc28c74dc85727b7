// The PostgreSQL engine: a small pool of libpq connections, READ COMMITTED
// transactions with row locks where a transaction reads and then changes a
// row, and LISTEN/NOTIFY to announce queued and ended jobs to every instance.
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cloud/store/sql_store.h"
#include "core/errors/macros.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::store {
namespace {

constexpr size_t kPoolSize = 8;
constexpr unsigned kByteaOid = 17;
constexpr const char* kQueuedChannel = "ostrel_job_queued";
constexpr const char* kEndedChannel = "ostrel_job_ended";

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
        " consented BIGINT NOT NULL,"
        " session_state TEXT NOT NULL,"
        " first_seen BIGINT NOT NULL,"
        " seen BIGINT NOT NULL)",
        "CREATE TABLE jobs ("
        " seq BIGSERIAL PRIMARY KEY,"
        " id TEXT NOT NULL UNIQUE,"
        " peer TEXT NOT NULL REFERENCES peers (id),"
        " session TEXT NOT NULL,"
        " actor TEXT NOT NULL,"
        " command BYTEA NOT NULL,"
        " status TEXT NOT NULL,"
        " created BIGINT NOT NULL,"
        " expires BIGINT NOT NULL,"
        " reply BYTEA,"
        " frame_mime TEXT,"
        " frame_image BYTEA,"
        " finished BIGINT)",
        "CREATE INDEX jobs_queue ON jobs (peer, session, status, seq)",
        "CREATE TABLE nonces ("
        " peer TEXT NOT NULL,"
        " nonce TEXT NOT NULL,"
        " at BIGINT NOT NULL,"
        " PRIMARY KEY (peer, nonce))",
        "CREATE INDEX nonces_age ON nonces (peer, at)",
    },
    {
        "CREATE TABLE operators (email TEXT PRIMARY KEY, added BIGINT NOT NULL)",
        "CREATE TABLE login_codes ("
        " email TEXT PRIMARY KEY,"
        " code_hash TEXT NOT NULL,"
        " expires BIGINT NOT NULL,"
        " tries BIGINT NOT NULL)",
        "CREATE TABLE login_requests ("
        " seq BIGSERIAL PRIMARY KEY,"
        " email TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " issued BIGINT NOT NULL,"
        " at BIGINT NOT NULL)",
        "CREATE INDEX login_requests_email ON login_requests (email, at)",
        "CREATE INDEX login_requests_address ON login_requests (address, at)",
        "CREATE TABLE portal_sessions ("
        " token_hash TEXT PRIMARY KEY,"
        " email TEXT NOT NULL,"
        " created BIGINT NOT NULL,"
        " expires BIGINT NOT NULL)",
        "CREATE TABLE audit ("
        " seq BIGSERIAL PRIMARY KEY,"
        " at BIGINT NOT NULL,"
        " actor TEXT NOT NULL,"
        " action TEXT NOT NULL,"
        " peer TEXT NOT NULL,"
        " op TEXT NOT NULL,"
        " job TEXT NOT NULL)",
    },
    {
        "CREATE TABLE test_runs ("
        " seq BIGSERIAL PRIMARY KEY,"
        " id TEXT NOT NULL UNIQUE,"
        " actor TEXT NOT NULL,"
        " plan TEXT NOT NULL,"
        " peers TEXT NOT NULL,"
        " status TEXT NOT NULL,"
        " reason TEXT NOT NULL,"
        " steps BYTEA NOT NULL,"
        " created BIGINT NOT NULL,"
        " finished BIGINT NOT NULL,"
        " lease BIGINT NOT NULL)",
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
        " seq BIGSERIAL PRIMARY KEY,"
        " email TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " code_hash TEXT NOT NULL,"
        " created BIGINT NOT NULL,"
        " expires BIGINT NOT NULL,"
        " tries BIGINT NOT NULL)",
        "CREATE INDEX login_codes_email ON login_codes (email, address)",
        "CREATE INDEX login_codes_expires ON login_codes (expires)",
        "CREATE INDEX login_requests_pair ON login_requests (email, address, at)",
        "CREATE TABLE login_failures ("
        " seq BIGSERIAL PRIMARY KEY,"
        " email TEXT NOT NULL,"
        " address TEXT NOT NULL,"
        " at BIGINT NOT NULL)",
        "CREATE INDEX login_failures_email ON login_failures (email, at)",
        "CREATE INDEX login_failures_age ON login_failures (at)",
        "CREATE TABLE mail_outbox ("
        " seq BIGSERIAL PRIMARY KEY,"
        " recipient TEXT NOT NULL,"
        " subject TEXT NOT NULL,"
        " body BYTEA NOT NULL,"
        " created BIGINT NOT NULL,"
        " expires BIGINT NOT NULL,"
        " attempts BIGINT NOT NULL,"
        " next_try BIGINT NOT NULL)",
        "CREATE INDEX mail_outbox_due ON mail_outbox (next_try)",
        // Audit: what an action was about besides a peer or a job.
        "ALTER TABLE audit ADD COLUMN subject TEXT NOT NULL DEFAULT ''",
    },
    {
        // Fewer index writes per agent request: the per-peer nonce age index
        // only served the removed per-request prune; pending peers by a
        // partial index that admitted peers' updates of seen leave alone.
        "DROP INDEX nonces_age",
        "DROP INDEX peers_pending",
        "CREATE INDEX peers_pending ON peers (seen) WHERE enrolment = 'pending'",
    },
};

std::string pgMessage(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

Result<PGconn*> connect(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  if (!c || PQstatus(c) != CONNECTION_OK) {
    // The message names host and user, never the password.
    Error e(strf("postgres connect: %s", pgMessage(c).c_str()));
    PQfinish(c);
    return fail(e);
  }
  // Server notices ("relation already exists, skipping") are not errors and
  // must not reach the service's standard error unformatted.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

class PgTx final : public Tx {
 public:
  explicit PgTx(PGconn* c) : c_(c) {}

  Result<Rows> exec(const char* sql, const std::vector<Param>& params) override {
    OSTREL_ASSIGN_OR_RETURN(PGresult * res, run(sql, params));
    Rows rows;
    int n = PQntuples(res), cols = PQnfields(res);
    rows.reserve(n);
    for (int r = 0; r < n; r++) {
      Row row;
      row.cells.reserve(cols);
      for (int c = 0; c < cols; c++) {
        if (PQgetisnull(res, r, c)) {
          row.cells.emplace_back();
        } else if (PQftype(res, c) == kByteaOid) {
          size_t len = 0;
          unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res, r, c)), &len);
          if (!raw) {
            PQclear(res);
            return fail("postgres: out of memory");
          }
          row.cells.emplace_back(std::string(reinterpret_cast<const char*>(raw), len));
          PQfreemem(raw);
        } else {
          row.cells.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
  }

  Result<int64_t> change(const char* sql, const std::vector<Param>& params) override {
    OSTREL_ASSIGN_OR_RETURN(PGresult * res, run(sql, params));
    int64_t n = std::strtoll(PQcmdTuples(res), nullptr, 10);
    PQclear(res);
    return n;
  }

 private:
  // The statement's result, to be cleared by the caller; an error clears it.
  Result<PGresult*> run(const char* sql, const std::vector<Param>& params) {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
    for (size_t i = 0; i < params.size(); i++) {
      const Param& p = params[i];
      if (std::holds_alternative<std::nullptr_t>(p)) continue;
      if (auto* s = std::get_if<std::string>(&p)) {
        texts[i] = *s;
      } else if (auto* n = std::get_if<int64_t>(&p)) {
        texts[i] = std::to_string(*n);
      } else {
        texts[i] = std::get<Blob>(p).bytes;
        formats[i] = 1;
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    PGresult* res = PQexecParams(c_, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                                 formats.data(), 0);
    auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string m = res ? PQresultErrorMessage(res) : pgMessage(c_);
      while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
      PQclear(res);
      return fail(strf("postgres: %s", m.c_str()));
    }
    return res;
  }

  PGconn* c_;
};

class PostgresDatabase final : public Database {
 public:
  ~PostgresDatabase() override {
    if (watcher_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
      watcher_.join();
    }
    if (stopFd_ >= 0) ::close(stopFd_);
    for (PGconn* c : idle_) PQfinish(c);
  }

  // Runs before the database is shared with any thread.
  static Result<std::unique_ptr<PostgresDatabase>> open(const std::string& url) NO_THREAD_SAFETY_ANALYSIS {
    auto d = std::unique_ptr<PostgresDatabase>(new PostgresDatabase(url));
    // One connection up front, so that a wrong URL fails at start.
    OSTREL_ASSIGN_OR_RETURN(auto c, connect(url));
    d->idle_.push_back(c);
    d->opened_ = 1;
    d->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->stopFd_ < 0) return fail(Error::system("eventfd", {errno, std::generic_category()}));
    return d;
  }

  const Dialect& dialect() const override { return dialect_; }

  Result<> transact(const std::function<Result<bool>(Tx&)>& fn) override {
    OSTREL_ASSIGN_OR_RETURN(auto c, borrow());
    PGconn* conn = c;
    auto r = run(conn, fn);
    giveBack(conn);
    return r;
  }

  Result<> watch(std::function<void(JobEvent, const std::string&)> onEvent) override {
    OSTREL_ASSIGN_OR_RETURN(auto c, connect(url_));
    if (auto l = listenOn(c); !l) {
      PQfinish(c);
      return fail(l.error());
    }
    watcher_ = std::thread([this, conn = c, onEvent = std::move(onEvent)] { listen(conn, onEvent); });
    return {};
  }

 private:
  explicit PostgresDatabase(std::string url) : url_(std::move(url)) {
    dialect_.lockRow = " FOR UPDATE";
    dialect_.skipLocked = " FOR UPDATE SKIP LOCKED";
    dialect_.notifyInTransaction = true;
  }

  static Result<> run(PGconn* conn, const std::function<Result<bool>(Tx&)>& fn) {
    PgTx tx(conn);
    auto b = tx.exec("BEGIN", {});
    if (!b) return fail(b.error());
    auto r = fn(tx);
    if (!r || !*r) {
      (void)tx.exec("ROLLBACK", {});
      if (!r) return fail(r.error());
      return {};
    }
    auto c = tx.exec("COMMIT", {});
    if (!c) return fail(c.error());
    return {};
  }

  Result<PGconn*> borrow() {
    sync::UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !idle_.empty() || opened_ < kPoolSize; });
    if (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      if (PQstatus(c) != CONNECTION_OK) {
        // A server restart or a dropped connection: reconnect once.
        lock.unlock();
        PQreset(c);
        if (PQstatus(c) != CONNECTION_OK) {
          Error e(strf("postgres reconnect: %s", pgMessage(c).c_str()));
          PQfinish(c);
          sync::Lock again(mu_);
          opened_--;
          cv_.notify_one();
          return fail(e);
        }
      }
      return c;
    }
    opened_++;
    lock.unlock();
    auto c = connect(url_);
    if (!c) {
      sync::Lock again(mu_);
      opened_--;
      cv_.notify_one();
      return fail(c.error());
    }
    return *c;
  }

  void giveBack(PGconn* c) {
    {
      sync::Lock lock(mu_);
      idle_.push_back(c);
    }
    cv_.notify_one();
  }

  static Result<> listenOn(PGconn* c) {
    for (const char* channel : {kQueuedChannel, kEndedChannel}) {
      PGresult* res = PQexec(c, strf("LISTEN %s", channel).c_str());
      bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (!ok) return fail(strf("postgres listen: %s", pgMessage(c).c_str()));
    }
    return {};
  }

  void listen(PGconn* conn, const std::function<void(JobEvent, const std::string&)>& onEvent) {
    for (;;) {
      pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, conn && PQstatus(conn) == CONNECTION_OK ? -1 : 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      if (PQstatus(conn) != CONNECTION_OK) {
        // Lost the listening connection: reconnect and listen again. Polls
        // held meanwhile end at their time limit and the agents ask again.
        PQreset(conn);
        if (PQstatus(conn) == CONNECTION_OK) (void)listenOn(conn);
        continue;
      }
      if (!PQconsumeInput(conn)) continue;
      while (PGnotify* note = PQnotifies(conn)) {
        std::string peer = note->extra ? note->extra : "";
        JobEvent event = std::string_view(note->relname) == kEndedChannel ? JobEvent::ended : JobEvent::queued;
        PQfreemem(note);
        if (!peer.empty()) onEvent(event, peer);
      }
    }
    PQfinish(conn);
  }

  std::string url_;
  Dialect dialect_;
  // mu_ guards idle_ and opened_ (connections open, idle or lent out).
  sync::Mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_ GUARDED_BY(mu_);
  size_t opened_ GUARDED_BY(mu_) = 0;
  int stopFd_ = -1;
  std::thread watcher_;
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgres(const std::string& url) {
  OSTREL_ASSIGN_OR_RETURN(auto db, PostgresDatabase::open(url));
  OSTREL_TRY(migrate(*db, kMigrations, "SELECT pg_advisory_xact_lock(7301012)"), "open postgres database");
  return makeSqlStore(std::move(db));
}

int64_t postgresSchemaVersion() { return static_cast<int64_t>(kMigrations.size()); }

Result<int64_t> postgresSchemaFound(const std::string& url) {
  OSTREL_ASSIGN_OR_RETURN(PGconn * c, connect(url));
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(c, PQfinish);
  PGresult* r = PQexec(c, "SELECT to_regclass('schema_version') IS NOT NULL");
  std::unique_ptr<PGresult, void (*)(PGresult*)> has(r, PQclear);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) return fail(strf("postgres: %s", pgMessage(c).c_str()));
  if (std::string(PQgetvalue(r, 0, 0)) != "t") return int64_t{0};
  PGresult* v = PQexec(c, "SELECT version FROM schema_version");
  std::unique_ptr<PGresult, void (*)(PGresult*)> version(v, PQclear);
  if (PQresultStatus(v) != PGRES_TUPLES_OK) return fail(strf("postgres: %s", pgMessage(c).c_str()));
  if (PQntuples(v) != 1) return fail("postgres: schema_version has no single row");
  return static_cast<int64_t>(std::strtoll(PQgetvalue(v, 0, 0), nullptr, 10));
}

}  // namespace ostrel::cloud::store
