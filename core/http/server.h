// The HTTP/1.1 server behind the console, the test fakes and the reference
// services, over plain TCP or TLS.
//
// One network thread runs Boost.Beast asynchronous I/O; each connection is
// served on its own strand. A request is handed to an AsyncHandler on that
// thread; a synchronous Handler is run on a Dispatcher's bounded pool through
// the adapter (see dispatcher.h), and its reply is posted back to the
// connection. Time-outs follow the phases of an exchange: waiting for the
// next request on an idle keep-alive connection, reading the header, reading
// the whole request, writing the reply.
//
// Every request carries a Context that ends when its client goes away (the
// connection is watched while the handler works), when the exchange is over,
// or when the server closes.
//
// Thread safety: listen/close/address may be called from any thread; close is
// idempotent. Handlers are called concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/http/dispatcher.h"
#include "core/http/message.h"

namespace ostrel::http {

struct ListenerOptions {
  std::chrono::milliseconds readHeaderTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{100000};
  std::chrono::milliseconds idleTimeout{30000};
  // How long close() waits for handlers still at work after their requests
  // were cancelled.
  std::chrono::milliseconds closeTimeout{5000};
  size_t headerLimit = 1 << 20;
  size_t bodyLimit = 16 << 20;
  // The pool for a synchronous Handler: a shared one, or (when null) one of
  // this many workers that the server owns and closes.
  std::shared_ptr<Dispatcher> dispatcher;
  size_t workers = 32;
  // Requests for which this answers yes are handled on the network thread
  // itself, skipping two thread hops. Only for handlers that never block.
  std::function<bool(const Request&)> runInline;
  // Called on the network thread once a request's header is parsed (the
  // Request has an empty body). A reply refuses the request before any of its
  // body is read (no "100 Continue" is sent) and closes the connection.
  std::function<std::optional<Response>(const Request&)> admit;
  // At most this many connections are served at once. 0: no bound.
  size_t maxConnections = 0;
  // What becomes of a connection over that bound: by default it waits in the
  // listen backlog until one ends (a console's few, patient clients); with
  // closeOverLimit it is accepted and closed at once, so that a flood holds
  // neither memory nor the backlog and a turned-away client learns it at once.
  bool closeOverLimit = false;
  // When set, every connection speaks TLS 1.2 or later (ALPN http/1.1) with
  // this certificate chain and key, read once by listen. The handshake counts
  // against readHeaderTimeout; a client that fails it is disconnected.
  struct Tls {
    std::string certFile;  // PEM certificate chain, leaf first
    std::string keyFile;   // PEM private key
  };
  std::optional<Tls> tls;
  // Receives the server's own log lines (accept failures); by default
  // standard error.
  std::function<void(const std::string&)> log;
};

class Listener {
 public:
  // Binds host:port (port 0: the system picks one) on IPv4 and starts serving.
  static Result<std::unique_ptr<Listener>> listen(const std::string& host, uint16_t port, AsyncHandler handler,
                                                  ListenerOptions options = {});
  // The synchronous form, through the adapter on options' dispatcher.
  static Result<std::unique_ptr<Listener>> listen(const std::string& host, uint16_t port, Handler handler,
                                                  ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "127.0.0.1:PORT".
  std::string address() const;
  uint16_t port() const;
  // Replaces the TLS certificate chain and key for connections accepted from
  // now on; connections already open keep theirs. On failure (an unreadable
  // or mismatched pair) the current ones stay. Fails on a plain listener.
  Result<> reloadTls(const ListenerOptions::Tls& tls);
  // The first half of a graceful stop: stops accepting, closes idle
  // keep-alive connections, and from now on answers every request with
  // "Connection: close". Requests already handed to the handler go on.
  void stopAccepting();
  // Waits until no request is held by a handler, at most timeout; false when
  // some still are.
  bool waitIdle(std::chrono::milliseconds timeout);
  // Stops accepting, cancels every request's Context, closes every
  // connection, waits up to closeTimeout for handlers still holding a request
  // (their replies are dropped), closes the server's own dispatcher and stops
  // the network thread. Returns false when a handler outlived the bound.
  bool close();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::http
