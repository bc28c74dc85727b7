// Storage of the reference cloud: peers (plugin bases and their consent),
// jobs, and the nonce replay cache of the agent queue; the portal's
// operators, sign-in codes and limits, sessions, outgoing mail, test runs
// and the audit of operators' changes.
//
// One interface, two implementations that pass one test suite: SQLite (the
// embedded default, one process owns the file) and PostgreSQL (several
// instances share it). Every state change is one transaction. The agent
// actions (poll, result, disable) admit the request inside the same
// transaction that applies it: the nonce is recorded and the consent checked
// there, so a refused request changes nothing. A job leaves "queued" for
// "running" by one atomic transition and is therefore handed out at most once,
// however many instances and threads claim at the same time.
//
// Job statuses: "queued" → "running" → "ok" | "failed"; "queued"/"running" →
// "cancelled" (consent replaced, disabled or revoked); "queued" → "expired"
// (past expires, never handed out); "running" → "expired" (past expires and
// the grace for its result, no result). A running job is handed out again on
// every poll of its session until its result arrives or it expires: the poll
// that took it may never have reached the agent, and the agent runs a job id
// at most once. A peer's consent session is "active", "ended" (the agent
// disabled it) or "revoked" (the operator revoked it). Apart from its
// sessions a peer is "admitted", "pending" (enrolled under the approve
// policy, waiting for an operator: admitted to poll, never given a job) or
// "revoked" (every request refused until an operator admits it again).
//
// Job ids are kept in lower case, the one spelling of an identifier: the
// store refuses to add any other, and every lookup by id folds the case.
//
// Thread safety: every method may be called from any thread at the same time.
// The job-queued hook runs on an internal thread or on the caller's; it must
// not block and must not call back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace ostrel::cloud::store {

// How long a nonce is remembered: longer than the whole window in which an
// envelope's time is accepted (±5 minutes), so a nonce cannot come back while
// its envelope would still be fresh.
inline constexpr int64_t kNonceRetentionMillis = 11 * 60 * 1000;
// How long past its expiry a running job waits for its result: the agent's
// run ends at expires, and its reply is on the way a moment later.
inline constexpr int64_t kResultGraceMillis = 30 * 1000;
// A pending peer that has not been seen for this long is forgotten; it comes
// back as pending with its next request.
inline constexpr int64_t kPendingRetentionMillis = 24LL * 60 * 60 * 1000;

// How a peer the store has never seen enrols.
enum class Enrolment {
  open,     // admitted at once
  approve,  // pending until an operator admits it
};

// The one spelling of an identifier (lower case), for ids compared or kept.
std::string canonicalId(std::string_view id);

struct Peer {
  std::string id;         // peer identifier (52 characters)
  std::string publicKey;  // the key record, standard base64
  std::string name;
  std::string os;
  std::string version;
  bool computerControl = false;
  std::string session;  // current consent session
  int64_t consented = 0;
  std::string sessionState;  // "active", "ended" or "revoked"
  int64_t firstSeen = 0;
  int64_t seen = 0;
  std::string enrolment;  // "admitted", "pending" or "revoked"
  bool operator==(const Peer&) const = default;
};

struct Job {
  std::string id;
  std::string peer;
  std::string session;
  std::string actor;
  std::string command;  // the command JSON exactly as it was queued
  std::string status;
  int64_t created = 0;
  int64_t expires = 0;
  std::string reply;  // the reply JSON without the frame's image; empty until final
  int64_t finished = 0;
  bool operator==(const Job&) const = default;
};

struct FrameImage {
  std::string mime;
  std::string bytes;
};
// The media types a stored frame may have: those the portal serves back as
// the image's Content-Type.
inline bool frameMediaType(std::string_view mime) { return mime == "image/jpeg" || mime == "image/png"; }

// The verified facts of one agent request: who sent it, when, with which
// nonce, and the consent and identity its body carries.
struct AgentCall {
  std::string peer;
  std::string publicKey;
  int64_t at = 0;
  std::string nonce;
  std::string session;
  int64_t consented = 0;
  std::string name;
  std::string os;
  std::string version;
  bool computerControl = false;
  // Not a fact of the request: the server's policy for a peer it has never
  // seen. Under open a pending peer is admitted by its next request.
  Enrolment enrolment = Enrolment::open;
};

// Why a request was refused, or that it was admitted.
enum class Admission {
  admitted,
  replayedNonce,    // the nonce was already used by this peer
  olderConsent,     // consented is older than the stored consent
  sessionConflict,  // same consent time, another session
  revoked,          // the session was revoked or ended, or the peer revoked
};
const char* admissionText(Admission a);

struct PollOutcome {
  Admission admission = Admission::admitted;
  std::optional<Job> job;  // handed out (now "running")
  bool again = false;      // job had been handed out before, without a result
  bool enrolled = false;   // the call made the peer's row
  std::string enrolment;   // the peer's, after the call
  // The call began its consent session: a new peer, or a newer consent
  // than the stored one.
  bool fresh = false;
};

enum class ResultOutcome {
  stored,     // the job took the reply
  duplicate,  // the job already holds this very reply
  ignored,    // the job of this session is final already
  unknown,    // no job of this peer and session has that id
};
struct ResultCall {
  std::string job;
  std::string reply;  // the reply JSON without the frame's image
  bool ok = false;
  std::optional<FrameImage> frame;
  // Hand out the session's next job in the same transaction, as a poll
  // would (the agent asked for it with its result).
  bool next = false;
};
struct ReportOutcome {
  Admission admission = Admission::admitted;
  ResultOutcome result = ResultOutcome::ignored;
  std::optional<Job> job;  // with next: handed out (now "running"), as by poll
  bool again = false;      // job had been handed out before, without a result
};


// The audit row of an operator's change. A method that makes such a
// change takes its row and writes it in the change's own transaction:
// both are kept or neither. An empty optional writes no row (the portal's
// internal bookkeeping, and tests).
struct AuditEntry {
  int64_t at = 0;
  std::string actor;   // the operator's email, or "cli:<user>" for the command line
  std::string action;  // "job", "revoke", "approve", "run", "assistant", "operator.add", "operator.remove"
  std::string peer;
  std::string op;      // the command's op; never its arguments
  std::string job;
  std::string subject;  // what else the action was about (the operator added or removed)
  int64_t seq = 0;      // the row's place in the audit, set when read
  bool operator==(const AuditEntry&) const = default;
};
using Audit = std::optional<AuditEntry>;

struct NewJob {
  std::string id;  // the command's id
  std::string peer;
  std::string actor;
  std::string command;  // JSON, stored byte for byte
  int64_t created = 0;
  int64_t expires = 0;
  Audit audit;  // written with the job
};

// The operator portal's sign-in limits. Counted per email and client
// address, so that requests from one address cannot use up another
// address's budget for the same email.
struct LoginLimits {
  int64_t window = 60 * 60 * 1000;
  // Requests per address within the window, whatever the email.
  int perAddress = 20;
  // Codes per (email, address) within the window.
  int perPair = 5;
  // Codes per email within the window from all addresses together; beyond
  // it a new code waits until the email's newest is spacing old. This only
  // slows: some address can always get a code after the spacing.
  int perEmail = 10;
  int64_t spacing = 30 * 1000;
  // Wrong codes for an email within failureWindow before its codes are
  // dropped and it pauses; every further wrong code within the window
  // pauses it again.
  int failures = 10;
  int64_t failureWindow = 24LL * 60 * 60 * 1000;
  int64_t pause = 15 * 60 * 1000;
};

// A mail waiting in the outgoing queue. Its text holds a sign-in code in
// clear: the row lives until the mail is sent, or until expires (the
// code's own end), whichever comes first.
struct OutgoingMail {
  int64_t seq = 0;
  std::string to;
  std::string subject;
  std::string text;
  int64_t expires = 0;
  int attempts = 0;  // deliveries tried before this one
};

// The operator portal's records. Codes and session tokens are kept only as
// hashes (SHA-256 hex), apart from the queued mail that carries a code.
struct LoginStart {
  std::string email;    // normalised by the caller
  std::string address;  // the client's IP address
  std::string codeHash;
  int64_t now = 0;
  int64_t expires = 0;
  OutgoingMail mail;  // queued when the code is issued
  LoginLimits limits;
};
enum class LoginStartOutcome {
  issued,
  notOperator,
  limited,  // the address's or the (email, address) pair's budget is spent
  slowed,   // the email's ceiling: too soon after its newest code
  paused,   // too many wrong codes for the email
};

struct LoginVerify {
  std::string email;
  std::string address;
  std::string codeHash;
  int64_t now = 0;
  int maxTries = 5;  // wrong codes per issued code
  LoginLimits limits;
};
enum class LoginVerifyOutcome {
  ok,
  wrong,      // a code of this email and address is still open
  noCode,     // none is (never asked, expired, used up)
  exhausted,  // this wrong code used up the last try of the last open code
  paused,     // refused unchecked: the email pauses
  tripped,    // wrong, and the email pauses from now on
};

// One page of the peer list, in id order.
struct PeerQuery {
  std::string after;   // the last id of the previous page; empty: from the start
  size_t limit = 1000;
  bool pending = true;  // include peers waiting for approval
};
struct PeerPage {
  std::vector<Peer> peers;
  std::string next;  // the cursor of the next page; empty on the last
};

// What one sweep ended or removed.
struct SweepOutcome {
  size_t expired = 0;  // jobs
  size_t nonces = 0;
  size_t pending = 0;  // pending peers not seen for kPendingRetentionMillis
};

// A test run: a plan of operations run on each of its peers, step after
// step. steps is the report's step list as JSON, kept as the runner last
// wrote it; status and reason are columns so that a run can be ended
// without its report being parsed. A running run holds a lease that its
// runner renews; a run whose lease has passed lost its runner (a restart)
// and is failed by failStaleRuns.
struct TestRun {
  std::string id;
  std::string actor;
  std::string plan;
  std::string peers;   // JSON array of peer ids
  std::string status;  // "running", "complete" or "failed"
  std::string reason;  // why a run failed without finishing its steps
  std::string steps;   // JSON array
  int64_t created = 0;
  int64_t finished = 0;
  int64_t lease = 0;
  bool operator==(const TestRun&) const = default;
};

class Store {
 public:
  virtual ~Store() = default;

  // poll: admits the call, records the nonce, creates or updates the peer
  // (a newer consent replaces the stored one and cancels the old session's
  // unfinished jobs), expires the peer's jobs whose time is up, and hands out
  // the oldest running job of this session again, else its oldest queued
  // job, if any. A pending peer is given none.
  virtual Result<PollOutcome> poll(const AgentCall& call, int64_t now) = 0;
  // result: admits the call and stores the reply of an unfinished job of
  // this peer and session; final status "ok" or "failed". (A queued job takes
  // it too: after a restore the store may have lost the hand-out, never the
  // agent its run.) A result for an unknown job is admitted and ignored.
  // With result.next an admitted peer is also handed its next job as by
  // poll, in the same transaction.
  virtual Result<ReportOutcome> report(const AgentCall& call, const ResultCall& result, int64_t now) = 0;
  // disable: admits the call and ends its session; its queued and running
  // jobs become "cancelled".
  virtual Result<Admission> disable(const AgentCall& call, int64_t now) = 0;

  // Hands out the oldest queued, unexpired job of this peer and session
  // (queued → running), or none. For held polls woken by a new job; never
  // hands a running job out again.
  virtual Result<std::optional<Job>> claim(const std::string& peer, const std::string& session, int64_t now) = 0;

  // Queues a job under the peer's current consent session, with its audit
  // row. Fails when the peer is unknown, not admitted, its consent is not
  // active, the id is not in lower case, or the id is taken.
  virtual Result<Job> addJob(const NewJob& job) = 0;
  // Revokes the peer: its current consent ends, its unfinished jobs are
  // cancelled, and every request of it is refused until approve().
  virtual Result<> revoke(const std::string& peer, int64_t now, const Audit& audit) = 0;
  // Admits a pending or revoked peer, with audit written in the same
  // transaction. False (nothing written) when it was admitted already; fails
  // for an unknown peer. A revoked peer's revoked session stays revoked: it
  // comes back with a new consent.
  virtual Result<bool> approve(const std::string& peer, const AuditEntry& audit) = 0;
  // Expires jobs whose time is up (queued: expires passed; running: expires
  // and kResultGraceMillis passed), forgets nonces older than
  // kNonceRetentionMillis and pending peers not seen for
  // kPendingRetentionMillis. For a timer: no request needs to come for it.
  virtual Result<SweepOutcome> sweep(int64_t now) = 0;

  virtual Result<std::optional<Job>> job(const std::string& id) = 0;
  // How many jobs are in each status, e.g. {{"queued", 2}, {"done", 10}};
  // statuses without jobs are left out.
  virtual Result<std::vector<std::pair<std::string, int64_t>>> jobCounts() = 0;
  virtual Result<std::optional<FrameImage>> frameImage(const std::string& jobId) = 0;
  virtual Result<std::optional<Peer>> peer(const std::string& id) = 0;
  virtual Result<std::vector<Peer>> peers() = 0;
  virtual Result<PeerPage> peerPage(const PeerQuery& query) = 0;

  // Operators allowed to sign in to the portal.
  // Adding a listed email changes nothing and writes no audit row.
  virtual Result<> addOperator(const std::string& email, int64_t now, const Audit& audit) = 0;
  // False (and no audit row) when the email was not listed. Its sessions and
  // codes end with it.
  virtual Result<bool> removeOperator(const std::string& email, const Audit& audit) = 0;
  virtual Result<std::vector<std::string>> operators() = 0;

  // Records the request (for the limits) and, for a listed email within
  // them, adds a code and queues its mail. Every code stays open for its
  // own lifetime with its own tries: a new one replaces none.
  virtual Result<LoginStartOutcome> startLogin(const LoginStart& start) = 0;
  // Checks codeHash in constant time against the open codes that this email
  // asked for from this address. A match ends every code of the email. Any
  // other answer counts as a wrong code for the email, uses one try of each
  // open code of the email and address, and may pause the email (its codes
  // dropped); while it pauses nothing is checked.
  virtual Result<LoginVerifyOutcome> verifyLogin(const LoginVerify& verify) = 0;
  virtual Result<> addSession(const std::string& tokenHash, const std::string& email, int64_t now,
                              int64_t expires) = 0;
  // The operator of an unexpired session whose email is still listed.
  virtual Result<std::optional<std::string>> sessionEmail(const std::string& tokenHash, int64_t now) = 0;
  virtual Result<> endSession(const std::string& tokenHash) = 0;

  // The outgoing mail queue. takeMail drops the mails whose time is over
  // (returned as dropped) and hands out the oldest due mail, if any, making
  // it due again only after lease, so that one sender at a time tries it.
  // The sender then calls mailSent, or retryMail with the next try's time.
  struct MailTake {
    std::optional<OutgoingMail> mail;
    std::vector<OutgoingMail> dropped;
  };
  virtual Result<MailTake> takeMail(int64_t now, int64_t lease) = 0;
  virtual Result<> mailSent(int64_t seq) = 0;
  virtual Result<> retryMail(int64_t seq, int64_t nextTry) = 0;

  // An audit row for an event that changes nothing else; a change writes its
  // row through its own method, in its own transaction.
  virtual Result<> addAudit(const AuditEntry& entry) = 0;
  // Newest first.
  virtual Result<std::vector<AuditEntry>> audit(size_t limit) = 0;
  // Oldest first: the rows written at or after since whose seq is above
  // afterSeq, at most limit of them (a reader pages on the last seq).
  virtual Result<std::vector<AuditEntry>> auditSince(int64_t since, int64_t afterSeq, size_t limit) = 0;

  // Test runs. addRun fails when the id is taken.
  virtual Result<> addRun(const TestRun& run, const Audit& audit) = 0;
  // Writes a running run's steps, status, finished time and lease; false
  // (nothing written) when the run is no longer running.
  virtual Result<bool> updateRun(const TestRun& run) = 0;
  virtual Result<std::optional<TestRun>> run(const std::string& id) = 0;
  // Newest first.
  virtual Result<std::vector<TestRun>> runs(size_t limit) = 0;
  // Fails every running run whose lease is before `before`, with reason;
  // returns how many.
  virtual Result<size_t> failStaleRuns(int64_t before, int64_t now, const std::string& reason) = 0;

  // Called with the peer's id whenever a job is queued for it, by this store
  // or by another writer of the same database. Set once, before serving;
  // fails when the engine cannot watch for other writers.
  virtual Result<> setJobQueuedHook(std::function<void(const std::string& peer)> hook) = 0;
  // Called with the peer's id after jobs of that peer reached a final status
  // (a result stored, cancelled, expired): by this store, and on PostgreSQL
  // by every instance of the database; SQLite has one serving process,
  // which announces its own changes. Set once, before serving; the same
  // rules as the job-queued hook.
  virtual Result<> setJobEndedHook(std::function<void(const std::string& peer)> hook) = 0;
};

struct OpenOptions {
  // SQLite: take the file's owner lock; a second owner is refused. The
  // serving process owns the file; admin commands open it without the lock.
  bool exclusive = false;
};

// Opens the store named by url: "postgres://…" or "postgresql://…" selects
// PostgreSQL; anything else is a SQLite file path ("sqlite:" prefix optional).
// Creates or migrates the schema.
Result<std::unique_ptr<Store>> open(const std::string& url, OpenOptions options = {});

Result<std::unique_ptr<Store>> openSqlite(const std::string& path, OpenOptions options = {});
Result<std::unique_ptr<Store>> openPostgres(const std::string& url);

}  // namespace ostrel::cloud::store
