// The small SQL layer under the store: one transaction at a time with bound
// parameters, over SQLite or PostgreSQL. The store's logic is written once on
// top of it; the two engines differ only in their DDL, a row-lock suffix and
// how a new or ended job is announced to other instances.
//
// Parameters are named $1, $2, … in the SQL text for both engines (SQLite
// binds them by name), and every value is bound, never spliced into the text.
//
// Thread safety: transact() may be called from any thread; each call runs on
// one connection that no other call uses meanwhile. A Tx is used only inside
// its transact() call, by that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::cloud::store {

struct Blob {
  std::string bytes;
};
using Param = std::variant<std::nullptr_t, std::string, int64_t, Blob>;

// One result row: each cell's bytes (integers in decimal), nullopt for NULL.
struct Row {
  std::vector<std::optional<std::string>> cells;
  const std::string& text(size_t i) const;  // "" for NULL
  int64_t integer(size_t i) const;          // 0 for NULL
  bool isNull(size_t i) const { return !cells.at(i).has_value(); }
};
using Rows = std::vector<Row>;

class Tx {
 public:
  virtual ~Tx() = default;
  virtual Result<Rows> exec(const char* sql, const std::vector<Param>& params = {}) = 0;
  // Runs a statement that returns no rows: how many rows it inserted,
  // updated or deleted. Cheaper than RETURNING where only the count
  // matters (SQLite gathers RETURNING rows in a temporary table).
  virtual Result<int64_t> change(const char* sql, const std::vector<Param>& params = {}) = 0;
};

struct Dialect {
  // Appended to a SELECT of the peer row that the transaction then changes
  // (PostgreSQL: " FOR UPDATE"; SQLite's write transactions already
  // serialise).
  const char* lockRow = "";
  // Appended to the subquery that picks a job to hand out (PostgreSQL:
  // " FOR UPDATE SKIP LOCKED", so concurrent claimers take different jobs).
  const char* skipLocked = "";
  // True when the store announces queued and ended jobs inside their
  // transaction (NOTIFY) and the announcement reaches this instance's hooks
  // too.
  bool notifyInTransaction = false;
};

// What a watch reports about a peer's jobs.
enum class JobEvent {
  queued,  // a job was queued for the peer
  ended,   // jobs of the peer reached a final status
};

class Database {
 public:
  virtual ~Database() = default;
  virtual const Dialect& dialect() const = 0;
  // Runs fn in one transaction: commit when it returns true, roll back when
  // it returns false (a refusal) or an error, or when the commit fails.
  virtual Result<> transact(const std::function<Result<bool>(Tx&)>& fn) = 0;
  // Starts calling onEvent for jobs queued by other writers of the database
  // (and, with notifyInTransaction, by this one), and, with
  // notifyInTransaction, for jobs that ended. Called once.
  virtual Result<> watch(std::function<void(JobEvent, const std::string& peer)> onEvent) = 0;
};

}  // namespace ostrel::cloud::store
