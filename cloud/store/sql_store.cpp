// The store's logic, written once over the SQL layer (database.h).
#include "cloud/store/sql_store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/crypto/crypto.h"
#include "core/errors/macros.h"
#include "core/strings/strings.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::store {

const std::string& Row::text(size_t i) const {
  static const std::string empty;
  const auto& c = cells.at(i);
  return c ? *c : empty;
}

int64_t Row::integer(size_t i) const {
  const auto& c = cells.at(i);
  return c ? std::strtoll(c->c_str(), nullptr, 10) : 0;
}

std::string canonicalId(std::string_view id) {
  return strings::LowerAscii(id);
}

const char* admissionText(Admission a) {
  switch (a) {
    case Admission::admitted: return "admitted";
    case Admission::replayedNonce: return "nonce already used";
    case Admission::olderConsent: return "consent is older than the current one";
    case Admission::sessionConflict: return "another consent session has the same time";
    case Admission::revoked: return "consent session revoked or ended";
  }
  return "refused";
}

Result<> migrate(Database& db, const std::vector<Migration>& migrations, const char* lockStatement) {
  return db.transact([&](Tx& tx) -> Result<bool> {
    if (lockStatement) {
      auto r = tx.exec(lockStatement);
      if (!r) return fail(r.error());
    }
    auto r = tx.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    if (!r) return fail(r.error());
    OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec("SELECT version FROM schema_version"));
    int64_t have = 0;
    if (rows.empty()) {
      auto ins = tx.exec("INSERT INTO schema_version (version) VALUES (0)");
      if (!ins) return fail(ins.error());
    } else {
      have = rows.front().integer(0);
    }
    if (have > static_cast<int64_t>(migrations.size()))
      return fail(strf("database schema version %lld is newer than this program knows (%zu)", static_cast<long long>(have),
                       migrations.size()));
    for (size_t v = static_cast<size_t>(have); v < migrations.size(); v++) {
      for (const char* stmt : migrations[v]) {
        auto s = tx.exec(stmt);
        if (!s) return fail(wrapf(s.error(), "schema migration %zu", v + 1));
      }
      auto up = tx.exec("UPDATE schema_version SET version = $1", {static_cast<int64_t>(v + 1)});
      if (!up) return fail(up.error());
    }
    return true;
  });
}

namespace {

constexpr const char* kJobColumns = "id, peer, session, actor, command, status, created, expires, reply, finished";

Job jobOf(const Row& r) {
  return Job{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.integer(6), r.integer(7),
             r.text(8), r.integer(9)};
}

Peer peerOf(const Row& r) {
  return Peer{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.integer(5) != 0,
              r.text(6), r.integer(7), r.text(8), r.integer(9), r.integer(10), r.text(11)};
}

constexpr const char* kPeerColumns =
    "id, public_key, name, os, version, computer_control, session, consented, session_state, first_seen, seen, "
    "enrolment";

constexpr const char* kRunColumns = "id, actor, plan, peers, status, reason, steps, created, finished, lease";

TestRun runOf(const Row& r) {
  return TestRun{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6),
                 r.integer(7), r.integer(8), r.integer(9)};
}

// Writes an operator change's audit row inside the change's transaction.
Result<> writeAudit(Tx& tx, const Audit& audit) {
  if (!audit) return {};
  const AuditEntry& e = *audit;
  auto ins = tx.exec("INSERT INTO audit (at, actor, action, peer, op, job, subject) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                     {e.at, e.actor, e.action, e.peer, e.op, e.job, e.subject});
  if (!ins) return fail(wrapf(ins.error(), "write audit"));
  return {};
}

constexpr const char* kAuditColumns = "seq, at, actor, action, peer, op, job, subject";

AuditEntry auditOf(const Row& r) {
  return AuditEntry{r.integer(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), r.text(7), r.integer(0)};
}

// The email's wrong codes within the window, and whether it pauses now.
struct Failures {
  int64_t count = 0;
  bool paused = false;
};
Result<Failures> failuresOf(Tx& tx, const std::string& email, int64_t now, const LoginLimits& l) {
  OSTREL_ASSIGN_OR_RETURN(
      auto rows, tx.exec("SELECT COUNT(*), COALESCE(MAX(at), 0) FROM login_failures WHERE email = $1 AND at >= $2",
                         {email, now - l.failureWindow}));
  Failures f;
  f.count = rows.front().integer(0);
  f.paused = f.count >= l.failures && now < rows.front().integer(1) + l.pause;
  return f;
}

// The peers whose jobs a transaction ended, announced once it commits.
struct Ended {
  std::vector<std::string> peers;
  void add(const std::string& peer) {
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
  }
};

// Ends the session's unfinished jobs.
Result<> cancelSession(Tx& tx, const std::string& peer, const std::string& session, int64_t now, Ended& ended) {
  OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec("UPDATE jobs SET status = 'cancelled', finished = $3 "
                                             "WHERE peer = $1 AND session = $2 AND status IN ('queued', 'running') "
                                             "RETURNING seq",
                                             {peer, session, now}));
  if (!rows.empty()) ended.add(peer);
  return {};
}

class SqlStore final : public Store {
 public:
  explicit SqlStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  // The database goes first: it joins its watcher, which calls the hook.
  ~SqlStore() override { db_.reset(); }

  Result<PollOutcome> poll(const AgentCall& call, int64_t now) override {
    PollOutcome out;
    Ended ended;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      out = PollOutcome{};
      ended = Ended{};
      OSTREL_ASSIGN_OR_RETURN(auto a, admit(tx, call, now, false, ended, &out));
      out.admission = a;
      if (a != Admission::admitted) return false;
      if (out.enrolment == "admitted") {
        OSTREL_ASSIGN_OR_RETURN(auto next, nextJob(tx, call, now, ended));
        out.job = std::move(next.job);
        out.again = next.again;
      }
      OSTREL_TRY(announceIn(tx, ended));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "poll"));
    announced(ended);
    return out;
  }

  Result<ReportOutcome> report(const AgentCall& call, const ResultCall& result, int64_t now) override {
    ReportOutcome out;
    Ended ended;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      out = ReportOutcome{};
      ended = Ended{};
      PollOutcome admitted;
      OSTREL_ASSIGN_OR_RETURN(auto a, admit(tx, call, now, false, ended, &admitted));
      out.admission = a;
      if (a != Admission::admitted) return false;
      OSTREL_TRY(take(tx, call, result, now, out, ended));
      if (result.next && admitted.enrolment == "admitted") {
        OSTREL_ASSIGN_OR_RETURN(auto next, nextJob(tx, call, now, ended));
        out.job = std::move(next.job);
        out.again = next.again;
      }
      OSTREL_TRY(announceIn(tx, ended));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "store result"));
    announced(ended);
    return out;
  }

 private:
  // The reply part of report, inside its transaction.
  Result<> take(Tx& tx, const AgentCall& call, const ResultCall& result, int64_t now, ReportOutcome& out,
                Ended& ended) {
    OSTREL_ASSIGN_OR_RETURN(
        auto rows,
        tx.exec(strf("SELECT peer, session, status, reply, frame_mime, frame_image FROM jobs WHERE id = $1%s",
                     db_->dialect().lockRow)
                    .c_str(),
                {canonicalId(result.job)}));
    // Admitted either way: the nonce stays spent.
    if (rows.empty() || rows.front().text(0) != call.peer || rows.front().text(1) != call.session) {
      out.result = ResultOutcome::unknown;
      return {};
    }
    const Row& j = rows.front();
    const std::string& status = j.text(2);
    if (status == "queued" || status == "running") {
      Param mime = nullptr, image = nullptr;
      if (result.frame) {
        mime = result.frame->mime;
        image = Blob{result.frame->bytes};
      }
      auto up = tx.exec(
          "UPDATE jobs SET status = $2, reply = $3, frame_mime = $4, frame_image = $5, finished = $6 WHERE id = $1",
          {canonicalId(result.job), std::string(result.ok ? "ok" : "failed"), Blob{result.reply}, mime, image, now});
      if (!up) return fail(up.error());
      out.result = ResultOutcome::stored;
      ended.add(call.peer);
      return {};
    }
    bool sameFrame = result.frame
                         ? (!j.isNull(5) && j.text(4) == result.frame->mime && j.text(5) == result.frame->bytes)
                         : j.isNull(5);
    bool same = (status == (result.ok ? "ok" : "failed")) && j.text(3) == result.reply && sameFrame;
    out.result = same ? ResultOutcome::duplicate : ResultOutcome::ignored;
    return {};
  }

  struct Next {
    std::optional<Job> job;
    bool again = false;
  };
  // What a poll of an admitted peer is handed: the oldest running job of its
  // session again (the answer that took it may never have arrived), else its
  // oldest queued job.
  Result<Next> nextJob(Tx& tx, const AgentCall& call, int64_t now, Ended& ended) {
    Next out;
    // The common case, an idle agent, in one read: no unfinished job in its
    // session, so none to hand out or to expire (a replaced session's jobs
    // were cancelled with it).
    OSTREL_ASSIGN_OR_RETURN(auto open, tx.exec("SELECT 1 FROM jobs WHERE peer = $1 AND session = $2 AND "
                                               "status IN ('queued', 'running') LIMIT 1",
                                               {call.peer, call.session}));
    if (open.empty()) return out;
    OSTREL_ASSIGN_OR_RETURN(auto again,
                            tx.exec(strf("SELECT %s FROM jobs WHERE peer = $1 AND session = $2 AND status = 'running' "
                                         "AND expires > $3 ORDER BY seq LIMIT 1",
                                         kJobColumns)
                                        .c_str(),
                                    {call.peer, call.session, now}));
    if (!again.empty()) {
      out.job = jobOf(again.front());
      out.again = true;
      return out;
    }
    OSTREL_ASSIGN_OR_RETURN(auto j, claimIn(tx, call.peer, call.session, now, ended));
    out.job = std::move(j);
    return out;
  }

  // Announces inside the transaction where the engine can (NOTIFY is sent
  // at commit, and not at all on a rollback).
  Result<> announceIn(Tx& tx, const Ended& ended) {
    if (!db_->dialect().notifyInTransaction) return {};
    for (const auto& peer : ended.peers) {
      auto n = tx.exec("SELECT pg_notify('ostrel_job_ended', $1)", {peer});
      if (!n) return fail(n.error());
    }
    return {};
  }
  // After the commit, where the engine cannot announce by itself.
  void announced(const Ended& ended) {
    if (db_->dialect().notifyInTransaction) return;
    for (const auto& peer : ended.peers) callHook(JobEvent::ended, peer);
  }

 public:
  Result<Admission> disable(const AgentCall& call, int64_t now) override {
    Admission out = Admission::admitted;
    Ended ended;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      ended = Ended{};
      OSTREL_ASSIGN_OR_RETURN(auto a, admit(tx, call, now, true, ended));
      out = a;
      if (a != Admission::admitted) return false;
      auto up = tx.exec("UPDATE peers SET session_state = 'ended' WHERE id = $1 AND session_state = 'active'", {call.peer});
      if (!up) return fail(up.error());
      OSTREL_TRY(cancelSession(tx, call.peer, call.session, now, ended));
      OSTREL_TRY(announceIn(tx, ended));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "disable"));
    announced(ended);
    return out;
  }

  Result<std::optional<Job>> claim(const std::string& peer, const std::string& session, int64_t now) override {
    std::optional<Job> out;
    Ended ended;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      ended = Ended{};
      OSTREL_ASSIGN_OR_RETURN(auto j, claimIn(tx, peer, session, now, ended));
      out = std::move(j);
      OSTREL_TRY(announceIn(tx, ended));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "claim job"));
    announced(ended);
    return out;
  }

  Result<Job> addJob(const NewJob& nj) override {
    Job out;
    if (nj.id != canonicalId(nj.id)) return fail(strf("add job: job id %s is not in lower case", nj.id.c_str()));
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(
          auto p,
          tx.exec(strf("SELECT session, session_state, enrolment FROM peers WHERE id = $1%s", db_->dialect().lockRow)
                      .c_str(),
                  {nj.peer}));
      if (p.empty()) return fail(strf("unknown peer %s", nj.peer.c_str()));
      const std::string& enrolment = p.front().text(2);
      if (enrolment == "pending") return fail(strf("peer %s awaits approval", nj.peer.c_str()));
      if (enrolment != "admitted") return fail(strf("peer %s is revoked", nj.peer.c_str()));
      if (p.front().text(1) != "active") return fail(strf("peer %s has no active consent", nj.peer.c_str()));
      OSTREL_ASSIGN_OR_RETURN(auto dup, tx.exec("SELECT 1 FROM jobs WHERE id = $1", {nj.id}));
      if (!dup.empty()) return fail(strf("job %s already exists", nj.id.c_str()));
      OSTREL_ASSIGN_OR_RETURN(
          auto ins, tx.exec(strf("INSERT INTO jobs (id, peer, session, actor, command, status, created, expires) "
                                 "VALUES ($1, $2, $3, $4, $5, 'queued', $6, $7) RETURNING %s",
                                 kJobColumns)
                                .c_str(),
                            {nj.id, nj.peer, p.front().text(0), nj.actor, Blob{nj.command}, nj.created, nj.expires}));
      out = jobOf(ins.front());
      OSTREL_TRY(writeAudit(tx, nj.audit));
      if (db_->dialect().notifyInTransaction) {
        auto n = tx.exec("SELECT pg_notify('ostrel_job_queued', $1)", {nj.peer});
        if (!n) return fail(n.error());
      }
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "add job"));
    if (!db_->dialect().notifyInTransaction) callHook(JobEvent::queued, nj.peer);
    return out;
  }

  Result<> revoke(const std::string& peer, int64_t now, const Audit& audit) override {
    Ended ended;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      ended = Ended{};
      OSTREL_ASSIGN_OR_RETURN(
          auto p, tx.exec(strf("SELECT session FROM peers WHERE id = $1%s", db_->dialect().lockRow).c_str(), {peer}));
      if (p.empty()) return fail(strf("unknown peer %s", peer.c_str()));
      auto up = tx.exec("UPDATE peers SET session_state = 'revoked', enrolment = 'revoked' WHERE id = $1", {peer});
      if (!up) return fail(up.error());
      OSTREL_TRY(cancelSession(tx, peer, p.front().text(0), now, ended));
      OSTREL_TRY(writeAudit(tx, audit));
      OSTREL_TRY(announceIn(tx, ended));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "revoke"));
    announced(ended);
    return {};
  }

  Result<bool> approve(const std::string& peer, const AuditEntry& audit) override {
    bool changed = false;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      changed = false;
      OSTREL_ASSIGN_OR_RETURN(
          auto p, tx.exec(strf("SELECT enrolment FROM peers WHERE id = $1%s", db_->dialect().lockRow).c_str(), {peer}));
      if (p.empty()) return fail(strf("unknown peer %s", peer.c_str()));
      if (p.front().text(0) == "admitted") return true;
      auto up = tx.exec("UPDATE peers SET enrolment = 'admitted' WHERE id = $1", {peer});
      if (!up) return fail(up.error());
      OSTREL_TRY(writeAudit(tx, audit));
      changed = true;
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "approve"));
    return changed;
  }

  Result<SweepOutcome> sweep(int64_t now) override {
    SweepOutcome out;
    Ended ended;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      out = SweepOutcome{};
      ended = Ended{};
      OSTREL_ASSIGN_OR_RETURN(auto queued, tx.exec("UPDATE jobs SET status = 'expired', finished = $1 WHERE status = "
                                                   "'queued' AND expires <= $1 RETURNING peer",
                                                   {now}));
      OSTREL_ASSIGN_OR_RETURN(auto running, tx.exec("UPDATE jobs SET status = 'expired', finished = $1 WHERE status = "
                                                    "'running' AND expires <= $2 RETURNING peer",
                                                    {now, now - kResultGraceMillis}));
      out.expired = queued.size() + running.size();
      for (const auto* rows : {&queued, &running})
        for (const Row& row : *rows) ended.add(row.text(0));
      OSTREL_ASSIGN_OR_RETURN(auto nonces,
                              tx.change("DELETE FROM nonces WHERE at < $1", {now - kNonceRetentionMillis}));
      out.nonces = static_cast<size_t>(nonces);
      OSTREL_ASSIGN_OR_RETURN(auto pending, tx.change("DELETE FROM peers WHERE enrolment = 'pending' AND seen < $1",
                                                      {now - kPendingRetentionMillis}));
      out.pending = static_cast<size_t>(pending);
      OSTREL_TRY(announceIn(tx, ended));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "sweep"));
    announced(ended);
    return out;
  }

  Result<std::optional<Job>> job(const std::string& id) override {
    std::optional<Job> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(
          auto rows, tx.exec(strf("SELECT %s FROM jobs WHERE id = $1", kJobColumns).c_str(), {canonicalId(id)}));
      if (!rows.empty()) out = jobOf(rows.front());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read job"));
    return out;
  }

  Result<std::vector<std::pair<std::string, int64_t>>> jobCounts() override {
    std::vector<std::pair<std::string, int64_t>> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec("SELECT status, COUNT(*) FROM jobs GROUP BY status ORDER BY status"));
      for (const auto& row : rows) out.emplace_back(row.text(0), row.integer(1));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "count jobs"));
    return out;
  }

  Result<std::optional<FrameImage>> frameImage(const std::string& jobId) override {
    std::optional<FrameImage> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(
          auto rows, tx.exec("SELECT frame_mime, frame_image FROM jobs WHERE id = $1 AND frame_image IS NOT NULL",
                             {canonicalId(jobId)}));
      if (!rows.empty()) out = FrameImage{rows.front().text(0), rows.front().text(1)};
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read frame"));
    return out;
  }

  Result<std::optional<Peer>> peer(const std::string& id) override {
    std::optional<Peer> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows,
                              tx.exec(strf("SELECT %s FROM peers WHERE id = $1", kPeerColumns).c_str(), {id}));
      if (!rows.empty()) out = peerOf(rows.front());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read peer"));
    return out;
  }

  Result<std::vector<Peer>> peers() override {
    std::vector<Peer> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec(strf("SELECT %s FROM peers ORDER BY id", kPeerColumns).c_str()));
      for (const Row& row : rows) out.push_back(peerOf(row));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "list peers"));
    return out;
  }

  Result<PeerPage> peerPage(const PeerQuery& q) override {
    PeerPage out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      out = PeerPage{};
      // One row more than the page tells whether another page follows.
      OSTREL_ASSIGN_OR_RETURN(auto rows,
                              tx.exec(strf("SELECT %s FROM peers WHERE id > $1 AND (enrolment <> 'pending' OR $2 = 1) "
                                           "ORDER BY id LIMIT $3",
                                           kPeerColumns)
                                          .c_str(),
                                      {q.after, int64_t(q.pending ? 1 : 0), static_cast<int64_t>(q.limit) + 1}));
      for (const Row& row : rows) {
        if (out.peers.size() == q.limit) {
          out.next = out.peers.back().id;
          break;
        }
        out.peers.push_back(peerOf(row));
      }
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "list peers"));
    return out;
  }

  Result<> addOperator(const std::string& email, int64_t now, const Audit& audit) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(
          auto ins,
          tx.exec("INSERT INTO operators (email, added) VALUES ($1, $2) ON CONFLICT (email) DO NOTHING RETURNING 1",
                  {email, now}));
      if (ins.empty()) return true;
      OSTREL_TRY(writeAudit(tx, audit));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "add operator"));
    return {};
  }

  Result<bool> removeOperator(const std::string& email, const Audit& audit) override {
    bool removed = false;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto del, tx.exec("DELETE FROM operators WHERE email = $1 RETURNING email", {email}));
      removed = !del.empty();
      if (!removed) return true;
      for (const char* sql : {"DELETE FROM portal_sessions WHERE email = $1", "DELETE FROM login_codes WHERE email = $1"}) {
        auto d = tx.exec(sql, {email});
        if (!d) return fail(d.error());
      }
      OSTREL_TRY(writeAudit(tx, audit));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "remove operator"));
    return removed;
  }

  Result<std::vector<std::string>> operators() override {
    std::vector<std::string> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec("SELECT email FROM operators ORDER BY email"));
      for (const auto& row : rows) out.push_back(row.text(0));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "list operators"));
    return out;
  }

  Result<LoginStartOutcome> startLogin(const LoginStart& st) override {
    LoginStartOutcome out = LoginStartOutcome::limited;
    const LoginLimits& l = st.limits;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      // A listed email's row is locked first: starts for one operator
      // count one after another, so concurrent ones cannot overshoot.
      OSTREL_ASSIGN_OR_RETURN(
          auto listed,
          tx.exec(strf("SELECT 1 FROM operators WHERE email = $1%s", db_->dialect().lockRow).c_str(), {st.email}));
      int64_t since = st.now - l.window;
      auto old = tx.exec("DELETE FROM login_requests WHERE at < $1", {since});
      if (!old) return fail(old.error());
      auto over = tx.exec("DELETE FROM login_codes WHERE expires <= $1", {st.now});
      if (!over) return fail(over.error());
      OSTREL_ASSIGN_OR_RETURN(
          auto byAddress,
          tx.exec("SELECT COUNT(*) FROM login_requests WHERE address = $1 AND at >= $2", {st.address, since}));
      OSTREL_ASSIGN_OR_RETURN(
          auto byPair,
          tx.exec("SELECT COUNT(*) FROM login_requests WHERE email = $1 AND address = $2 AND issued = 1 AND at >= $3",
                  {st.email, st.address, since}));
      OSTREL_ASSIGN_OR_RETURN(
          auto byEmail,
          tx.exec(
              "SELECT COUNT(*), COALESCE(MAX(at), 0) FROM login_requests WHERE email = $1 AND issued = 1 AND at >= $2",
              {st.email, since}));
      OSTREL_ASSIGN_OR_RETURN(auto failures, failuresOf(tx, st.email, st.now, l));
      if (failures.paused) out = LoginStartOutcome::paused;
      else if (byAddress.front().integer(0) >= l.perAddress || byPair.front().integer(0) >= l.perPair)
        out = LoginStartOutcome::limited;
      else if (byEmail.front().integer(0) >= l.perEmail && st.now < byEmail.front().integer(1) + l.spacing)
        out = LoginStartOutcome::slowed;
      else if (listed.empty()) out = LoginStartOutcome::notOperator;
      else
        out = LoginStartOutcome::issued;
      bool issued = out == LoginStartOutcome::issued;
      auto rec = tx.exec("INSERT INTO login_requests (email, address, issued, at) VALUES ($1, $2, $3, $4)",
                         {st.email, st.address, static_cast<int64_t>(issued ? 1 : 0), st.now});
      if (!rec) return fail(rec.error());
      if (!issued) return true;
      // A row per code (no key on the email): concurrent starts for one
      // email never collide, and no code replaces another.
      auto ins = tx.exec(
          "INSERT INTO login_codes (email, address, code_hash, created, expires, tries) VALUES ($1, $2, $3, $4, $5, 0)",
          {st.email, st.address, st.codeHash, st.now, st.expires});
      if (!ins) return fail(ins.error());
      const OutgoingMail& m = st.mail;
      auto mail = tx.exec(
          "INSERT INTO mail_outbox (recipient, subject, body, created, expires, attempts, next_try) "
          "VALUES ($1, $2, $3, $4, $5, 0, $4)",
          {m.to, m.subject, Blob{m.text}, st.now, m.expires});
      if (!mail) return fail(mail.error());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "start sign-in"));
    return out;
  }

  Result<LoginVerifyOutcome> verifyLogin(const LoginVerify& v) override {
    LoginVerifyOutcome out = LoginVerifyOutcome::noCode;
    const LoginLimits& l = v.limits;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      // As in startLogin: one verify after another for a listed email.
      auto lock = tx.exec(strf("SELECT 1 FROM operators WHERE email = $1%s", db_->dialect().lockRow).c_str(), {v.email});
      if (!lock) return fail(lock.error());
      auto old = tx.exec("DELETE FROM login_failures WHERE at < $1", {v.now - l.failureWindow});
      if (!old) return fail(old.error());
      auto failures = failuresOf(tx, v.email, v.now, l);
      if (!failures) return fail(failures.error());
      if (failures->paused) {
        out = LoginVerifyOutcome::paused;
        return true;
      }
      OSTREL_ASSIGN_OR_RETURN(auto open, tx.exec("SELECT seq, code_hash FROM login_codes WHERE email = $1 AND address "
                                                 "= $2 AND expires > $3 AND tries < $4",
                                                 {v.email, v.address, v.now, static_cast<int64_t>(v.maxTries)}));
      // Every open code is compared, so the time taken does not tell which
      // one matched.
      bool matched = false;
      for (const Row& row : open) matched = crypto::constantTimeEqual(row.text(1), v.codeHash) || matched;
      if (matched) {
        out = LoginVerifyOutcome::ok;
        auto del = tx.exec("DELETE FROM login_codes WHERE email = $1", {v.email});
        if (!del) return fail(del.error());
        return true;
      }
      auto rec = tx.exec("INSERT INTO login_failures (email, address, at) VALUES ($1, $2, $3)",
                         {v.email, v.address, v.now});
      if (!rec) return fail(rec.error());
      if (failures->count + 1 >= l.failures) {
        out = LoginVerifyOutcome::tripped;
        auto del = tx.exec("DELETE FROM login_codes WHERE email = $1", {v.email});
        if (!del) return fail(del.error());
        return true;
      }
      auto used = tx.exec("UPDATE login_codes SET tries = tries + 1 WHERE email = $1 AND address = $2 AND expires > $3",
                          {v.email, v.address, v.now});
      if (!used) return fail(used.error());
      auto spent = tx.exec("DELETE FROM login_codes WHERE email = $1 AND (tries >= $2 OR expires <= $3)",
                           {v.email, static_cast<int64_t>(v.maxTries), v.now});
      if (!spent) return fail(spent.error());
      OSTREL_ASSIGN_OR_RETURN(auto left, tx.exec("SELECT COUNT(*) FROM login_codes WHERE email = $1 AND address = $2",
                                                 {v.email, v.address}));
      if (open.empty()) out = LoginVerifyOutcome::noCode;
      else out = left.front().integer(0) > 0 ? LoginVerifyOutcome::wrong : LoginVerifyOutcome::exhausted;
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "verify sign-in"));
    return out;
  }

  Result<> addSession(const std::string& tokenHash, const std::string& email, int64_t now, int64_t expires) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      auto old = tx.exec("DELETE FROM portal_sessions WHERE expires <= $1", {now});
      if (!old) return fail(old.error());
      auto ins = tx.exec("INSERT INTO portal_sessions (token_hash, email, created, expires) VALUES ($1, $2, $3, $4)",
                         {tokenHash, email, now, expires});
      if (!ins) return fail(ins.error());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "add session"));
    return {};
  }

  Result<std::optional<std::string>> sessionEmail(const std::string& tokenHash, int64_t now) override {
    std::optional<std::string> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows,
                              tx.exec("SELECT s.email FROM portal_sessions s JOIN operators o ON o.email = s.email "
                                      "WHERE s.token_hash = $1 AND s.expires > $2",
                                      {tokenHash, now}));
      if (!rows.empty()) out = rows.front().text(0);
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read session"));
    return out;
  }

  Result<> endSession(const std::string& tokenHash) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      auto d = tx.exec("DELETE FROM portal_sessions WHERE token_hash = $1", {tokenHash});
      if (!d) return fail(d.error());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "end session"));
    return {};
  }

  Result<> addAudit(const AuditEntry& e) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_TRY(writeAudit(tx, e));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "write audit"));
    return {};
  }

  Result<std::vector<AuditEntry>> audit(size_t limit) override {
    std::vector<AuditEntry> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows,
                              tx.exec(strf("SELECT %s FROM audit ORDER BY seq DESC LIMIT $1", kAuditColumns).c_str(),
                                      {static_cast<int64_t>(limit)}));
      for (const auto& row : rows) out.push_back(auditOf(row));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read audit"));
    return out;
  }

  Result<std::vector<AuditEntry>> auditSince(int64_t since, int64_t afterSeq, size_t limit) override {
    std::vector<AuditEntry> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(
          auto rows,
          tx.exec(strf("SELECT %s FROM audit WHERE at >= $1 AND seq > $2 ORDER BY seq LIMIT $3", kAuditColumns).c_str(),
                  {since, afterSeq, static_cast<int64_t>(limit)}));
      for (const auto& row : rows) out.push_back(auditOf(row));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read audit"));
    return out;
  }

  Result<MailTake> takeMail(int64_t now, int64_t lease) override {
    MailTake out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      out = MailTake{};
      OSTREL_ASSIGN_OR_RETURN(
          auto over, tx.exec("DELETE FROM mail_outbox WHERE expires <= $1 RETURNING seq, recipient, attempts", {now}));
      for (const Row& row : over) {
        OutgoingMail m;
        m.seq = row.integer(0);
        m.to = row.text(1);
        m.attempts = static_cast<int>(row.integer(2));
        out.dropped.push_back(std::move(m));
      }
      // The outer test of next_try keeps the hand-out single where the
      // subquery's pick is not locked (as in claiming a job).
      OSTREL_ASSIGN_OR_RETURN(auto rows, tx.exec(strf("UPDATE mail_outbox SET next_try = $2, attempts = attempts + 1 "
                                                      "WHERE seq = (SELECT seq FROM mail_outbox "
                                                      "WHERE next_try <= $1 ORDER BY seq LIMIT 1%s) AND next_try <= $1 "
                                                      "RETURNING seq, recipient, subject, body, expires, attempts",
                                                      db_->dialect().skipLocked)
                                                     .c_str(),
                                                 {now, now + lease}));
      if (!rows.empty()) {
        const Row& row = rows.front();
        out.mail = OutgoingMail{row.integer(0), row.text(1), row.text(2), row.text(3), row.integer(4),
                                static_cast<int>(row.integer(5)) - 1};
      }
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "take mail"));
    return out;
  }

  Result<> mailSent(int64_t seq) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      auto d = tx.exec("DELETE FROM mail_outbox WHERE seq = $1", {seq});
      if (!d) return fail(d.error());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "mail sent"));
    return {};
  }

  Result<> retryMail(int64_t seq, int64_t nextTry) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      auto u = tx.exec("UPDATE mail_outbox SET next_try = $2 WHERE seq = $1", {seq, nextTry});
      if (!u) return fail(u.error());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "retry mail"));
    return {};
  }

  Result<> addRun(const TestRun& t, const Audit& audit) override {
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto dup, tx.exec("SELECT 1 FROM test_runs WHERE id = $1", {t.id}));
      if (!dup.empty()) return fail(strf("run %s already exists", t.id.c_str()));
      auto ins = tx.exec(
          "INSERT INTO test_runs (id, actor, plan, peers, status, reason, steps, created, finished, lease) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
          {t.id, t.actor, t.plan, t.peers, t.status, t.reason, Blob{t.steps}, t.created, t.finished, t.lease});
      if (!ins) return fail(ins.error());
      OSTREL_TRY(writeAudit(tx, audit));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "add run"));
    return {};
  }

  Result<bool> updateRun(const TestRun& t) override {
    bool updated = false;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(
          auto up, tx.exec("UPDATE test_runs SET status = $2, reason = $3, steps = $4, finished = $5, lease = $6 "
                           "WHERE id = $1 AND status = 'running' RETURNING id",
                           {t.id, t.status, t.reason, Blob{t.steps}, t.finished, t.lease}));
      updated = !up.empty();
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "update run"));
    return updated;
  }

  Result<std::optional<TestRun>> run(const std::string& id) override {
    std::optional<TestRun> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows,
                              tx.exec(strf("SELECT %s FROM test_runs WHERE id = $1", kRunColumns).c_str(), {id}));
      if (!rows.empty()) out = runOf(rows.front());
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "read run"));
    return out;
  }

  Result<std::vector<TestRun>> runs(size_t limit) override {
    std::vector<TestRun> out;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto rows,
                              tx.exec(strf("SELECT %s FROM test_runs ORDER BY seq DESC LIMIT $1", kRunColumns).c_str(),
                                      {static_cast<int64_t>(limit)}));
      for (const auto& row : rows) out.push_back(runOf(row));
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "list runs"));
    return out;
  }

  Result<size_t> failStaleRuns(int64_t before, int64_t now, const std::string& reason) override {
    size_t n = 0;
    auto r = db_->transact([&](Tx& tx) -> Result<bool> {
      OSTREL_ASSIGN_OR_RETURN(auto up, tx.exec("UPDATE test_runs SET status = 'failed', reason = $2, finished = $3 "
                                               "WHERE status = 'running' AND lease < $1 RETURNING id",
                                               {before, reason, now}));
      n = up.size();
      return true;
    });
    if (!r) return fail(wrapf(r.error(), "fail stale runs"));
    return n;
  }

  Result<> setJobQueuedHook(std::function<void(const std::string&)> hook) override {
    sync::Lock lock(hookMu_);
    queuedHook_ = std::move(hook);
    return watchLocked();
  }

  Result<> setJobEndedHook(std::function<void(const std::string&)> hook) override {
    sync::Lock lock(hookMu_);
    endedHook_ = std::move(hook);
    return watchLocked();
  }

 private:
  // Events from elsewhere (another process, another instance) arrive
  // through the engine's watch, started once, which calls whatever hook is
  // set then.
  Result<> watchLocked() REQUIRES(hookMu_) {
    if (watching_) return {};
    auto w = db_->watch([this](JobEvent e, const std::string& peer) { callHook(e, peer); });
    if (!w) return fail(w.error());
    watching_ = true;
    return {};
  }

  void callHook(JobEvent event, const std::string& peer) {
    std::function<void(const std::string&)> hook;
    {
      sync::Lock lock(hookMu_);
      hook = event == JobEvent::queued ? queuedHook_ : endedHook_;
    }
    if (hook) hook(peer);
  }

  // Admits one agent call inside the caller's transaction; on a refusal the
  // caller rolls back, so nothing of it is kept. allowEnded admits a call
  // of an ended session (a repeated disable). poll, when given, learns the
  // peer's enrolment.
  Result<Admission> admit(Tx& tx, const AgentCall& c, int64_t now, bool allowEnded, Ended& ended,
                          PollOutcome* poll = nullptr) {
    OSTREL_ASSIGN_OR_RETURN(
        auto rows, tx.exec(strf("SELECT session, consented, session_state, enrolment FROM peers WHERE id = $1%s",
                                db_->dialect().lockRow)
                               .c_str(),
                           {c.peer}));
    const bool open = c.enrolment == Enrolment::open;
    std::string enrolment;
    if (rows.empty()) {
      // A new peer. ON CONFLICT: a concurrent first call of the same peer
      // may have inserted it meanwhile; then take the stored row's lock.
      enrolment = open ? "admitted" : "pending";
      OSTREL_ASSIGN_OR_RETURN(
          auto ins,
          tx.exec("INSERT INTO peers (id, public_key, name, os, version, computer_control, session, consented, "
                  "session_state, "
                  "first_seen, seen, enrolment) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'active', $9, $9, $10) "
                  "ON CONFLICT (id) DO NOTHING RETURNING id",
                  {c.peer, c.publicKey, c.name, c.os, c.version, int64_t(c.computerControl ? 1 : 0), c.session,
                   c.consented, now, enrolment}));
      if (ins.empty()) return admit(tx, c, now, allowEnded, ended, poll);
      if (poll) poll->enrolled = poll->fresh = true;
    } else {
      const Row& p = rows.front();
      // A revoked peer stays out, whatever consent it brings, until an
      // operator admits it again.
      if (p.text(3) == "revoked") return Admission::revoked;
      enrolment = p.text(3) == "pending" && open ? "admitted" : p.text(3);
      int64_t stored = p.integer(1);
      if (c.consented < stored) return Admission::olderConsent;
      if (c.session == p.text(0)) {
        // The same session stays revoked or ended, whatever time it quotes.
        const std::string& state = p.text(2);
        if (state == "revoked" || (state == "ended" && !allowEnded)) return Admission::revoked;
      } else if (c.consented == stored) {
        return Admission::sessionConflict;
      } else {
        // A newer consent replaces the stored one; the old session's work ends.
        OSTREL_TRY(cancelSession(tx, c.peer, p.text(0), now, ended));
        if (poll) poll->fresh = true;
      }
      auto up = tx.exec(
          "UPDATE peers SET public_key = $2, name = $3, os = $4, version = $5, computer_control = $6, session = $7, "
          "consented = $8, session_state = CASE WHEN session = $7 THEN session_state ELSE 'active' END, seen = $9, "
          "enrolment = $10 WHERE id = $1",
          {c.peer, c.publicKey, c.name, c.os, c.version, int64_t(c.computerControl ? 1 : 0), c.session, c.consented,
           now, enrolment});
      if (!up) return fail(up.error());
    }
    if (poll) poll->enrolment = enrolment;
    OSTREL_ASSIGN_OR_RETURN(auto n, tx.change("INSERT INTO nonces (peer, nonce, at) VALUES ($1, $2, $3) "
                                              "ON CONFLICT (peer, nonce) DO NOTHING",
                                              {c.peer, c.nonce, c.at}));
    // Old nonces go with the sweep (at most a second late), not here: a
    // delete per request would cost a second write to every index of them.
    if (n == 0) return Admission::replayedNonce;
    return Admission::admitted;
  }

  // Expires the peer's jobs whose time is up (as sweep does for all), then
  // hands out its oldest queued job of this session.
  Result<std::optional<Job>> claimIn(Tx& tx, const std::string& peer, const std::string& session, int64_t now,
                                     Ended& ended) {
    OSTREL_ASSIGN_OR_RETURN(auto ex, tx.change("UPDATE jobs SET status = 'expired', finished = $2 WHERE peer = $1 AND "
                                               "((status = 'queued' AND expires <= $2) OR (status = 'running' AND "
                                               "expires <= $3))",
                                               {peer, now, now - kResultGraceMillis}));
    if (ex > 0) ended.add(peer);
    // Most claims find nothing (a poll of an idle agent): a plain read says
    // so without the update's writing machinery. A job queued after this
    // read is announced by the job-queued hook, which its poller waits for.
    OSTREL_ASSIGN_OR_RETURN(auto any,
                            tx.exec("SELECT 1 FROM jobs WHERE peer = $1 AND session = $2 AND status = 'queued' "
                                    "AND expires > $3 LIMIT 1",
                                    {peer, session, now}));
    if (any.empty()) return std::optional<Job>{};
    // The status test in the outer WHERE makes the transition atomic even
    // where the subquery's pick is not locked: a job that another claimer
    // took meanwhile matches no row.
    OSTREL_ASSIGN_OR_RETURN(
        auto rows,
        tx.exec(strf("UPDATE jobs SET status = 'running' WHERE seq = (SELECT seq FROM jobs WHERE peer = $1 AND "
                     "session = $2 AND status = 'queued' AND expires > $3 ORDER BY seq LIMIT 1%s) AND "
                     "status = 'queued' RETURNING %s",
                     db_->dialect().skipLocked, kJobColumns)
                    .c_str(),
                {peer, session, now}));
    if (rows.empty()) return std::optional<Job>{};
    return std::optional<Job>{jobOf(rows.front())};
  }

  std::unique_ptr<Database> db_;
  // hookMu_ guards the hooks and watching_; never held while calling a
  // hook. Lock order: hookMu_ before the database's own locks.
  sync::Mutex hookMu_;
  std::function<void(const std::string&)> queuedHook_ GUARDED_BY(hookMu_);
  std::function<void(const std::string&)> endedHook_ GUARDED_BY(hookMu_);
  bool watching_ GUARDED_BY(hookMu_) = false;
};

}  // namespace

std::unique_ptr<Store> makeSqlStore(std::unique_ptr<Database> db) { return std::make_unique<SqlStore>(std::move(db)); }

Result<std::unique_ptr<Store>> open(const std::string& url, OpenOptions options) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return openPostgres(url);
  std::string path = url;
  if (path.starts_with("sqlite:")) path = path.substr(7);
  return openSqlite(path, options);
}

}  // namespace ostrel::cloud::store
