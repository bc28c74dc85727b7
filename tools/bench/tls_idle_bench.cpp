// Memory of the HTTP server per idle TLS connection.
//
// The server runs in a child process (so that the clients' memory is not
// counted); the parent opens N TLS connections from loopback clients that
// trust a throw-away CA, and reads the child's resident set before and after.
//   tls_idle_bench [N] [idle|held]
// idle: each connection made one request and waits on keep-alive.
// held: each connection's request is held by an asynchronous handler (a long
// poll), the cloud's idle agent.
// Baseline (2-core build machine, Boost 1.81, OpenSSL 3.0, 1,000
// connections) over Asio's ssl::stream: idle 73-76 KiB, held 72-77 KiB per
// connection (~710-750 MiB per 10,000). About 34 KiB of it were Asio's fixed
// per-stream record buffers (two zero-filled 17 KiB vectors) and up to 34 KiB
// its BIO pair. Over the server's own TLS stream (tls_stream.h), which holds
// only bytes in transit: idle 22.5 KiB, held 22.1 KiB (~220 MiB per 10,000).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/server.h"
#include "core/http/test_pki.h"

using namespace ostrel::http;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int runServer(const TestPki& pki, bool hold, int portOut, int stopIn) {
  ListenerOptions o;
  o.tls = ListenerOptions::Tls{pki.certFile, pki.keyFile};
  o.readHeaderTimeout = o.idleTimeout = o.readTimeout = std::chrono::minutes(10);
  std::mutex mu;
  std::vector<Responder> held;  // guarded by mu
  auto s = Listener::listen("127.0.0.1", 0, AsyncHandler([&](std::shared_ptr<const Request> r, Responder respond) {
                              if (hold && r->path == "/poll") {
                                std::lock_guard<std::mutex> lock(mu);
                                held.push_back(std::move(respond));
                                return;
                              }
                              Response out;
                              out.body = "ok";
                              respond(out);
                            }),
                            o);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  uint16_t port = (*s)->port();
  if (::write(portOut, &port, sizeof port) != sizeof port) return 1;
  char c;
  while (::read(stopIn, &c, 1) > 0) {
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    held.clear();
  }
  (*s)->close();
  return 0;
}

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

bool open(SSL_CTX* ctx, uint16_t port, const char* path, bool waitReply, Conn& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  c.ssl = SSL_new(ctx);
  SSL_set_fd(c.ssl, c.fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), "127.0.0.1");
  if (SSL_connect(c.ssl) != 1) return false;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (SSL_write(c.ssl, req.data(), static_cast<int>(req.size())) <= 0) return false;
  if (!waitReply) return true;
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  bool hold = argc > 2 && std::strcmp(argv[2], "held") == 0;
  std::string dir = (std::filesystem::temp_directory_path() / "ostrel-tls-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  auto pki = makeTestPki(dir);
  if (!pki) {
    std::fprintf(stderr, "%s\n", pki.error().text().c_str());
    return 1;
  }
  int portPipe[2], stopPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(portPipe[0]);
    ::close(stopPipe[1]);
    ::_exit(runServer(*pki, hold, portPipe[1], stopPipe[0]));
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  uint16_t port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) return 1;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, pki->caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Warm up: the first connection brings in OpenSSL's and the server's
  // one-time allocations.
  {
    Conn warm;
    if (!open(ctx, port, "/warm", true, warm)) return 1;
    SSL_free(warm.ssl);
    ::close(warm.fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = rssKiB(pid);
  std::vector<Conn> conns(static_cast<size_t>(n));
  auto begin = std::chrono::steady_clock::now();
  for (auto& c : conns) {
    if (!open(ctx, port, hold ? "/poll" : "/idle", !hold, c)) {
      std::fprintf(stderr, "connection failed\n");
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // held requests reach the handler
  long after = rssKiB(pid);
  std::printf("%d %s TLS connections: server RSS %ld KiB -> %ld KiB, %.1f KiB per connection (%.0f MiB per 10,000); %.0f handshakes/s\n",
              n, hold ? "held" : "idle", before, after, double(after - before) / n, double(after - before) / n * 10000 / 1024, n / seconds);
  for (auto& c : conns) {
    SSL_free(c.ssl);
    ::close(c.fd);
  }
  ::close(stopPipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  SSL_CTX_free(ctx);
  std::filesystem::remove_all(dir);
  return 0;
}
