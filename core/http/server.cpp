#include "core/http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "core/errors/macros.h"
#include "core/http/memory.h"
#include "core/http/socket_os.h"
#include "core/http/tls_stream.h"
#include "core/sync/mutex.h"

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = detail::LeanTlsStream;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBackoff = 5ms;
constexpr auto kMaxBackoff = 1000ms;
// After a refusal sent before the body was read, what the client still sends
// is read and dropped for a short while, so that closing does not reset the
// connection under the reply.
constexpr auto kLingerTime = 1000ms;
constexpr size_t kLingerBytes = 256 << 10;
// An idle connection holds no read buffer; the wait for the next request
// reads into one this small, and the parser grows it as a header needs.
constexpr size_t kFirstRead = 1024;
// Freed memory is handed back to the system this long after the last
// connection ended.
constexpr auto kTrimDelay = 200ms;

bool validTarget(std::string_view t) {
  // Origin form, or absolute form (its path is used).
  return t.starts_with('/') || t.starts_with("http://") || t.starts_with("https://");
}

// The only application protocol spoken. A client that offers others but not
// this one is refused in the handshake.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The text of a failure while loading the certificate or key. The thread's
// OpenSSL error queue is emptied, so that nothing stale reaches a later call.
std::string sslErrorText(const beast::error_code& ec) {
  ERR_clear_error();
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return buf;
  }
  return ec.message();
}

// TLS 1.2 is offered only forward-secret AEAD suites: ECDHE with AES-GCM or
// ChaCha20-Poly1305, for ECDSA and RSA certificates. No CBC suite (padding
// oracles, Lucky 13), no static RSA key exchange. TLS 1.3's suites are all
// AEAD; every one is offered.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The server side of TLS 1.2 and later: the certificate chain and key from
// PEM files, the AEAD suites above, ALPN http/1.1, no renegotiation or
// compression. Sessions resume through tickets only, so that no per-client
// cache grows on the server.
Result<std::unique_ptr<ssl::context>> makeTlsContext(const ListenerOptions::Tls& tls) {
  std::unique_ptr<ssl::context> ctx;
  try {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return fail(strf("tls: %s", e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail("tls: cannot require TLS 1.2");
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1) {
    ERR_clear_error();
    return fail("tls: cannot set the cipher suites");
  }
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(native, 1);
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  beast::error_code ec;
  ctx->use_certificate_chain_file(tls.certFile, ec);
  if (ec) return fail(strf("tls: certificate chain %s: %s", tls.certFile.c_str(), sslErrorText(ec).c_str()));
  ctx->use_private_key_file(tls.keyFile, ssl::context::pem, ec);
  // Also refuses a key that does not match the certificate.
  if (ec) return fail(strf("tls: private key %s: %s", tls.keyFile.c_str(), sslErrorText(ec).c_str()));
  return ctx;
}

}  // namespace

// What close() needs of a connection, whatever its stream.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual void close() = 0;
  // Closes the connection when it waits for a next request (graceful stop).
  virtual void closeIfIdle() = 0;
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  asio::io_context io{1};
  // Keeps the loop running until close(), also when no connection is left
  // after stopAccepting: work posted later (close's own, a TLS reload) must
  // still run, or it would keep the Impl alive for ever. Released on the
  // network thread by close.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  tcp::acceptor acceptor{io};
  AsyncHandler handler;
  ListenerOptions options;
  std::shared_ptr<Dispatcher> dispatcher;  // runs afterSend (and a synchronous handler)
  bool ownDispatcher = false;
  // Ends every request's Context when the server closes.
  Context ctx = Context::withCancel(Context::background());
  std::thread thread;
  std::thread::id networkThread;
  std::string address;
  uint16_t port = 0;

  // Touched only on the network thread.
  bool stopping = false;
  bool acceptPaused = false;
  bool overLimit = false;  // closing connections over maxConnections; logged once per streak
  std::chrono::milliseconds backoff{0};
  asio::steady_timer acceptTimer{io};
  asio::steady_timer trimTimer{io};
  bool trimPending = false;
  std::set<std::weak_ptr<SessionBase>, std::owner_less<std::weak_ptr<SessionBase>>> sessions;
  // Set when the server speaks TLS; outlives every session (they hold the
  // Impl). A reload puts the new context in front; the earlier ones are kept
  // for the listener's life, as sessions made with them still refer to them.
  // Each context has its setup for the lean TLS stream beside it, in the same
  // order. Touched only on the network thread.
  std::vector<std::unique_ptr<ssl::context>> tls;
  std::vector<std::unique_ptr<detail::TlsSetup>> tlsSetups;
  // Set by stopAccepting: replies close their connections.
  std::atomic<bool> draining{false};

  std::atomic<size_t> connections{0};

  // Guards closed. Reply deliveries from other threads take it
  // to post, so that nothing is queued on the loop once close() has begun.
  // No other lock is taken while it is held.
  sync::Mutex closeMu;
  bool closed GUARDED_BY(closeMu) = false;

  // Guards inFlight: requests whose Responder is still alive. A leaf lock.
  sync::Mutex inFlightMu;
  std::condition_variable inFlightDone;
  size_t inFlight GUARDED_BY(inFlightMu) = 0;

  std::future<void> finished;

  void accept();
  template <class Stream, class... TlsContext>
  void serve(tcp::socket socket, TlsContext&... tls);
  void resumeAccept();
  void scheduleTrim();
  void log(const std::string& line) const {
    if (options.log) options.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }

  // Counts a request from dispatch until its Responder is gone.
  struct InFlight {
    std::shared_ptr<Impl> impl;
    explicit InFlight(std::shared_ptr<Impl> i) : impl(std::move(i)) {
      sync::Lock lock(impl->inFlightMu);
      impl->inFlight++;
    }
    ~InFlight() {
      sync::Lock lock(impl->inFlightMu);
      if (--impl->inFlight == 0) impl->inFlightDone.notify_all();
    }
  };
};

// One connection, plain or TLS: the same phases, limits and time-outs over
// either stream. Every time-out is kept by the TCP layer underneath, so for
// TLS it also bounds the records' own reads and writes.
template <class Stream>
struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

  // Declared first so that it is released last: the socket below must be
  // destroyed while its io_context still exists.
  std::shared_ptr<Listener::Impl> server;
  Stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  bhttp::response<bhttp::string_body> res;
  std::function<void()> afterSend;
  std::string remote;
  bool first = true;
  std::chrono::steady_clock::time_point started;
  // The request being read or handled, and its Context.
  std::shared_ptr<Request> current;
  std::optional<Context> requestCtx;
  // A handler holds the current request; the connection is watched for the
  // client going away. watchGen retires a watch once the reply is ready.
  bool busy = false;
  unsigned watchGen = 0;
  // Waiting for the first bytes of a next request (no request under way).
  bool idle = false;
  // The reply refuses a request whose body was not read.
  bool lingerAfterWrite = false;
  size_t lingerLeft = 0;

  template <class... TlsContext>
  Session(tcp::socket socket, std::shared_ptr<Listener::Impl> s, TlsContext&... tls)
      : server(std::move(s)), stream(std::move(socket), tls...) {
    server->connections++;
    beast::error_code ec;
    auto ep = lower().socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  ~Session() override {
    runAfterSend();
    if (requestCtx) requestCtx->cancel();
    size_t left = --server->connections;
    std::weak_ptr<Listener::Impl> weak = server;
    asio::post(server->io, [weak, left] {
      auto impl = weak.lock();
      if (!impl) return;
      impl->resumeAccept();
      if (left == 0) impl->scheduleTrim();
    });
  }

  beast::tcp_stream& lower() { return beast::get_lowest_layer(stream); }
  asio::any_io_executor executor() override { return stream.get_executor(); }

  void runAfterSend() {
    if (!afterSend) return;
    auto f = std::move(afterSend);
    afterSend = nullptr;
    server->dispatcher->afterSend(std::move(f));
  }

  // Closes the TCP connection. A TLS connection ends without close_notify:
  // every reply is delimited by its own framing, and waiting for the peer's
  // alert would let a silent client hold the connection.
  void close() override {
    beast::error_code ec;
    lower().socket().shutdown(tcp::socket::shutdown_both, ec);
    lower().socket().close(ec);
  }

  void closeIfIdle() override {
    if (idle) close();
  }

  // A new connection's header time-out starts at accept: the TLS handshake
  // counts against it.
  void start() {
    started = std::chrono::steady_clock::now();
    if constexpr (kTls) {
      lower().expires_at(started + server->options.readHeaderTimeout);
      auto self = shared_from_this();
      stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        // A failed handshake (a plain-HTTP client, an unknown CA, no common
        // protocol) is the client's to report; the server just hangs up.
        if (ec) return self->close();
        self->awaitRequest();
      });
    } else {
      awaitRequest();
    }
  }

  // Waits for the first bytes of the next request. A new connection gets what
  // is left of its header time-out; an idle keep-alive connection the idle
  // time-out.
  void awaitRequest() {
    if (buffer.size() > 0) return readHeader();
    if (!first && server->draining) return close();
    // Idle connections keep no read buffer.
    buffer.shrink_to_fit();
    if (first) {
      lower().expires_at(started + server->options.readHeaderTimeout);
    } else {
      lower().expires_after(server->options.idleTimeout);
      started = std::chrono::steady_clock::now();
    }
    auto self = shared_from_this();
    idle = true;
    stream.async_read_some(buffer.prepare(kFirstRead), [self](beast::error_code ec, size_t n) {
      self->idle = false;
      if (ec) return self->close();
      self->buffer.commit(n);
      if (n == 0) return self->awaitRequest();
      self->readHeader();
    });
  }

  void readHeader() {
    if (!first) started = std::chrono::steady_clock::now();
    first = false;
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(server->options.headerLimit));
    // The body limit is applied once admit has passed the header, so that a
    // refused request learns nothing about it.
    parser->body_limit(boost::none);
    lower().expires_at(started + server->options.readHeaderTimeout);
    auto self = shared_from_this();
    bhttp::async_read_header(stream, buffer, *parser, [self](beast::error_code ec, size_t) {
      if (ec) return self->failRead(ec);
      self->onHeader();
    });
  }

  // The header is in: check its framing, let admit decide, and only then
  // invite and read the body.
  void onHeader() {
    auto& req = parser->get();
    size_t hosts = 0;
    for (const auto& f : req)
      if (f.name() == bhttp::field::host) hosts++;
    if (hosts > 1 || !validTarget(req.target())) return writeError(400, "400 Bad Request");
    current = std::make_shared<Request>();
    current->method = std::string(req.method_string());
    current->target = std::string(req.target());
    if (!splitTarget(current->target, current->path, current->rawQuery)) return writeError(400, "400 Bad Request");
    for (const auto& f : req) current->headers.add(std::string(f.name_string()), std::string(f.value()));
    current->remoteAddress = remote;
    if (server->options.admit) {
      if (auto refused = server->options.admit(*current)) {
        lingerAfterWrite = !parser->is_done();
        return respond(*refused, false, req.version(), current->method == "HEAD");
      }
    }
    parser->body_limit(server->options.bodyLimit);
    if (auto length = parser->content_length(); length && *length > server->options.bodyLimit) {
      lingerAfterWrite = true;
      return writeError(413, "http: request body too large");
    }
    lower().expires_at(started + server->options.readTimeout);
    auto self = shared_from_this();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser->is_done()) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream, asio::buffer(*cont), [self, cont](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    auto self = shared_from_this();
    bhttp::async_read(stream, buffer, *parser, [self](beast::error_code ec, size_t) {
      if (ec) return self->failRead(ec);
      self->dispatch();
    });
  }

  void failRead(beast::error_code ec) {
    // The rest of an oversized request is dropped while the reply goes out.
    lingerAfterWrite = ec == bhttp::error::body_limit || ec == bhttp::error::header_limit;
    if (ec == bhttp::error::body_limit) return writeError(413, "http: request body too large");
    if (ec == bhttp::error::header_limit) return writeError(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
      return close();
    writeError(400, "400 Bad Request");
  }

  void writeError(int status, const std::string& text) {
    res = {};
    res.result(static_cast<unsigned>(status));
    res.version(11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = text + "\n";
    res.prepare_payload();
    res.keep_alive(false);
    write(false);
  }

  void dispatch() {
    auto msg = parser->release();
    parser.reset();
    current->body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();
    bool head = current->method == "HEAD";
    requestCtx = Context::withCancel(server->ctx);
    current->ctx = *requestCtx;
    // No timer runs while the handler works; the connection is watched for
    // the client going away instead.
    lower().expires_never();
    busy = true;
    auto self = shared_from_this();
    auto token = std::make_shared<Listener::Impl::InFlight>(server);
    Responder respond([self, keepAlive, version, head, token](Response out) {
      Listener::Impl& impl = *self->server;
      sync::Lock lock(impl.closeMu);
      if (impl.closed) return;  // dropped; afterSend still runs with the session
      if (std::this_thread::get_id() == impl.networkThread) return self->respond(out, keepAlive, version, head);
      auto shared = std::make_shared<Response>(std::move(out));
      asio::post(self->stream.get_executor(), [self, shared, keepAlive, version, head] {
        self->respond(*shared, keepAlive, version, head);
      });
    });
    std::shared_ptr<const Request> request = std::move(current);
    try {
      server->handler(request, respond);
    } catch (...) {
      server->log("http: handler of " + request->method + " " + request->path + " failed");
      respond(internalError());
    }
    if (busy) watchPeer();
  }

  // While a handler holds the request the connection is watched: the client
  // going away cancels the request's Context. Bytes of a next (pipelined)
  // request end the watch; they wait their turn.
  void watchPeer() {
    auto self = shared_from_this();
    unsigned gen = watchGen;
    lower().socket().async_wait(tcp::socket::wait_read, [self, gen](beast::error_code ec) {
      if (gen != self->watchGen || !self->busy) return;
      if (ec) {
        if (ec != asio::error::operation_aborted && self->requestCtx) self->requestCtx->cancel();
        return;
      }
      if constexpr (kTls) {
        self->watchRecord(gen);
      } else {
        // A readable socket with nothing to read: the client has gone.
        switch (peekPeer(self->lower().socket().native_handle())) {
          case Peer::gone:
            if (self->requestCtx) self->requestCtx->cancel();
            return;
          case Peer::quiet:
            self->watchPeer();
            return;
          case Peer::data:
            return;
        }
      }
    });
  }

  // Over TLS the bytes on the socket may be a close_notify alert (encrypted
  // in TLS 1.3), so the record is read: an end of stream or an error means
  // the client has gone; data is the next request's start and stays in the
  // buffer. respond() cancels a read still waiting for the rest of a record.
  void watchRecord(unsigned gen) {
    auto self = shared_from_this();
    stream.async_read_some(buffer.prepare(kFirstRead), [self, gen](beast::error_code ec, size_t n) {
      self->buffer.commit(n);
      if (gen != self->watchGen || !self->busy) return;
      if (ec) {
        if (ec != asio::error::operation_aborted && self->requestCtx) self->requestCtx->cancel();
        return;
      }
      if (n == 0) self->watchPeer();
    });
  }

  void respond(Response& out, bool keepAlive, unsigned version, bool head) {
    if (busy) {
      busy = false;
      watchGen++;
      beast::error_code ec;
      lower().socket().cancel(ec);  // ends the watch
    }
    // A field that could split the header (CR, LF, NUL, a name that is not
    // a token) is never written: the whole reply becomes the layer's 500.
    // Neither the field nor the value is logged; they may be hostile.
    for (const auto& [k, v] : out.headers.all()) {
      if (!validHeaderName(k) || !validHeaderValue(v)) {
        server->log("http: reply refused: a header field has an invalid name or a CR, LF or NUL in its value");
        auto after = std::move(out.afterSend);
        out = internalError();
        out.afterSend = std::move(after);
        break;
      }
    }
    res = {};
    res.version(version);
    res.result(static_cast<unsigned>(out.status));
    for (const auto& [k, v] : out.headers.all()) res.insert(k, v);
    size_t length = out.body.size();
    if (head || out.omitBody) {
      res.content_length(length);
    } else {
      res.body() = std::move(out.body);
      res.prepare_payload();
    }
    if (server->draining) keepAlive = false;
    res.keep_alive(keepAlive);
    afterSend = std::move(out.afterSend);
    write(keepAlive);
  }

  void write(bool keepAlive) {
    lower().expires_after(server->options.writeTimeout);
    auto self = shared_from_this();
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(res);
    if (res.body().empty() && res.has_content_length()) sr->split(false);
    bhttp::async_write(stream, *sr, [self, sr, keepAlive](beast::error_code ec, size_t) {
      self->res = {};
      self->runAfterSend();
      // The exchange is over: whatever the handler started for it ends.
      if (self->requestCtx) {
        self->requestCtx->cancel();
        self->requestCtx.reset();
      }
      self->current.reset();
      if (!ec && self->lingerAfterWrite) return self->linger();
      if (ec || !keepAlive) return self->close();
      self->awaitRequest();
    });
  }

  void linger() {
    parser.reset();
    buffer.clear();
    buffer.shrink_to_fit();
    beast::error_code ec;
    // Below TLS: what the client still sends is dropped undecrypted.
    lower().socket().shutdown(tcp::socket::shutdown_send, ec);
    lower().expires_after(kLingerTime);
    lingerLeft = kLingerBytes;
    drain(std::make_shared<std::array<char, 4096>>());
  }

  void drain(std::shared_ptr<std::array<char, 4096>> scratch) {
    auto self = shared_from_this();
    lower().async_read_some(asio::buffer(*scratch), [self, scratch](beast::error_code ec, size_t n) {
      if (ec || n >= self->lingerLeft) return self->close();
      self->lingerLeft -= n;
      self->drain(scratch);
    });
  }
};

void Listener::Impl::accept() {
  auto self = shared_from_this();
  acceptor.async_accept(asio::make_strand(io), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open() || self->stopping) return;
      // E.g. out of file descriptors: the connection stays in the backlog, so
      // retrying at once would spin. Back off, and say so once per streak.
      if (self->backoff == 0ms) {
        self->backoff = kFirstBackoff;
        self->log("http: accept: " + ec.message() + "; retrying with back-off");
      } else {
        self->backoff = std::min(self->backoff * 2, kMaxBackoff);
      }
      self->acceptTimer.expires_after(self->backoff);
      self->acceptTimer.async_wait([self](beast::error_code ec) {
        if (ec || self->stopping) return;
        self->accept();
      });
      return;
    }
    self->backoff = 0ms;
    // A connection accepted just before close() began is dropped, not served.
    if (self->stopping) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    const size_t limit = self->options.maxConnections;
    if (limit && self->options.closeOverLimit && self->connections >= limit) {
      beast::error_code ignored;
      socket.close(ignored);
      if (!self->overLimit) {
        self->overLimit = true;
        self->log("http: " + std::to_string(limit) + " connections open; closing new ones until some end");
      }
      return self->accept();
    }
    self->overLimit = false;
    if (!self->tls.empty()) self->serve<TlsStream>(std::move(socket), *self->tlsSetups.back());
    else self->serve<PlainStream>(std::move(socket));
    if (limit && !self->options.closeOverLimit && self->connections >= limit) {
      self->acceptPaused = true;  // resumed when a connection ends
      return;
    }
    self->accept();
  });
}

template <class Stream, class... TlsContext>
void Listener::Impl::serve(tcp::socket socket, TlsContext&... tls) {
  auto s = std::make_shared<Session<Stream>>(std::move(socket), shared_from_this(), tls...);
  sessions.insert(s);
  // Forget sessions that are gone; the set only serves close().
  std::erase_if(sessions, [](const std::weak_ptr<SessionBase>& w) { return w.expired(); });
  asio::dispatch(s->executor(), [s] { s->start(); });
}

void Listener::Impl::resumeAccept() {
  if (!acceptPaused || stopping) return;
  if (options.maxConnections && connections >= options.maxConnections) return;
  acceptPaused = false;
  accept();
}

void Listener::Impl::scheduleTrim() {
  if (trimPending || stopping) return;
  trimPending = true;
  trimTimer.expires_after(kTrimDelay);
  auto self = shared_from_this();
  trimTimer.async_wait([self](beast::error_code ec) {
    self->trimPending = false;
    if (!ec && self->connections == 0) releaseFreedMemory();
  });
}

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& host, uint16_t port, Handler handler,
                                                   ListenerOptions options) {
  bool own = !options.dispatcher;
  if (own) options.dispatcher = std::make_shared<Dispatcher>(options.workers);
  auto adapted = async(std::move(handler), options.dispatcher, options.runInline);
  auto server = listen(host, port, std::move(adapted), std::move(options));
  if (server) (*server)->impl_->ownDispatcher = own;
  return server;
}

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& host, uint16_t port, AsyncHandler handler,
                                                   ListenerOptions options) {
  auto impl = std::make_shared<Impl>();
  if (options.tls) {
    auto tls = makeTlsContext(*options.tls);
    if (!tls) return fail(Error(strf("listen tcp4 %s:%u", host.c_str(), port), tls.error()));
    auto setup = std::make_unique<detail::TlsSetup>((*tls)->native_handle());
    if (!setup->bio.get()) return fail(strf("listen tcp4 %s:%u: tls: cannot make the BIO method", host.c_str(), port));
    impl->tls.push_back(std::move(*tls));
    impl->tlsSetups.push_back(std::move(setup));
  }
  impl->handler = std::move(handler);
  impl->ownDispatcher = !options.dispatcher;
  impl->dispatcher = options.dispatcher ? options.dispatcher : std::make_shared<Dispatcher>(options.workers);
  impl->options = std::move(options);
  beast::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return fail(strf("listen tcp4 %s:%u: %s", host.c_str(), port, ec.message().c_str()));
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(strf("listen tcp4 %s:%u", host.c_str(), port), Error::system(ec)));
  // Listening sockets must not leak into child processes (plugins).
  keepFromChildren(impl->acceptor.native_handle());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = addr.to_string() + ":" + std::to_string(impl->port);
  impl->keepRunning.emplace(impl->io.get_executor());
  impl->accept();
  std::promise<void> done;
  impl->finished = done.get_future();
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  impl->thread = std::thread([impl = impl.get(), done = std::move(done), started = std::move(started)]() mutable {
    started.set_value(std::this_thread::get_id());
    impl->io.run();
    done.set_value();
  });
  impl->networkThread = id.get();
  return std::unique_ptr<Listener>(new Listener(impl));
}

std::string Listener::address() const { return impl_->address; }
uint16_t Listener::port() const { return impl_->port; }

Result<> Listener::reloadTls(const ListenerOptions::Tls& tls) {
  auto impl = impl_;
  OSTREL_ASSIGN_OR_RETURN(auto ctx, makeTlsContext(tls));
  auto setup = std::make_unique<detail::TlsSetup>(ctx->native_handle());
  if (!setup->bio.get()) return fail("tls: cannot make the BIO method");
  auto swapped = std::make_shared<std::promise<bool>>();
  auto done = swapped->get_future();
  struct Fresh {
    std::unique_ptr<ssl::context> ctx;
    std::unique_ptr<detail::TlsSetup> setup;
  };
  auto fresh = std::make_shared<Fresh>(Fresh{std::move(ctx), std::move(setup)});
  asio::post(impl->io, [impl, fresh, swapped] {
    bool ok = !impl->tls.empty() && !impl->stopping;
    if (ok) {
      impl->tls.push_back(std::move(fresh->ctx));
      impl->tlsSetups.push_back(std::move(fresh->setup));
    }
    swapped->set_value(ok);
  });
  if (done.wait_for(10s) != std::future_status::ready || !done.get())
    return fail("tls: the listener serves plain HTTP or has stopped");
  return {};
}

void Listener::stopAccepting() {
  auto impl = impl_;
  if (impl->draining.exchange(true)) return;
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->stopping = true;
    impl->acceptor.close(ec);
    impl->acceptTimer.cancel();
    for (auto& w : impl->sessions) {
      if (auto s = w.lock()) asio::post(s->executor(), [s] { s->closeIfIdle(); });
    }
  });
}

bool Listener::waitIdle(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  sync::UniqueLock lock(impl->inFlightMu);
  return impl->inFlightDone.wait_for(lock.native(), timeout,
                                     [&]() REQUIRES(impl->inFlightMu) { return impl->inFlight == 0; });
}

bool Listener::close() {
  auto impl = impl_;
  {
    sync::Lock lock(impl->closeMu);
    if (impl->closed) return true;
    impl->closed = true;
  }
  auto deadline = std::chrono::steady_clock::now() + impl->options.closeTimeout;
  impl->ctx.cancel();
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->stopping = true;
    impl->acceptor.close(ec);
    impl->acceptTimer.cancel();
    impl->trimTimer.cancel();
    for (auto& w : impl->sessions) {
      if (auto s = w.lock()) asio::post(s->executor(), [s] { s->close(); });
    }
    impl->sessions.clear();
    impl->keepRunning.reset();
  });
  bool ended;
  {
    sync::UniqueLock lock(impl->inFlightMu);
    ended = impl->inFlightDone.wait_until(lock.native(), deadline, [&]() REQUIRES(impl->inFlightMu) { return impl->inFlight == 0; });
  }
  if (impl->ownDispatcher) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ended = impl->dispatcher->close(std::max(left, 0ms)) && ended;
  }
  // Closing the sockets completes their pending operations with errors and the
  // loop then runs out of work. Should anything keep it busy, stop it.
  if (impl->finished.wait_for(2s) != std::future_status::ready) impl->io.stop();
  impl->thread.join();
  return ended;
}

Listener::~Listener() { close(); }

}  // namespace ostrel::http
