#include "cloud/cmd/ostrel-cloud/app.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/catalog/catalog.h"
#include "cloud/cmd/ostrel-cloud/check.h"
#include "cloud/cmd/ostrel-cloud/listen_address.h"
#include "cloud/cmd/ostrel-cloud/settings.h"
#include "cloud/metrics/metrics.h"
#include "cloud/portal/audit.h"
#include "cloud/portal/command.h"
#include "cloud/portal/mail.h"
#include "cloud/portal/model.h"
#include "cloud/portal/portal.h"
#include "cloud/portal/runs.h"
#include "cloud/queue/queue.h"
#include "cloud/queue/request.h"
#include "cloud/store/job_json.h"
#include "cloud/store/maintenance.h"
#include "cloud/store/store.h"
#include "core/context/clock.h"
#include "core/errors/macros.h"
#include "core/flags/flags.h"
#include "core/http/json_reply.h"
#include "core/http/server.h"
#include "core/json/json.h"
#include "core/json/raw.h"
#include "core/log/log.h"
#include "core/modules/configfile/configfile.h"
#include "core/modules/devcert/devcert.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/id.h"
#include "core/modules/testcontrolwire/wire.h"
#include "core/platform/user.h"
#include "core/stop/stop.h"
#include "core/strings/strings.h"
#include "core/sync/mutex.h"

namespace ostrel::cloud::app {
namespace {
namespace tcw = testcontrolwire;

// How long a job queued from the command line may wait for its agent and
// run: its `expires`.
constexpr int64_t kCliJobLifetimeMillis = 10 * 60 * 1000;

struct Flags {
  std::string listen, data, tlsCert, tlsKey, database, catalogDir, smtp, smtpFrom;
  std::string assistantUrl, assistantModel, assistantTimeout;
  std::string enroll, maxConnections, maxHeld, maxHeldPerPeer;
  std::string config, logFormat, metrics, operators;
};

// How long a stop waits for the requests in flight once held polls are
// answered; the systemd unit's TimeoutStopSec leaves room above it.
constexpr auto kDrainTime = std::chrono::seconds(10);
// check warns of a certificate that expires within this many days.
constexpr int kCertificateWarnDays = 14;

// Defaults of the caps. A held poll costs about 72 KiB (mostly its TLS
// connection), so 10,000 of them stay well under 1 GiB; the connection cap
// leaves room above them for operators and agents between polls.
constexpr size_t kDefaultMaxConnections = 12000;
constexpr size_t kDefaultMaxHeld = 10000;
constexpr size_t kDefaultMaxHeldPerPeer = 2;
// Descriptors the process needs besides its connections (database, logs,
// mail, the listener).
constexpr rlim_t kSpareDescriptors = 256;

// A count flag: decimal digits only, within [1, max].
Result<size_t> countFlag(const char* name, const std::string& text, size_t max) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > max)
    return fail(strf("-%s must be a number from 1 to %zu", name, max));
  return n;
}

// Each connection holds a descriptor: the soft limit is raised towards the
// hard one, and a limit below the cap is said in the log.
void fitDescriptors(size_t connections, log::Logger& logger) {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t want = static_cast<rlim_t>(connections) + kSpareDescriptors;
  if (r.rlim_cur < want && r.rlim_cur != RLIM_INFINITY) {
    r.rlim_cur = (r.rlim_max == RLIM_INFINITY || r.rlim_max > want) ? want : r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want)
    logger.write("descriptor limit below the connection cap",
                 {{"limit", std::to_string(r.rlim_cur)}, {"max_connections", std::to_string(connections)}});
}

// The environment variable that holds the assistant's API key: a flag would
// show it in the process list.
constexpr const char* kAssistantKeyVariable = "OSTREL_ASSISTANT_KEY";

// The assistant's model, or null for the offline summary. The key is read
// from the environment and goes nowhere but into the model's requests.
Result<std::unique_ptr<portal::Model>> assistantModel(const Flags& f, log::Logger& logger) {
  char* end = nullptr;
  long seconds = std::strtol(f.assistantTimeout.c_str(), &end, 10);
  if (f.assistantTimeout.empty() || *end != '\0' || seconds < 1 || seconds > 600)
    return fail("-assistant-timeout must be 1 to 600 seconds");
  if (f.assistantUrl.empty()) return std::unique_ptr<portal::Model>();
  const char* key = std::getenv(kAssistantKeyVariable);
  if (!key || !*key) {
    logger.write("assistant offline", {{"reason", std::string(kAssistantKeyVariable) + " is not set"}});
    return std::unique_ptr<portal::Model>();
  }
  portal::ModelOptions o;
  o.url = f.assistantUrl;
  o.model = f.assistantModel;
  o.key = key;
  o.timeout = std::chrono::seconds(seconds);
  return portal::chatCompletionsModel(std::move(o));
}

Result<std::string> dataDir(const Flags& f) {
  if (!f.data.empty()) return f.data;
  OSTREL_ASSIGN_OR_RETURN(auto home, platform::dataHome());
  return home + "/Ostrel/cloud";
}

// The data directory is made 0700 when missing; an existing one is left as
// it is unless other users may write to it.
Result<std::string> databaseUrl(const Flags& f) {
  if (!f.database.empty()) return f.database;
  OSTREL_ASSIGN_OR_RETURN(auto data, dataDir(f));
  OSTREL_TRY(configfile::MakePrivateDir(data));
  return data + "/cloud.db";
}

// A time for --since: Unix milliseconds, or RFC 3339 ("2026-01-02T15:04:05Z",
// fractions of a second and a "+hh:mm"/"-hh:mm" offset allowed).
std::optional<int64_t> parseTime(const std::string& text) {
  auto digitsAt = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos)
    return std::strtoll(text.c_str(), nullptr, 10);
  auto y = digitsAt(0, 4), mo = digitsAt(5, 2), d = digitsAt(8, 2), h = digitsAt(11, 2), mi = digitsAt(14, 2),
       se = digitsAt(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t millis = 0;
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
    if (i == start) return std::nullopt;
    std::string frac = text.substr(start, std::min<size_t>(3, i - start));
    while (frac.size() < 3) frac += '0';
    millis = std::stoi(frac);
  }
  int64_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    i++;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    auto oh = digitsAt(i + 1, 2), om = digitsAt(i + 4, 2);
    if (!oh || !om || i + 3 >= text.size() || text[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (text[i] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  return (static_cast<int64_t>(timegm(&tm)) - offset) * 1000 + millis;
}

// The actor that the command line's changes are audited under.
std::string cliActor() { return "cli:" + platform::userName(); }

// The database named for logs: never the URL itself, which may hold a
// password.
std::string databaseKind(const std::string& url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) return "postgresql";
  return "sqlite " + url;
}

json::Value peerJson(const store::Peer& p) {
  json::Value v = json::Value::object();
  v["peer"] = p.id;
  v["name"] = p.name;
  v["os"] = p.os;
  v["version"] = p.version;
  v["computer_control"] = p.computerControl;
  v["session"] = p.session;
  v["consented"] = p.consented;
  v["state"] = p.sessionState;
  v["enrolment"] = p.enrolment;
  v["first_seen"] = p.firstSeen;
  v["seen"] = p.seen;
  return v;
}

Result<> jobAdd(store::Store& st, const std::string& peer, const std::string& commandText, FILE* out) {
  const std::string actor = cliActor();
  std::string text(strings::Trim(commandText, strings::Space::json));
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail("command must be one JSON object");
  OSTREL_ASSIGN_OR_RETURN(auto cmd, portal::queuedCommand(text));
  int64_t now = Clock::real().nowMillis();
  store::NewJob nj{cmd.id, peer, actor, cmd.text, now, now + kCliJobLifetimeMillis};
  nj.audit = store::AuditEntry{now, actor, "job", peer, cmd.op, cmd.id};
  OSTREL_ASSIGN_OR_RETURN(auto job, st.addJob(nj));
  fprintf(out, "%s\n", store::JobJSON(job).c_str());
  return {};
}

// The log in the chosen format: JSON lines (the default) or text lines.
Result<std::unique_ptr<log::Logger>> makeLogger(const std::string& format, FILE* err) {
  if (format == "json") return std::unique_ptr<log::Logger>(new log::StreamLogger(err));
  if (format == "text") return std::unique_ptr<log::Logger>(new log::TextLogger(err, "ostrel-cloud"));
  return fail("-log-format must be json or text");
}

// Makes the store's operators exactly those of the -operators list; logs
// and audits each change under the actor "settings".
Result<> syncOperators(store::Store& st, const std::string& list, log::Logger& logger) {
  std::vector<std::string> wanted;
  std::string word;
  for (size_t i = 0; i <= list.size(); i++) {
    char c = i < list.size() ? list[i] : ',';
    if (c != ',' && c != ' ' && c != '\t') {
      word += c;
      continue;
    }
    if (word.empty()) continue;
    std::string email = portal::normalEmail(word);
    if (email.empty()) return fail(strf("-operators: %s is not an email address", word.c_str()));
    if (std::find(wanted.begin(), wanted.end(), email) == wanted.end()) wanted.push_back(email);
    word.clear();
  }
  if (wanted.empty()) return fail("-operators names no address");
  OSTREL_ASSIGN_OR_RETURN(auto have, st.operators());
  int64_t now = Clock::real().nowMillis();
  for (const auto& e : wanted) {
    if (std::find(have.begin(), have.end(), e) != have.end()) continue;
    store::AuditEntry audit{now, "settings", "operator.add", "", "", ""};
    audit.subject = e;
    OSTREL_TRY(st.addOperator(e, now, audit));
    logger.write("operator added", {{"email", e}, {"by", "settings"}});
  }
  for (const auto& e : have) {
    if (std::find(wanted.begin(), wanted.end(), e) != wanted.end()) continue;
    store::AuditEntry audit{now, "settings", "operator.remove", "", "", ""};
    audit.subject = e;
    OSTREL_TRY(st.removeOperator(e, audit));
    logger.write("operator removed", {{"email", e}, {"by", "settings"}});
  }
  return {};
}

// Serves GET /metrics in the Prometheus text format.
http::Response metricsReply(const http::Request& r, metrics::Metrics& m) {
  if (r.path != "/metrics") return http::plainText(404, "404 page not found");
  if (r.method != "GET" && r.method != "HEAD") return http::plainText(405, "405 method not allowed");
  http::Response out;
  out.status = 200;
  out.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  out.body = m.render();
  out.omitBody = r.method == "HEAD";
  return out;
}

// Re-reads the settings as at start (file, then command line).
using Reread = std::function<Result<Flags>()>;

Result<> serve(const Flags& f, const std::string& url, FILE* err, const Reread& reread) {
  // Taken from the start, so that an interrupt during start-up still ends
  // the service in order.
  stop::Watch watch(Context::withCancel(Context::background()));
  OSTREL_ASSIGN_OR_RETURN(auto baseLogger, makeLogger(f.logFormat, err));
  if (f.tlsCert.empty() != f.tlsKey.empty()) return fail("-tls-cert and -tls-key go together");
  bool tls = !f.tlsCert.empty();
  auto listen = parseListenAddress(f.listen);
  if (!listen) return fail(listen.error());
  const std::string& host = listen->host;
  const uint16_t port = listen->port;
  // Plain HTTP carries the agents' envelopes and the operators' cookies in
  // the clear: only on a loopback address.
  if (!tls && host != "127.0.0.1")
    return fail("plain HTTP is served on 127.0.0.1 only; give -tls-cert and -tls-key to serve other addresses");
  store::Enrolment enrolment = defaultEnrolment(host);
  if (f.enroll == "open") enrolment = store::Enrolment::open;
  else if (f.enroll == "approve") enrolment = store::Enrolment::approve;
  else if (!f.enroll.empty()) return fail("-enroll must be open or approve");
  auto maxConnections = countFlag("max-connections", f.maxConnections, 1000000);
  if (!maxConnections) return fail(maxConnections.error());
  auto maxHeld = countFlag("max-held-polls", f.maxHeld, 1000000);
  if (!maxHeld) return fail(maxHeld.error());
  auto maxHeldPerPeer = countFlag("max-held-per-peer", f.maxHeldPerPeer, 100);
  if (!maxHeldPerPeer) return fail(maxHeldPerPeer.error());
  std::optional<ListenAddress> metricsAddress;
  if (!f.metrics.empty()) {
    auto m = parseListenAddress(f.metrics);
    if (!m) return fail(wrapf(m.error(), "-metrics"));
    metricsAddress = *m;
  }
  // The metrics count what the log records: every event passes them by.
  std::unique_ptr<metrics::Metrics> meter;
  std::optional<metrics::ObservingLogger> observing;
  // Declared in the order of their lives: the store outlives the queue.
  std::unique_ptr<store::Store> stOwner;
  std::shared_ptr<queue::Queue> queueRef;  // set once the queue runs; read by the gauges
  if (metricsAddress) {
    metrics::Sources sources;
    sources.heldPolls = [&queueRef] { return queueRef ? queueRef->held() : size_t{0}; };
    sources.connectedAgents = [&queueRef] { return queueRef ? queueRef->heldPeers() : size_t{0}; };
    sources.jobCounts = [&stOwner]() -> Result<std::vector<std::pair<std::string, int64_t>>> {
      if (!stOwner) return std::vector<std::pair<std::string, int64_t>>{};
      return stOwner->jobCounts();
    };
    meter = std::make_unique<metrics::Metrics>(std::move(sources));
    observing.emplace(*baseLogger, *meter);
  }
  log::Logger& logger = observing ? static_cast<log::Logger&>(*observing) : *baseLogger;
  fitDescriptors(*maxConnections, logger);

  OSTREL_ASSIGN_OR_RETURN(stOwner, store::open(url, {.exclusive = true}));
  auto& st = stOwner;
  if (!f.operators.empty()) OSTREL_TRY(syncOperators(*st, f.operators, logger));
  queue::Options queueOptions;
  queueOptions.maxHeld = *maxHeld;
  queueOptions.maxHeldPerPeer = *maxHeldPerPeer;
  queueOptions.enrolment = enrolment;
  OSTREL_ASSIGN_OR_RETURN(auto q, queue::Queue::start(*st, Clock::real(), logger, queueOptions));
  queueRef = std::shared_ptr<queue::Queue>(std::move(q));
  std::optional<catalog::Host> catalogHost;
  if (!f.catalogDir.empty()) catalogHost.emplace(f.catalogDir);
  OSTREL_ASSIGN_OR_RETURN(auto data, dataDir(f));
  std::unique_ptr<portal::Mailer> mailer;
  std::string mail;
  if (!f.smtp.empty()) {
    if (f.smtpFrom.empty()) return fail("-smtp needs -smtp-from");
    mailer = portal::smtpMailer(f.smtp, f.smtpFrom);
    mail = "smtp";
  } else {
    mailer = portal::outboxMailer(data + "/outbox", logger);
    mail = "outbox " + data + "/outbox";
  }
  OSTREL_ASSIGN_OR_RETURN(auto model, assistantModel(f, logger));
  // The SQLite file has one owner, this process: every run still marked
  // running lost its runner. A shared database is left to the leases.
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    int64_t now = Clock::real().nowMillis();
    OSTREL_ASSIGN_OR_RETURN(auto ended, st->failStaleRuns(INT64_MAX, now, portal::kRunInterrupted));
    if (ended) logger.write("runs interrupted", {{"count", std::to_string(ended)}});
  }
  portal::Portal operatorPortal(*st, Clock::real(), logger, *mailer, {}, model.get());

  http::ListenerOptions options;
  options.workers = 16;
  options.bodyLimit = queue::kBodyLimit;
  options.readTimeout = std::chrono::milliseconds(30000);
  // Over the cap a connection is closed at once rather than left in the
  // backlog: agents back off and retry, and a flood holds nothing.
  options.maxConnections = *maxConnections;
  options.closeOverLimit = true;
  if (tls) options.tls = http::ListenerOptions::Tls{f.tlsCert, f.tlsKey};
  // An oversized agent request is refused with the queue's JSON error before
  // its body is read.
  options.admit = [](const http::Request& r) { return queue::admitHeader(r); };
  queue::Queue& queue = *queueRef;
  // Files and the rest block briefly: they run on the server's pool.
  // The server's and the pool's own lines go to the log too; both are
  // closed before the logger goes.
  auto logLine = [&logger](const std::string& line) { logger.write(line, {}); };
  options.log = logLine;
  auto pool = std::make_shared<http::Dispatcher>(options.workers, logLine);
  options.dispatcher = pool;
  http::AsyncHandler blocking = http::async(
      [&](const http::Request& r) -> http::Response {
        if (portal::Portal::handles(r)) return operatorPortal.handle(r);
        if (catalogHost && catalog::Host::handles(r)) return catalogHost->serve(r);
        return http::plainText(404, "404 page not found");
      },
      pool);
  // The agent queue answers through the responder: a held poll holds a
  // timer, not a thread, and ends with its request's Context. So does the
  // portal's held read of a job, once a pool thread has checked it.
  http::AsyncHandler handler = [&queue, &operatorPortal, pool, blocking](std::shared_ptr<const http::Request> r,
                                                                         http::Responder respond) {
    if (r->path == tcw::kAgentPath) return queue.handle(*r, respond);
    if (portal::Portal::holds(*r)) {
      if (!pool->submit([&operatorPortal, r, respond] { operatorPortal.serve(*r, respond); }))
        respond(http::JSONError(503, "shutting down"));
      return;
    }
    blocking(std::move(r), std::move(respond));
  };
  OSTREL_ASSIGN_OR_RETURN(auto server, http::Listener::listen(host, port, handler, options));
  std::unique_ptr<http::Listener> metricsServer;
  if (metricsAddress) {
    http::ListenerOptions mo;
    mo.workers = 2;
    mo.log = logLine;
    metrics::Metrics& m = *meter;
    auto scrape = [&m](const http::Request& r) { return metricsReply(r, m); };
    OSTREL_ASSIGN_OR_RETURN(
        metricsServer, http::Listener::listen(metricsAddress->host, metricsAddress->port, http::Handler(scrape), mo),
        "metrics");
    logger.write("metrics listening", {{"address", metricsServer->address()}});
  }
  // A hang-up re-reads the settings: the certificate and key (for new
  // connections; open ones and held polls go on) and the operator list.
  // Other settings take effect at the next start.
  sync::Mutex reloadMu;
  bool serving = true;  // guarded by reloadMu; false once the stop began
  watch.onHangup([&] {
    sync::Lock lock(reloadMu);
    if (!serving) return;
    auto again = reread();
    if (!again) {
      logger.write("reload failed", {{"error", again.error().text()}});
      return;
    }
    if (tls) {
      if (again->tlsCert.empty() || again->tlsKey.empty()) {
        logger.write("reload failed", {{"error", "-tls-cert and -tls-key are needed while serving TLS"}});
        return;
      }
      if (auto r = server->reloadTls({again->tlsCert, again->tlsKey}); !r) {
        logger.write("reload failed", {{"error", r.error().text()}});
        return;
      }
    }
    if (!again->operators.empty()) {
      if (auto r = syncOperators(*st, again->operators, logger); !r) {
        logger.write("reload failed", {{"error", r.error().text()}});
        return;
      }
    }
    logger.write("settings reloaded", {{"certificate", tls ? again->tlsCert : ""}});
  });
  logger.write("listening", {{"address", server->address()},
                             {"scheme", tls ? "https" : "http"},
                             {"database", databaseKind(url)},
                             {"enrolment", enrolment == store::Enrolment::open ? "open" : "approve"},
                             {"catalog", f.catalogDir},
                             {"mail", mail},
                             {"assistant", model ? "model" : "offline"}});

  std::string sig = watch.wait();
  {
    sync::Lock lock(reloadMu);
    serving = false;
  }
  auto stopStarted = std::chrono::steady_clock::now();
  logger.write("stopping", {{"signal", sig}});
  // A graceful stop: no new connections; held polls are answered with no
  // job; the requests in flight get up to kDrainTime to finish; then the
  // listener and every connection close.
  server->stopAccepting();
  queue.close();
  bool drained = server->waitIdle(kDrainTime);
  operatorPortal.close();
  server->close();
  pool->close();
  if (metricsServer) metricsServer->close();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopStarted);
  logger.write("stopped", {{"drained", drained ? "true" : "false"}, {"millis", std::to_string(took.count())}});
  return {};
}

void declareFlags(flags::FlagSet& fs, Flags& f) {
  fs.text("config", &f.config, "",
          "settings file: a NAME = VALUE line per flag; flags given here override it (the packaged service's: "
          "/etc/ostrel-cloud/cloud.conf)");
  fs.text("listen", &f.listen, "127.0.0.1:8443", "address to serve on (ADDR:PORT)");
  fs.text("data", &f.data, "", "data directory (default <data home>/Ostrel/cloud)");
  fs.text("tls-cert", &f.tlsCert, "", "TLS certificate chain (PEM); re-read on SIGHUP");
  fs.text("tls-key", &f.tlsKey, "", "TLS private key (PEM); re-read on SIGHUP");
  fs.text("database", &f.database, "", "database: a SQLite file (default <data>/cloud.db) or postgres://...");
  fs.text("catalog-dir", &f.catalogDir, "", "folder served under /platform/ (catalog.json and packages)");
  fs.text("smtp", &f.smtp, "", "SMTP server for sign-in codes (smtp://HOST:PORT with STARTTLS, or smtps://...); "
                               "default: a development outbox under <data>/outbox");
  fs.text("smtp-from", &f.smtpFrom, "", "sender address of sign-in mails");
  fs.text("assistant-url", &f.assistantUrl, "",
          "HTTPS chat-completions address of the assistant's model (key in OSTREL_ASSISTANT_KEY); "
          "default: offline summaries");
  fs.text("assistant-model", &f.assistantModel, "deepseek-chat", "model name sent to the assistant's endpoint");
  fs.text("assistant-timeout", &f.assistantTimeout, "60", "seconds to wait for the assistant's model");
  fs.text("enroll", &f.enroll, "",
          "how new plugin bases enrol: open (admitted at once) or approve (pending until `peers approve`); "
          "default: open on a loopback address, approve on any other");
  fs.text("max-connections", &f.maxConnections, std::to_string(kDefaultMaxConnections),
          "connections served at once; further ones are closed at once");
  fs.text("max-held-polls", &f.maxHeld, std::to_string(kDefaultMaxHeld),
          "agent polls held at once; beyond it a poll without a job is answered 503");
  fs.text("max-held-per-peer", &f.maxHeldPerPeer, std::to_string(kDefaultMaxHeldPerPeer),
          "polls held at once per plugin base; a newer one replaces the oldest");
  fs.text("log-format", &f.logFormat, "json", "log lines as json (one object per event) or text");
  fs.text("metrics", &f.metrics, "",
          "address (ADDR:PORT, e.g. 127.0.0.1:9464) to serve GET /metrics on, in the Prometheus text format; "
          "default: off");
  fs.text("operators", &f.operators, "",
          "operators' email addresses, comma-separated: when set, the operator list is made exactly these at "
          "start and on SIGHUP");
}

// The parser has printed the problem and the usage.
constexpr const char* kBadFlags = "bad flags";

// The settings: those of the file -config names, then the command line's
// over them. Parse errors and the
// usage go to err.
struct Loaded {
  Flags flags;
  std::vector<std::string> rest;
  std::string usage;
  std::string settingsFile;  // the file read; empty when none
};
Result<Loaded> load(const std::vector<std::string>& args, FILE* err) {
  Loaded l;
  std::vector<std::string> all;
  {
    Flags scratch;
    flags::FlagSet names("ostrel-cloud", err);
    declareFlags(names, scratch);
    // Only a file named by -config is read: a program started without it
    // (a test's, a developer's) never picks up the packaged service's.
    auto given = configFlag(args);
    std::string path = given.value_or("");
    if (!path.empty()) {
      auto text = configfile::Read(path, 1 << 20);
      if (!text) return fail(wrapf(text.error(), "settings"));
      OSTREL_ASSIGN_OR_RETURN(auto settings, parseSettings(path, *text, names.names()));
      all = settingsAsFlags(settings);
      l.settingsFile = path;
    }
  }
  all.insert(all.end(), args.begin(), args.end());
  flags::FlagSet fs("ostrel-cloud", err);
  declareFlags(fs, l.flags);
  if (auto p = fs.parse(all); !p)
    return fail(p.error().text() == flags::kHelpRequested ? flags::kHelpRequested : kBadFlags);
  l.rest = fs.rest();
  l.usage = fs.usage();
  return l;
}

// The findings of `check`: the settings, the certificate, the store and its
// schema. Prints one line each; false when any is a problem.
bool check(const Loaded& l, FILE* out) {
  const Flags& f = l.flags;
  std::vector<Finding> found;
  using Lv = Finding::Level;
  found.push_back(
      {Lv::ok, l.settingsFile.empty() ? "settings: no settings file, flags only" : "settings: " + l.settingsFile});
  auto listen = parseListenAddress(f.listen);
  if (!listen) found.push_back({Lv::problem, listen.error().text()});
  if (!f.metrics.empty())
    if (auto m = parseListenAddress(f.metrics); !m) found.push_back({Lv::problem, "-metrics: " + m.error().text()});
  if (auto lg = makeLogger(f.logFormat, stderr); !lg) found.push_back({Lv::problem, lg.error().text()});
  if (f.enroll != "" && f.enroll != "open" && f.enroll != "approve")
    found.push_back({Lv::problem, "-enroll must be open or approve"});
  for (auto [name, value, max] : {std::tuple{"max-connections", &f.maxConnections, size_t{1000000}},
                                  std::tuple{"max-held-polls", &f.maxHeld, size_t{1000000}},
                                  std::tuple{"max-held-per-peer", &f.maxHeldPerPeer, size_t{100}}})
    if (auto n = countFlag(name, *value, max); !n) found.push_back({Lv::problem, n.error().text()});
  if (!f.smtp.empty() && f.smtpFrom.empty()) found.push_back({Lv::problem, "-smtp needs -smtp-from"});
  if (f.tlsCert.empty() != f.tlsKey.empty()) {
    found.push_back({Lv::problem, "-tls-cert and -tls-key go together"});
  } else if (f.tlsCert.empty()) {
    if (listen && listen->host != "127.0.0.1")
      found.push_back({Lv::problem, "plain HTTP is served on 127.0.0.1 only; give -tls-cert and -tls-key"});
    else found.push_back({Lv::warning, "no certificate: plain HTTP on 127.0.0.1"});
  } else {
    auto c = checkCertificate(f.tlsCert, f.tlsKey, Clock::real().nowMillis() / 1000, kCertificateWarnDays);
    found.insert(found.end(), c.begin(), c.end());
  }
  if (!f.catalogDir.empty()) {
    auto there = configfile::Exists(f.catalogDir + "/catalog.json");
    if (!there || !*there) found.push_back({Lv::problem, "catalog: no catalog.json in " + f.catalogDir});
    else found.push_back({Lv::ok, "catalog: " + f.catalogDir});
  }
  std::string url = f.database;
  if (url.empty()) {
    auto data = dataDir(f);
    if (!data) found.push_back({Lv::problem, data.error().text()});
    else url = *data + "/cloud.db";
  }
  if (!url.empty()) {
    std::string what = databaseKind(url);
    auto sqlitePath = url.starts_with("sqlite:") ? url.substr(7) : url;
    auto missing = !store::isPostgresUrl(url) && !configfile::Exists(sqlitePath).value_or(true);
    auto state = store::schemaState(url);
    if (missing) {
      found.push_back({Lv::warning, "store: no database yet at " + sqlitePath + "; it is made at the first start"});
    } else if (!state) {
      found.push_back({Lv::problem, "store " + what + " unreachable: " + state.error().text()});
    } else if (state->found > state->expected) {
      found.push_back(
          {Lv::problem, strf("store %s: schema version %lld is newer than this program's %lld", what.c_str(),
                             static_cast<long long>(state->found), static_cast<long long>(state->expected))});
    } else if (state->found < state->expected) {
      found.push_back(
          {Lv::warning, strf("store %s: schema version %lld; the next start migrates it to %lld", what.c_str(),
                             static_cast<long long>(state->found), static_cast<long long>(state->expected))});
    } else {
      found.push_back({Lv::ok, strf("store %s: reachable, schema version %lld", what.c_str(),
                                    static_cast<long long>(state->found))});
    }
  }
  bool ok = true;
  for (const auto& x : found) {
    const char* tag = x.level == Lv::ok ? "ok     " : x.level == Lv::warning ? "warning" : "FAIL   ";
    if (x.level == Lv::problem) ok = false;
    fprintf(out, "%s %s\n", tag, x.text.c_str());
  }
  fprintf(out, "%s\n", ok ? "check passed" : "check FAILED");
  return ok;
}

}  // namespace

store::Enrolment defaultEnrolment(std::string_view host) {
  if (host == "localhost") return store::Enrolment::open;
  in_addr a{};
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return store::Enrolment::open;
  return store::Enrolment::approve;
}

int Run(const std::vector<std::string>& args, FILE* out, FILE* err) {
  auto failWith = [&](const Error& e) {
    fprintf(err, "ostrel-cloud: %s\n", e.text().c_str());
    return 1;
  };
  auto loaded = load(args, err);
  if (!loaded) {
    if (loaded.error().text() == flags::kHelpRequested) return 0;
    if (loaded.error().text() == kBadFlags) return 2;
    return failWith(loaded.error());
  }
  const Flags& f = loaded->flags;
  const auto& rest = loaded->rest;

  if (rest.empty()) {
    auto url = databaseUrl(f);
    if (!url) return failWith(url.error());
    // A hang-up reads the settings again as they were read now; the parser's
    // complaints go nowhere (the reload logs the error).
    Reread reread = [args]() -> Result<Flags> {
      FILE* sink = fopen("/dev/null", "w");
      auto l = load(args, sink ? sink : stderr);
      if (sink) fclose(sink);
      if (!l) return fail(l.error());
      return l->flags;
    };
    auto s = serve(f, *url, err, reread);
    return s ? 0 : failWith(s.error());
  }

  const std::string& cmd = rest[0];
  auto usage = [&](const char* text) {
    fprintf(err, "usage: ostrel-cloud [flags] %s\n", text);
    return 2;
  };
  if (cmd == "dev-cert") {
    // dev-cert [--force] [--valid-days N] [--backdate-hours N] DIR: the
    // switches before or after the folder, with one or two dashes, a number
    // as the next word or after "=". The two numbers are for test set-ups
    // whose clients step their clocks; they set both certificates' window.
    const char* usageText = "dev-cert [--force] [--valid-days N] [--backdate-hours N] DIR";
    std::vector<std::string> words;
    devcert::Options options;
    for (size_t i = 1; i < rest.size(); i++) {
      std::string w = rest[i];
      if (!w.starts_with("-")) {
        words.push_back(w);
        continue;
      }
      std::string name = w.substr(w.starts_with("--") ? 2 : 1), value;
      bool hasValue = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
      if (name == "force" && !hasValue) {
        options.force = true;
        continue;
      }
      if (name != "valid-days" && name != "backdate-hours") return usage(usageText);
      if (!hasValue) {
        if (++i == rest.size()) return usage(usageText);
        value = rest[i];
      }
      long n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 36500) return usage(usageText);
      if (name == "valid-days") {
        options.caValidity = options.serverValidity = std::chrono::days(n);
      } else {
        options.backdate = std::chrono::hours(n);
      }
    }
    if (words.size() != 1) return usage(usageText);
    auto files = devcert::MakeDevCert(words[0], options);
    if (!files) return failWith(files.error());
    fprintf(out,
            "Made a development CA and a server certificate for localhost, 127.0.0.1 and ::1 in %s.\n"
            "Serve with:  ostrel-cloud -tls-cert %s -tls-key %s\n"
            "Clients trust the CA through SSL_CERT_FILE, for example:\n"
            "  SSL_CERT_FILE=%s ostrel-base -cloud https://127.0.0.1:8443\n",
            words[0].c_str(), files->serverCert.c_str(), files->serverKey.c_str(), files->ca.c_str());
    return 0;
  }

  if (cmd == "check") {
    if (rest.size() != 1) return usage("check");
    return check(*loaded, out) ? 0 : 1;
  }
  if (cmd == "backup" || cmd == "restore") {
    if (rest.size() != 2) return usage(cmd == "backup" ? "backup FILE" : "restore FILE");
    auto url = databaseUrl(f);
    if (!url) return failWith(url.error());
    if (store::isPostgresUrl(*url))
      return failWith(Error("a PostgreSQL store is backed up and restored with pg_dump and pg_restore"));
    std::string path = url->starts_with("sqlite:") ? url->substr(7) : *url;
    if (cmd == "backup") {
      auto r = store::backupSqlite(path, rest[1]);
      if (!r) return failWith(r.error());
      fprintf(out, "backed up %s to %s\n", path.c_str(), rest[1].c_str());
      return 0;
    }
    auto r = store::restoreSqlite(rest[1], path);
    if (!r) return failWith(r.error());
    fprintf(out, "restored %s from %s\n", path.c_str(), rest[1].c_str());
    return 0;
  }

  auto url = databaseUrl(f);
  if (!url) return failWith(url.error());
  auto openStore = [&]() { return store::open(*url); };
  if (cmd == "job" && rest.size() == 4 && rest[1] == "add") {
    auto st = openStore();
    if (!st) return failWith(st.error());
    auto r = jobAdd(**st, rest[2], rest[3], out);
    return r ? 0 : failWith(r.error());
  }
  if (cmd == "job" && rest.size() == 3 && rest[1] == "show") {
    auto st = openStore();
    if (!st) return failWith(st.error());
    auto j = (*st)->job(rest[2]);
    if (!j) return failWith(j.error());
    if (!*j) return failWith(Error(strf("job %s not found", rest[2].c_str())));
    fprintf(out, "%s\n", store::JobJSON(**j).c_str());
    return 0;
  }
  if (cmd == "job") return usage("job add PEER COMMAND-JSON | job show ID");
  if (cmd == "peers" && rest.size() == 3 && rest[1] == "approve") {
    auto st = openStore();
    if (!st) return failWith(st.error());
    std::string actor = cliActor();
    auto r = (*st)->approve(rest[2], {Clock::real().nowMillis(), actor, "approve", rest[2], "", ""});
    if (!r) return failWith(r.error());
    fprintf(out, "%s\n", *r ? "approved" : "already admitted");
    return 0;
  }
  if (cmd == "peers") {
    if (rest.size() != 1) return usage("peers | peers approve PEER");
    auto st = openStore();
    if (!st) return failWith(st.error());
    auto peers = (*st)->peers();
    if (!peers) return failWith(peers.error());
    json::Value list = json::Value::array();
    for (const auto& p : *peers) list.push_back(peerJson(p));
    fprintf(out, "%s\n", json::dump(list).c_str());
    return 0;
  }
  if (cmd == "operator") {
    bool list = rest.size() == 2 && rest[1] == "list";
    bool change = rest.size() == 3 && (rest[1] == "add" || rest[1] == "remove");
    if (!list && !change) return usage("operator add EMAIL | operator remove EMAIL | operator list");
    auto st = openStore();
    if (!st) return failWith(st.error());
    if (list) {
      auto ops = (*st)->operators();
      if (!ops) return failWith(ops.error());
      for (const auto& e : *ops) fprintf(out, "%s\n", e.c_str());
      return 0;
    }
    std::string email = portal::normalEmail(rest[2]);
    if (email.empty()) return failWith(Error(strf("%s is not an email address", rest[2].c_str())));
    int64_t now = Clock::real().nowMillis();
    store::AuditEntry audit{now, cliActor(), "operator." + rest[1], "", "", ""};
    audit.subject = email;
    if (rest[1] == "add") {
      auto r = (*st)->addOperator(email, now, audit);
      return r ? 0 : failWith(r.error());
    }
    auto r = (*st)->removeOperator(email, audit);
    if (!r) return failWith(r.error());
    if (!*r) return failWith(Error(strf("operator %s not found", email.c_str())));
    return 0;
  }
  if (cmd == "revoke") {
    if (rest.size() != 2) return usage("revoke PEER");
    auto st = openStore();
    if (!st) return failWith(st.error());
    int64_t now = Clock::real().nowMillis();
    auto r = (*st)->revoke(rest[1], now, store::AuditEntry{now, cliActor(), "revoke", rest[1], "", ""});
    return r ? 0 : failWith(r.error());
  }
  if (cmd == "audit") {
    std::optional<int64_t> since = int64_t{0};
    if (rest.size() == 3 && (rest[1] == "--since" || rest[1] == "-since"))
      since = parseTime(rest[2]);
    else if (rest.size() == 2 && (rest[1].starts_with("--since=") || rest[1].starts_with("-since=")))
      since = parseTime(rest[1].substr(rest[1].find('=') + 1));
    else if (rest.size() != 1)
      return usage("audit [--since T]");
    if (!since)
      return failWith(Error("--since wants Unix milliseconds or an RFC 3339 time such as 2026-01-02T15:04:05Z"));
    auto st = openStore();
    if (!st) return failWith(st.error());
    // JSON lines, oldest first, read in pages on the rows' order.
    int64_t after = 0;
    for (;;) {
      auto page = (*st)->auditSince(*since, after, portal::kAuditPageMax);
      if (!page) return failWith(page.error());
      for (const auto& e : *page) fprintf(out, "%s\n", portal::auditJson(e).c_str());
      if (page->size() < portal::kAuditPageMax) break;
      after = page->back().seq;
    }
    return 0;
  }
  fprintf(err, "ostrel-cloud: unknown command %s\n%s", cmd.c_str(), loaded->usage.c_str());
  return 2;
}

}  // namespace ostrel::cloud::app
