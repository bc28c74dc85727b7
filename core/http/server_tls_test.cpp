#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/http/loopback_testing.h"
#include "core/http/server.h"
#include "core/http/test_pki.h"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::Readable;

// A loopback client that speaks TCP only (or bytes of its choosing).
class RawConn {
 public:
  explicit RawConn(uint16_t port) : fd_(ConnectLoopback(port)) { EXPECT_GE(fd_, 0); }
  ~RawConn() { testing::CloseSocket(fd_); }
  void send(const std::string& s) {
    ASSERT_EQ(testing::SendSome(fd_, s.data(), s.size()), static_cast<long>(s.size()));
  }
  // What arrived until the peer closed, and whether it did before the deadline.
  std::pair<std::string, bool> readUntilClosed(std::chrono::milliseconds d) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + d;
    while (Readable(fd_, end)) {
      char buf[4096];
      long n = testing::ReceiveSome(fd_, buf, sizeof buf);
      if (n <= 0) return {out, true};
      out.append(buf, static_cast<size_t>(n));
    }
    return {out, false};
  }

 private:
  std::intptr_t fd_;
};

// A TLS client on the OpenSSL API that trusts only the test CA and checks the
// certificate against 127.0.0.1.
class TlsConn {
 public:
  TlsConn(uint16_t port, const std::string& caFile, const std::vector<std::string>& alpn = {"http/1.1"})
      : fd_(ConnectLoopback(port)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, static_cast<int>(fd_));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    std::string wire;
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    EXPECT_EQ(SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size())), 0);
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) testing::CloseSocket(fd_);
  }
  // Offers no protocol version later than v.
  void capVersion(int v) {
    SSL_set_security_level(ssl_, 0);
    SSL_set_min_proto_version(ssl_, TLS1_VERSION);
    SSL_set_max_proto_version(ssl_, v);
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  int version() const { return SSL_version(ssl_); }
  // Asks for new keys both ways (TLS 1.3); goes out with the next write.
  bool keyUpdate() { return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1; }
  bool send(const std::string& s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()); }
  // Reads until `until` arrives (when given), the peer closes, or the
  // deadline passes; returns what arrived and whether the peer closed.
  std::pair<std::string, bool> read(std::chrono::milliseconds d, const std::string& until = {}) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + d;
    while (until.empty() || out.find(until) == std::string::npos) {
      if (SSL_pending(ssl_) == 0 && !Readable(fd_, end)) return {out, false};
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
      return {out, true};
    }
    return {out, false};
  }
  // Goes away the polite way: close_notify, then the TCP close.
  void close() {
    SSL_shutdown(ssl_);
    testing::CloseSocket(fd_);
    fd_ = -1;
  }

 private:
  std::intptr_t fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Sets an environment variable for a test's duration.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    testing::SetEnv(name, value);
  }
  ~EnvVar() {
    if (old_) testing::SetEnv(name_, *old_);
    else testing::UnsetEnv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Handler echo() {
  return [](const Request& r) {
    Response out;
    out.body = r.method + " " + r.path + " q=" + r.rawQuery + " body=" + r.body;
    return out;
  };
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("ostrel-tls");
    ASSERT_NE(dir_, "");
    auto pki = makeTestPki(dir_);
    ASSERT_TRUE(pki) << pki.error().text();
    pki_ = *pki;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ListenerOptions options() const {
    ListenerOptions o;
    o.tls = ListenerOptions::Tls{pki_.certFile, pki_.keyFile};
    return o;
  }
  std::string dir_;
  TestPki pki_;
};

TEST_F(TlsServer, ServesLibcurlAndNegotiatesHttp11) {
  auto s = Listener::listen("127.0.0.1", 0, echo(), options());
  ASSERT_TRUE(s) << s.error().text();
  std::string base = "https://127.0.0.1:" + std::to_string((*s)->port());
  {
    EnvVar file("SSL_CERT_FILE", pki_.caFile), dirVar("SSL_CERT_DIR", "");
    Client client;
    auto r = client.send(Context::background(), {"GET", base + "/hello?x=1", {}, "", false});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /hello q=x=1 body=");
    // A body spanning many TLS records.
    auto big = client.send(Context::background(), {"POST", base + "/up", {}, std::string(300000, 'z'), true});
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(big->body.size(), std::string("POST /up q= body=").size() + 300000);
  }
  {
    // Verification stays on: a client trusting another CA refuses the server.
    std::filesystem::create_directory(dir_ + "/other");
    auto other = makeTestPki(dir_ + "/other");
    ASSERT_TRUE(other) << other.error().text();
    EnvVar file("SSL_CERT_FILE", other->caFile), dirVar("SSL_CERT_DIR", "");
    auto r = Client().send(Context::background(), {"GET", base + "/", {}, "", false});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
  {
    // Without the variables the system's own anchors decide (the default
    // bundle; the certificate store on Windows): the test CA is none of them.
    EnvVar file("SSL_CERT_FILE", ""), dirVar("SSL_CERT_DIR", ""), bundle("CURL_CA_BUNDLE", "");
    auto r = Client().send(Context::background(), {"GET", base + "/", {}, "", false});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    bool handshake;
    int maxVersion = 0;
  } cases[] = {
      {"http/1.1 among others", {"h2", "http/1.1"}, true},
      {"no ALPN at all", {}, true},
      {"only h2", {"h2"}, false},
      {"TLS 1.2 at most", {"http/1.1"}, true, TLS1_2_VERSION},
      {"TLS 1.1 at most", {"http/1.1"}, false, TLS1_1_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConn conn((*s)->port(), pki_.caFile, c.offered);
    if (c.maxVersion) conn.capVersion(c.maxVersion);
    ASSERT_EQ(conn.handshake(), c.handshake);
    if (!c.handshake) continue;
    EXPECT_EQ(conn.alpn(), c.offered.empty() ? "" : "http/1.1");
    EXPECT_GE(conn.version(), TLS1_2_VERSION);
    ASSERT_TRUE(conn.send("GET /alpn HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(conn.read(10s, "body=").first.find("GET /alpn"), std::string::npos);
  }
}

// One kept-alive connection carries requests in every shape the records can
// take: two in one record, one split over records, one after a key update the
// client asked for (the server's answering update precedes its reply), and
// replies larger than a record.
TEST_F(TlsServer, KeptAliveConnectionsTakeEveryRecordShape) {
  auto s = Listener::listen("127.0.0.1", 0, echo(), options());
  ASSERT_TRUE(s) << s.error().text();
  TlsConn conn((*s)->port(), pki_.caFile);
  ASSERT_TRUE(conn.handshake());
  ASSERT_EQ(conn.version(), TLS1_3_VERSION);
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };

  ASSERT_TRUE(conn.send(get("/one") + get("/two")));
  auto both = conn.read(10s, "GET /two").first;
  EXPECT_NE(both.find("GET /one"), std::string::npos);

  std::string split = get("/split");
  ASSERT_TRUE(conn.send(split.substr(0, 7)));
  ASSERT_TRUE(conn.send(split.substr(7)));
  EXPECT_NE(conn.read(10s, "GET /split").first.find("GET /split"), std::string::npos);

  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(conn.keyUpdate());
    std::string path = "/after-update-" + std::to_string(i);
    ASSERT_TRUE(conn.send(get(path)));
    auto [got, closed] = conn.read(10s, "GET " + path);
    EXPECT_NE(got.find("GET " + path), std::string::npos) << got;
    ASSERT_FALSE(closed);
  }

  std::string body(100000, 'b');
  ASSERT_TRUE(conn.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body));
  auto big = conn.read(10s, "body=" + body).first;
  EXPECT_NE(big.find("body=" + body), std::string::npos);
}

// The header time-out runs from accept, so it also bounds the handshake. The
// other limits are far longer: a close in time shows this one closed it.
TEST_F(TlsServer, PlainClientsAndStalledHandshakesAreClosed) {
  ListenerOptions o = options();
  o.readHeaderTimeout = 300ms;
  o.readTimeout = o.idleTimeout = o.writeTimeout = 60s;
  auto s = Listener::listen("127.0.0.1", 0, echo(), o);
  ASSERT_TRUE(s) << s.error().text();
  struct Case {
    const char* name;
    std::string send;
  } cases[] = {
      {"plain HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"nothing at all", ""},
      {"a ClientHello record that never completes", std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn((*s)->port());
    if (!c.send.empty()) conn.send(c.send);
    auto begin = std::chrono::steady_clock::now();
    auto [data, closed] = conn.readUntilClosed(20s);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
    EXPECT_EQ(data.find("HTTP/1.1"), std::string::npos) << data;
  }
  {
    SCOPED_TRACE("handshake done, no request");
    TlsConn conn((*s)->port(), pki_.caFile);
    ASSERT_TRUE(conn.handshake());
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.read(20s).second);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  }
  // The server is still serving.
  TlsConn ok((*s)->port(), pki_.caFile);
  ASSERT_TRUE(ok.handshake());
  ASSERT_TRUE(ok.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ok.read(10s, "body=").first.find("GET /still"), std::string::npos);
}

TEST_F(TlsServer, ListenRefusesUnusableCertificates) {
  struct Case {
    const char* name;
    std::string cert, key, want;
  } cases[] = {
      {"missing chain", dir_ + "/none.pem", pki_.keyFile, "tls: certificate chain " + dir_ + "/none.pem: "},
      {"key is not PEM", pki_.certFile, pki_.caFile, "tls: private key " + pki_.caFile + ": "},
      {"key of another certificate", pki_.certFile, pki_.otherKeyFile, "tls: private key " + pki_.otherKeyFile + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerOptions o;
    o.tls = ListenerOptions::Tls{c.cert, c.key};
    auto s = Listener::listen("127.0.0.1", 0, echo(), o);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("listen tcp4 127.0.0.1:0: " + c.want)) << s.error().text();
  }
}

// Held requests over TLS: answered later from another thread, cancelled when
// the client goes away (a close_notify is data on the socket), and close()
// ends idle, held and half-open connections at once.
TEST_F(TlsServer, AsyncHeldRequestsAndClose) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<std::shared_ptr<const Request>, Responder>> held;  // guarded by mu
  auto s = Listener::listen("127.0.0.1", 0, AsyncHandler([&](std::shared_ptr<const Request> r, Responder respond) {
                              std::lock_guard<std::mutex> lock(mu);
                              std::string path = r->path;
                              held.emplace(path, std::make_pair(std::move(r), std::move(respond)));
                              cv.notify_all();
                            }),
                            options());
  ASSERT_TRUE(s) << s.error().text();
  auto take = [&](const std::string& path) -> std::optional<std::pair<std::shared_ptr<const Request>, Responder>> {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return held.count(path) > 0; })) return std::nullopt;
    auto h = held.at(path);
    held.erase(path);
    return h;
  };

  TlsConn a((*s)->port(), pki_.caFile);
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(a.send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    auto h = take("/poll");
    ASSERT_TRUE(h);
    std::thread([h] {
      Response out;
      out.body = "late /poll";
      h->second(out);
    }).join();
  }
  EXPECT_NE(a.read(10s, "late /poll").first.find("late /poll"), std::string::npos);

  // The same keep-alive connection, held again; then the client leaves.
  ASSERT_TRUE(a.send("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto gone = take("/gone");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->first->ctx.done());
  a.close();
  EXPECT_TRUE(gone->first->ctx.wait(10s));
  gone.reset();

  std::vector<std::unique_ptr<TlsConn>> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(std::make_unique<TlsConn>((*s)->port(), pki_.caFile));
    ASSERT_TRUE(idle.back()->handshake());
  }
  RawConn halfOpen((*s)->port());  // never starts its handshake
  TlsConn h((*s)->port(), pki_.caFile);
  ASSERT_TRUE(h.handshake());
  ASSERT_TRUE(h.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto last = take("/held");
  ASSERT_TRUE(last);
  // A well-behaved holder lets go once its request's Context ends.
  std::thread holder([&last] {
    last->first->ctx.wait(20s);
    last.reset();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->close());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  holder.join();
  for (auto& c : idle) EXPECT_TRUE(c->read(10s).second);
  EXPECT_TRUE(h.read(10s).second);
  EXPECT_TRUE(halfOpen.readUntilClosed(10s).second);
}

}  // namespace
}  // namespace ostrel::http
