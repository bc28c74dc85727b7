// Many real agents against one real ostrel-cloud over TLS.
//
// The cloud runs as a child process (a development certificate made by its
// own dev-cert command, SQLite in a temporary data directory or a throw-away
// PostgreSQL server). Every agent has its own Ed25519 identity and consent,
// speaks HTTP/1.1 on one keep-alive TLS connection and signs every request
// with the product's envelope code; all agents run on one Asio thread, the
// measuring side on the main thread.
//
//   agent_load_bench [--store sqlite|postgres] [--mode idle|throughput|operator]
//                    [--agents N] [--samples S] [--jobs K] [--idle-seconds T]
//                    [--add store|portal] [--cloud PATH]
//
// idle (default 10,000 agents): resident memory of the cloud with every
//   agent's poll held, its CPU while they stay idle for T seconds (default
//   30; polls are held 25 s, so the idle cloud still answers and re-admits
//   N/25 polls a second), then S samples of "job queued → the job reaches the
//   agent's held poll". --add store (default) queues the job as `ostrel-cloud
//   job add` does, through a second connection to the cloud's database, which
//   the serving process notices by its own watch; --add portal posts it to
//   POST /api/admin/test-control/jobs as a signed-in operator.
// throughput (default 100 agents): K jobs (default 3,000) queued in advance,
//   then handed out, answered and their results stored as fast as the agents
//   can loop: jobs per second through queue → agent → result.
// operator (default 1,000 agents): an operator posts a job through the
//   portal, the agent answers at once, and the operator's back-to-back
//   GET test-control/job/<id> on one keep-alive connection sees it final:
//   p50/p99 of the whole round, with where the time went.
//
// Baselines (2 cores shared with other builds; the load average is printed
// with every figure and moves them a lot):
//   idle, 10,000 agents: cloud RSS 712-727 MiB (71-73 KiB per held poll) on
//     either store; CPU 20-35 % of one core (about 400 renewals a second);
//     job add -> held poll at load 3-8: SQLite p50 7 ms, p99 58-69 ms;
//     PostgreSQL p50 5 ms, p99 31-62 ms. At load 15-24 the p99 reaches 0.5-1 s
//     (SQLite) and PostgreSQL fell behind its renewals. The cloud's threads
//     wait for a CPU longer than they run.
//   idle, 10,000 agents, after the lean TLS stream and one timer for all
//     held polls (4 cores shared with the agents): cloud RSS 242 MiB; CPU
//     SQLite 8.2-8.6 % of one core at load 1-14 (11.9-14.8 % before the
//     store wrote fewer pages per poll and answered without temporary
//     tables), PostgreSQL 8.4 % at load 5-6 (the server's own CPU apart).
//     Ed25519 verification is a third of what is left.
//   throughput, 100 agents, load 15-17: SQLite 257 jobs/s, PostgreSQL 208;
//     with the next job in the result's answer, load 6: SQLite 2,049 jobs/s.
//   operator, 1,000 agents, load 17-18: SQLite p50 2 ms, p99 33 ms;
//     PostgreSQL p50 10 ms, p99 53 ms.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/store/store.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/modules/testcontrolwire/envelope.h"
#include "core/modules/testcontrolwire/id.h"
#include "testing/postgres/test_postgres.h"

using namespace ostrel;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace tcw = ostrel::testcontrolwire;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// utime + stime of the process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the command: state is field 3; utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Nanoseconds the process's threads spent on CPU and waiting for one
// (runnable but not running), summed over its threads.
struct Sched {
  double runMs = 0, waitMs = 0;
};
Sched schedOf(pid_t pid) {
  Sched s;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double run = 0, wait = 0;
    if (f >> run >> wait) {
      s.runMs += run / 1e6;
      s.waitMs += wait / 1e6;
    }
  }
  return s;
}
std::string schedText(const Sched& a, const Sched& b, double wallMs) {
  char t[160];
  snprintf(t, sizeof t, "cloud threads ran %.0f ms and waited %.0f ms for a CPU per second", (b.runMs - a.runMs) * 1000 / wallMs,
           (b.waitMs - a.waitMs) * 1000 / wallMs);
  return t;
}

struct Percentiles {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
  std::string text() {
    char b[128];
    snprintf(b, sizeof b, "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples)", at(0.5), at(0.99), at(1.0),
             v.size());
    return b;
  }
};

// One HTTP/1.1 answer: status, the Set-Cookie values and the body.
struct Answer {
  int status = 0;
  std::vector<std::string> cookies;
  std::string body;
};

// Parses the header block (up to and including the blank line); returns the
// body length it announces.
size_t parseHeader(std::string_view head, Answer& a) {
  a.status = 0;
  a.cookies.clear();
  if (head.size() > 12) a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t length = 0;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    if (end == std::string_view::npos) break;
    std::string line(head.substr(pos + 2, end - pos - 2));
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      if (name == "set-cookie") a.cookies.push_back(value.substr(0, value.find(';')));
    }
    pos = end;
  }
  return length;
}

std::string httpRequest(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& extraHeaders = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (method == "POST") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  return r + body;
}

// ---------------------------------------------------------------- agents

struct Stamp {
  Steady::time_point job;     // the job arrived in a poll's answer
  Steady::time_point stored;  // the queue answered 200 to its result
};

struct Shared {
  std::mutex mu;  // guards every field below; taken briefly by both threads
  std::condition_variable cv;
  std::map<std::string, Stamp> stamps;  // by job id
  size_t results = 0;                   // results the queue took
  size_t nullAnswers = 0;               // held polls that ran out
  size_t failures = 0;
  std::string lastFailure;
};

class AgentConn : public std::enable_shared_from_this<AgentConn> {
 public:
  AgentConn(asio::io_context& io, ssl::context& tls, tcp::endpoint at, Shared& shared, size_t index)
      : io_(io), tls_(tls), at_(at), shared_(shared), index_(index) {
    key_ = crypto::ed25519Generate();
    peer_ = tcw::PeerID(tcw::PublicKeyRecord(std::span<const uint8_t, 32>(key_.data() + 32, 32)));
    session_ = tcw::NewID();
    name_ = "load-" + std::to_string(index);
  }
  const std::string& peer() const { return peer_; }
  // True while a poll is written and unanswered (on the cloud: held).
  bool waiting() const { return waiting_; }
  bool connected() const { return connected_; }
  // After the next result, stop instead of polling again.
  std::atomic<bool> pauseAfterResult{false};

  // Connects, then polls for ever: a job is answered at once with a result.
  void start(std::function<void()> onConnected) {
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(io_, tls_);
    SSL_set_tlsext_host_name(stream_->native_handle(), "127.0.0.1");
    stream_->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    auto self = shared_from_this();
    stream_->lowest_layer().async_connect(at_, [self, onConnected](const boost::system::error_code& ec) {
      if (ec) {
        self->fail("connect", ec.message());
        return onConnected();
      }
      self->stream_->async_handshake(ssl::stream_base::client, [self, onConnected](const boost::system::error_code& ec) {
        if (ec) {
          self->fail("handshake", ec.message());
          return onConnected();
        }
        self->connected_ = true;
        self->poll();
        onConnected();
      });
    });
  }
  // Resumes a paused agent (on the agents' thread).
  void resume() {
    pauseAfterResult = false;
    poll();
  }

 private:
  tcw::Agent body(const char* action) const {
    tcw::Agent b;
    b.action = action;
    b.consent = std::string(tcw::kConsentScheme);
    b.session = session_;
    b.consented = consented_;
    b.name = name_;
    b.os = "windows / base";
    b.version = "load-bench";
    return b;
  }

  void send(const tcw::Agent& b) {
    auto text = tcw::Encode(b);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto e = tcw::BuildEnvelope(key_, peer_, now.count(), tcw::NewID(), *text);
    out_ = httpRequest("POST", std::string(tcw::kAgentPath), *tcw::Encode(*e));
    auto self = shared_from_this();
    asio::async_write(*stream_, asio::buffer(out_), [self](const boost::system::error_code& ec, size_t) {
      if (ec) return self->fail("write", ec.message());
      self->readAnswer();
    });
  }

  void poll() {
    waiting_ = true;
    action_ = "poll";
    send(body("poll"));
  }

  void result(const std::string& job) {
    tcw::Agent b = body("result");
    b.job = job;
    tcw::Reply r;
    r.id = job;
    r.ok = true;
    r.data = "[]";
    b.reply = r;
    action_ = "result";
    send(b);
  }

  void readAnswer() {
    auto self = shared_from_this();
    asio::async_read_until(*stream_, in_, "\r\n\r\n", [self](const boost::system::error_code& ec, size_t n) {
      if (ec) return self->fail("read " + self->action_ + " answer", ec.message());
      std::string head(asio::buffers_begin(self->in_.data()), asio::buffers_begin(self->in_.data()) + n);
      self->in_.consume(n);
      size_t length = parseHeader(head, self->answer_);
      size_t have = std::min(length, self->in_.size());
      auto finish = [self, length] {
        self->answer_.body.assign(asio::buffers_begin(self->in_.data()),
                                  asio::buffers_begin(self->in_.data()) + static_cast<long>(length));
        self->in_.consume(length);
        self->answered();
      };
      if (have == length) return finish();
      asio::async_read(*self->stream_, self->in_, asio::transfer_exactly(length - have),
                       [self, finish](const boost::system::error_code& ec, size_t) {
                         if (ec) return self->fail("read body", ec.message());
                         finish();
                       });
    });
  }

  void answered() {
    auto now = Steady::now();
    if (answer_.status != 200) return fail(action_, std::to_string(answer_.status) + " " + answer_.body);
    if (action_ == "result") {
      {
        std::lock_guard lock(shared_.mu);
        shared_.stamps[job_].stored = now;
        shared_.results++;
      }
      shared_.cv.notify_all();
      if (pauseAfterResult) return;
      return poll();
    }
    waiting_ = false;
    auto v = json::parse(answer_.body);
    if (!v || !v->is_object() || !v->contains("job")) return fail("poll", "answer is not {\"job\": ...}");
    const auto& job = (*v)["job"];
    if (job.is_null()) {
      {
        std::lock_guard lock(shared_.mu);
        shared_.nullAnswers++;
      }
      return poll();
    }
    job_ = json::getString(job, "id");
    {
      std::lock_guard lock(shared_.mu);
      shared_.stamps[job_].job = now;
    }
    shared_.cv.notify_all();
    result(job_);
  }

  void fail(const std::string& step, const std::string& text) {
    waiting_ = false;
    connected_ = false;
    {
      std::lock_guard lock(shared_.mu);
      shared_.failures++;
      shared_.lastFailure = "agent " + std::to_string(index_) + ": " + step + ": " + text;
    }
    shared_.cv.notify_all();
  }

  asio::io_context& io_;
  ssl::context& tls_;
  tcp::endpoint at_;
  Shared& shared_;
  size_t index_;
  crypto::PrivateKey key_;
  std::string peer_, session_, name_;
  int64_t consented_ = 1765000000000;
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
  asio::streambuf in_;
  std::string out_, action_, job_;
  Answer answer_;
  std::atomic<bool> waiting_{false}, connected_{false};
};

// ------------------------------------------------------------- operator

// A signed-in operator on one blocking keep-alive TLS connection.
class Operator {
 public:
  Operator(ssl::context& tls, tcp::endpoint at) : stream_(io_, tls) {
    SSL_set_tlsext_host_name(stream_.native_handle(), "127.0.0.1");
    stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    stream_.lowest_layer().connect(at);
    stream_.handshake(ssl::stream_base::client);
  }
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string headers = "X-Requested-With: OstrelControlCenter\r\n";
    if (!cookie_.empty()) headers += "Cookie: " + cookie_ + "\r\n";
    std::string req = httpRequest(method, path, body, headers);
    asio::write(stream_, asio::buffer(req));
    size_t n = asio::read_until(stream_, in_, "\r\n\r\n");
    Answer a;
    std::string head(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + static_cast<long>(n));
    in_.consume(n);
    size_t length = parseHeader(head, a);
    if (in_.size() < length) asio::read(stream_, in_, asio::transfer_exactly(length - in_.size()));
    a.body.assign(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + static_cast<long>(length));
    in_.consume(length);
    for (auto& c : a.cookies)
      if (c.rfind("ostrel_portal=", 0) == 0) cookie_ = c;
    return a;
  }

 private:
  asio::io_context io_;
  ssl::stream<tcp::socket> stream_;
  asio::streambuf in_;
  std::string cookie_;
};

// -------------------------------------------------------------- the cloud

struct Options {
  std::string store = "sqlite", mode = "idle", add = "store", cloud;
  size_t agents = 0, samples = 200, jobs = 3000;
  int idleSeconds = 30;
};

int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string cmd = "'" + program + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  return pclose(p);
}

pid_t startCloud(const Options& o, const std::string& data, const std::string& certs, const std::string& url,
                 uint16_t port) {
  std::vector<std::string> args = {o.cloud, "-listen", "127.0.0.1:" + std::to_string(port), "-data", data,
                                   "-tls-cert", certs + "/server.pem", "-tls-key", certs + "/server.key"};
  if (!url.empty()) args.insert(args.end(), {"-database", url});
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The cloud's log (one line per request) would cost the bench's time.
    FILE* log = fopen((data + "/../cloud.log").c_str(), "w");
    if (log) dup2(fileno(log), 2);
    execv(o.cloud.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool waitFor(Shared& s, const std::function<bool()>& cond, std::chrono::seconds limit) {
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, limit, cond);
}

std::string commandFor(const std::string& id) { return R"({"id":")" + id + R"(","op":"plugin.list"})"; }

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--store") o.store = v;
    else if (k == "--mode") o.mode = v;
    else if (k == "--agents") o.agents = std::stoul(v);
    else if (k == "--samples") o.samples = std::stoul(v);
    else if (k == "--jobs") o.jobs = std::stoul(v);
    else if (k == "--idle-seconds") o.idleSeconds = std::stoi(v);
    else if (k == "--add") o.add = v;
    else if (k == "--cloud") o.cloud = v;
    else {
      fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (o.agents == 0) o.agents = o.mode == "idle" ? 10000 : o.mode == "throughput" ? 100 : 1000;
  if (o.cloud.empty()) o.cloud = OSTREL_CLOUD_BIN;
  const bool viaPortal = o.mode == "operator" || o.add == "portal";

  // Both sides need a descriptor per agent; the cloud inherits the limit.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < o.agents + 200) {
    fprintf(stderr, "RLIMIT_NOFILE %lu is too low for %zu agents\n", static_cast<unsigned long>(nofile.rlim_cur),
            o.agents);
    return 1;
  }

  auto tmp = std::filesystem::temp_directory_path() / ("ostrel-load-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp / "data");
  std::string data = (tmp / "data").string(), certs = (tmp / "certs").string();
  if (run(o.cloud, {"dev-cert", certs}) != 0) {
    fprintf(stderr, "dev-cert failed\n");
    return 1;
  }
  std::unique_ptr<testing::TestPostgres> pg;
  std::string url;
  if (o.store == "postgres") {
    auto p = testing::TestPostgres::start();
    if (!p) {
      fprintf(stderr, "start PostgreSQL: %s\n", p.error().text().c_str());
      return 1;
    }
    pg = std::move(*p);
    url = *pg->freshDatabase();
  }
  uint16_t port = freePort();
  pid_t cloud = startCloud(o, data, certs, url, port);
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);

  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(certs + "/ca.pem");
  tls.set_verify_mode(ssl::verify_peer);
  for (int i = 0;; i++) {
    try {
      Operator probe(tls, at);
      break;
    } catch (const std::exception&) {
      if (i > 300) {
        fprintf(stderr, "the cloud does not answer\n");
        kill(cloud, SIGTERM);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The bench's own connection to the cloud's database: it counts the
  // admitted agents and, with --add store, queues jobs as `job add` does.
  auto opened = cloud::store::open(url.empty() ? data + "/cloud.db" : url);
  if (!opened) {
    fprintf(stderr, "open store: %s\n", opened.error().text().c_str());
    kill(cloud, SIGTERM);
    return 1;
  }
  std::unique_ptr<cloud::store::Store> st = std::move(*opened);
  long rssBase = rssKiB(cloud);
  printf("store=%s mode=%s agents=%zu  (load before: %s)\n", o.store.c_str(), o.mode.c_str(), o.agents,
         loadavg().c_str());

  // The agents, connected at most 200 handshakes at a time.
  Shared shared;
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread agentsThread([&] { io.run(); });
  std::vector<std::shared_ptr<AgentConn>> agents;
  for (size_t i = 0; i < o.agents; i++) agents.push_back(std::make_shared<AgentConn>(io, tls, at, shared, i));
  auto t0 = Steady::now();
  {
    std::mutex m;
    std::condition_variable cv;
    size_t inFlight = 0;
    for (auto& a : agents) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return inFlight < 200; });
        inFlight++;
      }
      asio::post(io, [a, &m, &cv, &inFlight] {
        a->start([&m, &cv, &inFlight] {
          std::lock_guard lock(m);
          inFlight--;
          cv.notify_all();
        });
      });
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inFlight == 0; });
  }
  // Every connected agent admitted (its peer stored, its poll then held)
  // and waiting for an answer.
  size_t connected = std::count_if(agents.begin(), agents.end(), [](auto& a) { return a->connected(); });
  auto allHeld = [&] {
    bool waiting =
        std::all_of(agents.begin(), agents.end(), [](auto& a) { return a->waiting() || !a->connected(); });
    auto peers = st->peers();
    return waiting && peers && peers->size() >= connected;
  };
  for (auto end = Steady::now() + std::chrono::seconds(300); !allHeld() && Steady::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double connectSecs = std::chrono::duration<double>(Steady::now() - t0).count();
  printf("connected and polling: %zu of %zu in %.1f s (failures %zu%s%s)\n", connected, o.agents, connectSecs,
         shared.failures, shared.failures ? ": " : "", shared.lastFailure.c_str());

  std::unique_ptr<Operator> op;
  if (viaPortal) {
    std::string email = "bench@example.com", ignored;
    if (run(o.cloud, {"-data", data, "-database", url.empty() ? data + "/cloud.db" : url, "operator", "add", email},
            &ignored) != 0) {
      fprintf(stderr, "operator add failed\n");
      return 1;
    }
    op = std::make_unique<Operator>(tls, at);
    auto s = op->call("POST", "/api/admin/login/start", R"({"Email":")" + email + R"("})");
    // The mail goes out from the cloud's queue, just after the reply.
    std::string code;
    for (auto until = Steady::now() + std::chrono::seconds(30); code.empty() && Steady::now() < until;) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(data + "/outbox", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto p = text.find("code is ");
        if (p != std::string::npos) code = text.substr(p + 8, 6);
      }
      if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto v = op->call("POST", "/api/admin/login/verify", R"({"Email":")" + email + R"(","Code":")" + code + R"("})");
    if (s.status != 200 || v.status != 200) {
      fprintf(stderr, "sign-in failed: %d %s / %d %s\n", s.status, s.body.c_str(), v.status, v.body.c_str());
      return 1;
    }
  }
  auto nowMillis = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Queues a job; returns false when the cloud refused it.
  auto queue = [&](const std::string& peer, const std::string& id) {
    if (op) {
      auto a = op->call("POST", "/api/admin/test-control/jobs",
                        R"({"peer":")" + peer + R"(","command":)" + commandFor(id) + "}");
      if (a.status != 200) fprintf(stderr, "job refused: %d %s\n", a.status, a.body.c_str());
      return a.status == 200;
    }
    int64_t now = nowMillis();
    auto j = st->addJob({id, peer, "bench", commandFor(id), now, now + 600000});
    if (!j) fprintf(stderr, "add job: %s\n", j.error().text().c_str());
    return j.has_value();
  };

  std::mt19937 rng(7);
  auto waitingAgent = [&]() -> AgentConn& {
    for (;;) {
      auto& a = *agents[rng() % agents.size()];
      if (a.waiting()) return a;
    }
  };

  if (o.mode == "idle") {
    long rssHeld = rssKiB(cloud);
    printf("cloud RSS: %.1f MiB before the agents, %.1f MiB with %zu polls held (%.1f KiB each)  (load: %s)\n",
           rssBase / 1024.0, rssHeld / 1024.0, connected, double(rssHeld - rssBase) / double(connected),
           loadavg().c_str());
    size_t nullsBefore;
    {
      std::lock_guard lock(shared.mu);
      nullsBefore = shared.nullAnswers;
    }
    long ticks0 = cpuTicks(cloud);
    Sched idle0 = schedOf(cloud);
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
    long ticks1 = cpuTicks(cloud);
    Sched idle1 = schedOf(cloud);
    size_t repolls;
    {
      std::lock_guard lock(shared.mu);
      repolls = shared.nullAnswers - nullsBefore;
    }
    printf("cloud CPU while idle: %.1f %% of one core over %d s (%zu held polls ran out and were renewed)  "
           "(load: %s)\n",
           100.0 * double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK)) / o.idleSeconds, o.idleSeconds, repolls,
           loadavg().c_str());
    printf("  %s\n", schedText(idle0, idle1, o.idleSeconds * 1000.0).c_str());

    Percentiles total, addPart;
    Sched sampling0 = schedOf(cloud);
    auto samplingStart = Steady::now();
    for (size_t s = 0; s < o.samples; s++) {
      // Jobs come at random moments, not in step with anything the cloud
      // does periodically (SQLite's watch for other writers).
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
      auto& a = waitingAgent();
      std::string id = tcw::NewID();
      auto start = Steady::now();
      if (!queue(a.peer(), id)) return 1;
      auto added = Steady::now();
      if (!waitFor(shared, [&] { return shared.stamps.count(id) && shared.stamps[id].job != Steady::time_point{}; },
                   std::chrono::seconds(30))) {
        fprintf(stderr, "job %s never reached its agent\n", id.c_str());
        break;
      }
      std::lock_guard lock(shared.mu);
      total.add(ms(shared.stamps[id].job - start));
      addPart.add(ms(added - start));
    }
    printf("job add (%s) -> held poll answered: %s; of which queuing: p50 %.1f ms, p99 %.1f ms  (load: %s)\n",
           o.add == "portal" ? "portal POST test-control/jobs" : "store, as `job add`", total.text().c_str(),
           addPart.at(0.5), addPart.at(0.99), loadavg().c_str());
    printf("  while sampling: %s\n", schedText(sampling0, schedOf(cloud), ms(Steady::now() - samplingStart)).c_str());
  } else if (o.mode == "throughput") {
    // Each agent takes one warm-up job and then pauses, so no poll is held
    // while the measured jobs are queued.
    for (auto& a : agents) a->pauseAfterResult = true;
    for (auto& a : agents)
      if (!queue(a->peer(), tcw::NewID())) return 1;
    if (!waitFor(shared, [&] { return shared.results == agents.size(); }, std::chrono::seconds(120))) {
      fprintf(stderr, "warm-up jobs not all answered\n");
      return 1;
    }
    auto q0 = Steady::now();
    for (size_t i = 0; i < o.jobs; i++)
      if (!queue(agents[i % agents.size()]->peer(), tcw::NewID())) return 1;
    double queueSecs = std::chrono::duration<double>(Steady::now() - q0).count();
    size_t base = agents.size();
    auto start = Steady::now();
    long ticks0 = cpuTicks(cloud);
    Sched sched0 = schedOf(cloud);
    for (auto& a : agents) asio::post(io, [a] { a->resume(); });
    bool done = waitFor(shared, [&] { return shared.results >= base + o.jobs; }, std::chrono::seconds(600));
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    long ticks1 = cpuTicks(cloud);
    printf("queued %zu jobs in %.2f s (%.0f/s, outside the measurement)\n", o.jobs, queueSecs, o.jobs / queueSecs);
    printf("hand-out throughput: %zu jobs in %.2f s = %.0f jobs/s (poll -> job -> result stored), cloud CPU %.0f %% "
           "of one core%s  (load: %s)\n",
           shared.results - base, secs, double(shared.results - base) / secs,
           100.0 * double(ticks1 - ticks0) / double(sysconf(_SC_CLK_TCK)) / secs, done ? "" : " (TIMED OUT)",
           loadavg().c_str());
    printf("  %s\n", schedText(sched0, schedOf(cloud), secs * 1000).c_str());
  } else {
    Percentiles total, post, toAgent, toStored, seen;
    size_t gets = 0;
    Sched sched0 = schedOf(cloud);
    auto samplingStart = Steady::now();
    for (size_t s = 0; s < o.samples; s++) {
      auto& a = waitingAgent();
      std::string id = tcw::NewID();
      auto start = Steady::now();
      if (!queue(a.peer(), id)) return 1;
      auto posted = Steady::now();
      // Back-to-back GETs on the operator's keep-alive connection.
      Steady::time_point final;
      for (;;) {
        auto g = op->call("GET", "/api/admin/test-control/job/" + id);
        gets++;
        auto v = json::parse(g.body);
        std::string status = v ? json::getString(*v, "status") : "";
        if (status == "ok" || status == "failed") {
          final = Steady::now();
          break;
        }
        if (Steady::now() - start > std::chrono::seconds(30)) {
          fprintf(stderr, "job %s not final: %s\n", id.c_str(), g.body.c_str());
          return 1;
        }
      }
      // The GET may see the job final before the agent has read the
      // queue's 200 to its result.
      waitFor(shared, [&] { return shared.stamps[id].stored != Steady::time_point{}; }, std::chrono::seconds(5));
      std::lock_guard lock(shared.mu);
      auto& stamp = shared.stamps[id];
      total.add(ms(final - start));
      post.add(ms(posted - start));
      toAgent.add(ms(stamp.job - posted));
      toStored.add(ms(stamp.stored - stamp.job));
      seen.add(std::max(0.0, ms(final - stamp.stored)));
    }
    printf("operator POST job -> agent answers -> GET job/<id> final: %s  (load: %s)\n", total.text().c_str(),
           loadavg().c_str());
    printf("  POST answered %s\n  -> job at the agent %s\n  -> result stored %s\n  -> seen final by GET (0 when seen before the agent read its 200) %s\n"
           "  (%.1f GETs per sample)\n",
           post.text().c_str(), toAgent.text().c_str(), toStored.text().c_str(), seen.text().c_str(),
           double(gets) / double(o.samples));
    printf("  %s\n", schedText(sched0, schedOf(cloud), ms(Steady::now() - samplingStart)).c_str());
  }
  if (shared.failures) printf("agent failures: %zu (last: %s)\n", shared.failures, shared.lastFailure.c_str());

  kill(cloud, SIGTERM);
  work.reset();
  io.stop();
  agentsThread.join();
  int status = 0;
  waitpid(cloud, &status, 0);
  st.reset();
  op.reset();
  agents.clear();
  pg.reset();
  std::filesystem::remove_all(tmp);
  return 0;
}
