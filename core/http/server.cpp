#include "core/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>

#include <condition_variable>
#include <future>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace ostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A fixed set of detached worker threads. Tasks queued when the pool stops
// are dropped; a task already running finishes on its own (shutdown does not
// wait for handlers). mu guards queue and stopped.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopped = false;

  static std::shared_ptr<Pool> start(size_t n) {
    auto p = std::make_shared<Pool>();
    for (size_t i = 0; i < n; i++) {
      std::thread([p] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock<std::mutex> lock(p->mu);
            p->cv.wait(lock, [&] { return p->stopped || !p->queue.empty(); });
            if (p->stopped) return;
            task = std::move(p->queue.front());
            p->queue.pop_front();
          }
          task();
        }
      }).detach();
    }
    return p;
  }
  void submit(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) return;
    queue.push_back(std::move(task));
    cv.notify_one();
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    queue.clear();
    cv.notify_all();
  }
};

}  // namespace

struct Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  Handler handler;
  ServerOptions options;
  std::shared_ptr<Pool> pool;
  std::thread thread;
  std::string address;
  uint16_t port = 0;
  // Touched only on the network thread.
  bool stopping = false;
  std::set<std::weak_ptr<Session>, std::owner_less<std::weak_ptr<Session>>> sessions;
  // Guards closed. Worker threads take it to post a reply, so that nothing is
  // queued on the loop once close() has begun; close() holds it while it waits
  // for the network thread. No other lock is taken while it is held.
  std::mutex closeMu;
  bool closed = false;
  std::future<void> finished;

  void accept();
};

struct Session : std::enable_shared_from_this<Session> {
  // Declared first so that it is released last: the socket below must be
  // destroyed while its io_context still exists.
  std::shared_ptr<Server::Impl> server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  bhttp::response<bhttp::string_body> res;
  std::function<void()> afterSend;
  std::string remote;
  bool first = true;
  std::chrono::steady_clock::time_point started;

  Session(tcp::socket socket, std::shared_ptr<Server::Impl> s) : server(std::move(s)), stream(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  ~Session() { runAfterSend(); }

  void runAfterSend() {
    if (!afterSend) return;
    auto f = std::move(afterSend);
    afterSend = nullptr;
    std::thread(std::move(f)).detach();
  }

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  // Waits for the first bytes of the next request. A new connection gets the
  // header time-out; an idle keep-alive connection the idle time-out.
  void awaitRequest() {
    if (buffer.size() > 0) return readHeader();
    stream.expires_after(first ? server->options.readHeaderTimeout : server->options.idleTimeout);
    started = std::chrono::steady_clock::now();
    auto self = shared_from_this();
    stream.async_read_some(buffer.prepare(4096), [self](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    if (!first) started = std::chrono::steady_clock::now();
    first = false;
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(server->options.headerLimit));
    parser->body_limit(server->options.bodyLimit);
    auto deadline = started + server->options.readHeaderTimeout;
    stream.expires_at(deadline);
    auto self = shared_from_this();
    bhttp::async_read_header(stream, buffer, *parser, [self](beast::error_code ec, size_t) {
      if (ec) return self->failRead(ec);
      self->readBody();
    });
  }

  void readBody() {
    stream.expires_at(started + server->options.readTimeout);
    auto self = shared_from_this();
    auto& req = parser->get();
    if (server->options.admit) {
      Request header;
      header.method = std::string(req.method_string());
      header.target = std::string(req.target());
      if (!splitTarget(header.target, header.path, header.rawQuery)) return writeError(400, "Bad Request");
      for (const auto& f : req) header.headers.add(std::string(f.name_string()), std::string(f.value()));
      header.remoteAddress = remote;
      if (auto refused = server->options.admit(header)) return respond(*refused, false, req.version(), header.method == "HEAD");
    }
    auto expect = req[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser->is_done()) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream, asio::buffer(*cont), [self, cont](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->readRest();
      });
      return;
    }
    readRest();
  }

  void readRest() {
    auto self = shared_from_this();
    bhttp::async_read(stream, buffer, *parser, [self](beast::error_code ec, size_t) {
      if (ec) return self->failRead(ec);
      self->dispatch();
    });
  }

  void failRead(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return writeError(413, "http: request body too large");
    if (ec == bhttp::error::header_limit) return writeError(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset)
      return close();
    writeError(400, "Bad Request");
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
    auto request = std::make_shared<Request>();
    request->method = std::string(msg.method_string());
    request->target = std::string(msg.target());
    if (!splitTarget(request->target, request->path, request->rawQuery)) return writeError(400, "Bad Request");
    for (const auto& f : msg) request->headers.add(std::string(f.name_string()), std::string(f.value()));
    request->body = std::move(msg.body());
    request->remoteAddress = remote;
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();
    if (server->options.runInline && server->options.runInline(*request)) {
      Response out;
      try {
        out = server->handler(*request);
      } catch (...) {
        out = plainText(500, "Internal Server Error");
      }
      return respond(out, keepAlive, version, request->method == "HEAD");
    }
    // No timer runs while the handler works; the connection just waits.
    stream.expires_never();
    auto self = shared_from_this();
    auto handler = server->handler;
    auto executor = stream.get_executor();
    server->pool->submit([self, request, handler, keepAlive, version, executor]() mutable {
      Response out;
      try {
        out = handler(*request);
      } catch (...) {
        out = plainText(500, "Internal Server Error");
      }
      auto shared = std::make_shared<Response>(std::move(out));
      std::lock_guard<std::mutex> lock(self->server->closeMu);
      if (self->server->closed) return;  // dropped; afterSend still runs with the session
      asio::post(executor, [self, shared, keepAlive, version, head = request->method == "HEAD"] {
        self->respond(*shared, keepAlive, version, head);
      });
    });
  }

  void respond(Response& out, bool keepAlive, unsigned version, bool head) {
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
    res.keep_alive(keepAlive);
    afterSend = std::move(out.afterSend);
    write(keepAlive);
  }

  void write(bool keepAlive) {
    stream.expires_after(server->options.writeTimeout);
    auto self = shared_from_this();
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(res);
    if (res.body().empty() && res.has_content_length()) sr->split(false);
    bhttp::async_write(stream, *sr, [self, sr, keepAlive](beast::error_code ec, size_t) {
      self->runAfterSend();
      if (ec || !keepAlive) return self->close();
      self->awaitRequest();
    });
  }
};

void Server::Impl::accept() {
  auto self = shared_from_this();
  acceptor.async_accept(asio::make_strand(io), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->accept();  // e.g. too many open files: keep listening
    }
    // A connection accepted just before close() began is dropped, not served.
    if (self->stopping) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    auto s = std::make_shared<Session>(std::move(socket), self);
    self->sessions.insert(s);
    // Forget sessions that are gone; the set only serves close().
    std::erase_if(self->sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
    asio::dispatch(s->stream.get_executor(), [s] { s->awaitRequest(); });
    self->accept();
  });
}

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, uint16_t port, Handler handler, ServerOptions options) {
  if (options.tls) return fail(strf("listen tcp4 %s:%u: TLS is not supported yet", host.c_str(), port));
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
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
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->port = impl->acceptor.local_endpoint().port();
  impl->address = addr.to_string() + ":" + std::to_string(impl->port);
  impl->pool = Pool::start(options.workers);
  impl->accept();
  std::promise<void> done;
  impl->finished = done.get_future();
  impl->thread = std::thread([impl = impl.get(), done = std::move(done)]() mutable {
    impl->io.run();
    done.set_value();
  });
  return std::unique_ptr<Server>(new Server(impl));
}

std::string Server::address() const { return impl_->address; }
uint16_t Server::port() const { return impl_->port; }

void Server::close() {
  std::lock_guard<std::mutex> lock(impl_->closeMu);
  if (impl_->closed) return;
  impl_->closed = true;
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->stopping = true;
    impl->acceptor.close(ec);
    for (auto& w : impl->sessions) {
      if (auto s = w.lock()) asio::post(s->stream.get_executor(), [s] { s->close(); });
    }
    impl->sessions.clear();
  });
  impl->pool->stop();
  // Closing the sockets completes their pending operations with errors and the
  // loop then runs out of work. Should anything keep it busy, stop it.
  if (impl->finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) impl->io.stop();
  impl->thread.join();
}

Server::~Server() { close(); }

}  // namespace ostrel::http
