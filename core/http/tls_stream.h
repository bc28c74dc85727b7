// Internal to the HTTP server (server.cpp only, which keeps Beast in one
// translation unit): the server side of a TLS connection over a
// beast::tcp_stream, for many mostly idle connections.
//
// Asio's ssl::stream keeps two zero-filled 17 KiB record buffers and a 2 x
// 17 KiB BIO pair per connection for its whole life: about 70 KiB of resident
// memory for a connection that only waits (an agent's held poll). This stream
// gives OpenSSL a BIO of its own over three byte strings that hold only what
// is in transit: received records not yet taken by OpenSSL, records OpenSSL
// made and the ones being sent. A connection waiting for its next request
// holds the SSL object and a 1 KiB landing area; with SSL_MODE_RELEASE_BUFFERS
// OpenSSL keeps no record buffers of its own while idle either.
//
// The operations and their outcomes are those of ssl::stream, so that the
// session code runs unchanged over either: async_handshake (server side
// only), async_read_some (at least one byte; asio::error::eof on close_notify,
// ssl::error::stream_truncated when TCP ends without it), async_write_some (at
// most one record, 16 KiB, per call; complete once it is on the socket).
// Every read and write goes through the tcp_stream, so its time-outs bound
// them. One read and one write may be outstanding at a time, as with
// ssl::stream; a read never sends (what OpenSSL produces while reading, a
// TLS 1.3 key update answer, goes out with the next write, which TLS allows).
//
// Thread safety: like any Asio stream, used from its strand only. The
// object must stay in place while it exists (OpenSSL's BIO points at it).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>

namespace ostrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The BIO method every LeanTlsStream of one listener shares; made once per
// listener, freed with it.
class TlsBioMethod {
 public:
  TlsBioMethod();
  ~TlsBioMethod() { BIO_meth_free(method_); }
  TlsBioMethod(const TlsBioMethod&) = delete;
  TlsBioMethod& operator=(const TlsBioMethod&) = delete;
  BIO_METHOD* get() const { return method_; }

 private:
  BIO_METHOD* method_;
};

// What every connection of one listener shares: OpenSSL's context (owned by
// the listener) and the BIO method.
struct TlsSetup {
  explicit TlsSetup(SSL_CTX* c) : ctx(c) {}
  SSL_CTX* ctx;
  TlsBioMethod bio;
};

// The public names below (executor_type, get_executor, next_layer,
// async_*) are those Asio's and Beast's stream concepts look for.
class LeanTlsStream {
 public:
  // NOLINTBEGIN(readability-identifier-naming)
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;
  // NOLINTEND(readability-identifier-naming)

  // The most plaintext one record carries.
  static constexpr size_t kRecordPlaintext = 16384;

  // setup must outlive the stream. When OpenSSL cannot make the
  // connection's objects, the handshake fails.
  LeanTlsStream(asio::ip::tcp::socket socket, const TlsSetup& setup) : next_(std::move(socket)) {
    ssl_ = SSL_new(setup.ctx);
    if (!ssl_) return;
    BIO* b = BIO_new(setup.bio.get());
    if (!b) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return;
    }
    BIO_set_data(b, this);
    BIO_set_init(b, 1);
    SSL_set_bio(ssl_, b, b);  // one reference, owned by the SSL object
    SSL_set_accept_state(ssl_);
  }
  ~LeanTlsStream() {
    if (ssl_) SSL_free(ssl_);
  }
  LeanTlsStream(const LeanTlsStream&) = delete;
  LeanTlsStream& operator=(const LeanTlsStream&) = delete;

  // NOLINTBEGIN(readability-identifier-naming)
  executor_type get_executor() { return next_.get_executor(); }
  beast::tcp_stream& next_layer() { return next_; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code)>(HandshakeOp{this}, token, next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return asio::async_compose<Token, void(beast::error_code, size_t)>(ReadOp{this, first}, token, next_);
  }

  // Small buffers of one sequence (an HTTP header and its body) share a
  // record, as beast::ssl_stream's flattening does: a record of its own for
  // each would send a small segment after another and wait for the peer's
  // delayed acknowledgement in between.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    WriteOp op{this};
    for (auto b : beast::buffers_range_ref(buffers)) {
      if (b.size() == 0) continue;
      if (op.gathered.empty() && b.size() >= kRecordPlaintext) {
        op.from = asio::const_buffer(b.data(), kRecordPlaintext);
        break;
      }
      size_t take = std::min(b.size(), kRecordPlaintext - op.gathered.size());
      op.gathered.append(static_cast<const char*>(b.data()), take);
      if (op.gathered.size() == kRecordPlaintext) break;
    }
    return asio::async_compose<Token, void(beast::error_code, size_t)>(std::move(op), token, next_);
  }

  // NOLINTEND(readability-identifier-naming)

  // The BIO's side (tls_stream.cpp is not needed: these are small).
  int bioRead(char* to, int len) {
    size_t have = inEnd_ - inPos_;
    if (have == 0) return -1;
    size_t n = std::min(have, static_cast<size_t>(len));
    std::copy_n(in_.data() + inPos_, n, to);
    inPos_ += n;
    return static_cast<int>(n);
  }
  void bioWrite(const char* from, int len) { out_.append(from, static_cast<size_t>(len)); }
  size_t bioPending() const { return inEnd_ - inPos_; }

 private:
  // Completes a composed operation. On the first pass (still inside the
  // initiating call) the completion is posted, as every Asio operation does.
  template <class Self, class... Args>
  static void finish(Self& self, bool first, Args... args) {
    if (!first) return self.complete(args...);
    auto ex = self.get_io_executor();
    asio::post(ex, [self = std::move(self), args...]() mutable { self.complete(args...); });
  }

  // The error of a failed SSL call, as ssl::stream reports it.
  beast::error_code sslError(int ret) const {
    int e = SSL_get_error(ssl_, ret);
    if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
    if (e == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
    return asio::ssl::error::unexpected_result;
  }

  // The end of TCP under TLS without close_notify is a truncation.
  static beast::error_code readFailed(beast::error_code ec) {
    return ec == asio::error::eof ? beast::error_code(asio::ssl::error::stream_truncated) : ec;
  }

  // Reads more records from the socket. With nothing left over, a new
  // record's start lands in the small area (an idle connection's pending read
  // holds nothing else); the rest of a record comes straight into in_.
  template <class Self>
  void readMore(Self&& self) {
    if (inPos_ == inEnd_) {
      in_.clear();
      inPos_ = inEnd_ = 0;
      intoLanding_ = true;
      return next_.async_read_some(asio::buffer(landing_), std::move(self));
    }
    if (inPos_ > 0) {
      in_.erase(0, inPos_);
      inEnd_ -= inPos_;
      inPos_ = 0;
    }
    intoLanding_ = false;
    in_.resize(inEnd_ + kRecordPlaintext + 512);
    next_.async_read_some(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), std::move(self));
  }

  void received(size_t n) {
    if (intoLanding_) {
      in_.assign(landing_.data(), n);
      inPos_ = 0;
      inEnd_ = n;
    } else {
      inEnd_ += n;
      in_.resize(inEnd_);
    }
  }

  // What was received has all been taken: no buffer is kept for it.
  void releaseInput() {
    if (inPos_ != inEnd_) return;
    std::string().swap(in_);
    inPos_ = inEnd_ = 0;
  }

  // Sends what OpenSSL has made; what it makes meanwhile waits in out_.
  template <class Self>
  void flush(Self&& self) {
    sending_.swap(out_);
    asio::async_write(next_, asio::buffer(sending_), std::move(self));
  }

  struct HandshakeOp {
    LeanTlsStream* s;
    enum { start, reading, sending } state = start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      bool first = state == start;
      if (state == reading) {
        if (ec) return s->fail(self, first, readFailed(ec));
        s->received(n);
      } else if (state == sending) {
        std::string().swap(s->sending_);
        if (ec) return s->fail(self, first, ec);
      }
      if (!s->ssl_) return s->fail(self, first, asio::ssl::error::unexpected_result);
      // Everything OpenSSL wrote goes out before the next wait or the end.
      if (!s->out_.empty()) {
        state = sending;
        return s->flush(std::move(self));
      }
      ERR_clear_error();
      int r = SSL_do_handshake(s->ssl_);
      if (!s->out_.empty()) {
        state = sending;
        return s->flush(std::move(self));
      }
      if (r == 1) {
        s->releaseInput();
        return finish(self, first, beast::error_code());
      }
      if (SSL_get_error(s->ssl_, r) == SSL_ERROR_WANT_READ) {
        state = reading;
        return s->readMore(std::move(self));
      }
      s->fail(self, first, s->sslError(r));
    }
  };

  template <class Self>
  void fail(Self& self, bool first, beast::error_code ec) {
    releaseInput();
    finish(self, first, ec);
  }

  struct ReadOp {
    LeanTlsStream* s;
    asio::mutable_buffer to;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      bool first = !started;
      if (started) {
        if (ec) return s->fail(self, false, readFailed(ec), size_t(0));
        s->received(n);
      }
      started = true;
      if (!s->ssl_) return finish(self, first, beast::error_code(asio::ssl::error::unexpected_result), size_t(0));
      if (to.size() == 0) return finish(self, first, beast::error_code(), size_t(0));
      ERR_clear_error();
      int r = SSL_read(s->ssl_, to.data(), static_cast<int>(std::min<size_t>(to.size(), INT32_MAX)));
      if (r > 0) {
        s->releaseInput();
        return finish(self, first, beast::error_code(), static_cast<size_t>(r));
      }
      if (SSL_get_error(s->ssl_, r) == SSL_ERROR_WANT_READ) return s->readMore(std::move(self));
      s->fail(self, first, s->sslError(r), size_t(0));
    }
  };

  template <class Self>
  void fail(Self& self, bool first, beast::error_code ec, size_t n) {
    releaseInput();
    finish(self, first, ec, n);
  }

  struct WriteOp {
    LeanTlsStream* s;
    std::string gathered;     // several small buffers copied into one record, or
    asio::const_buffer from;  // the first buffer alone (a full record of it)
    size_t written = 0;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t = 0) {
      if (!started) {
        started = true;
        // Taken only now: the op has been moved since it was made.
        asio::const_buffer data = gathered.empty() ? from : asio::buffer(gathered);
        if (!s->ssl_) return finish(self, true, beast::error_code(asio::ssl::error::unexpected_result), size_t(0));
        if (data.size() == 0) return finish(self, true, beast::error_code(), size_t(0));
        ERR_clear_error();
        // The BIO takes every byte, so the record is made at once.
        int r = SSL_write(s->ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return finish(self, true, s->sslError(r), size_t(0));
        written = static_cast<size_t>(r);
        std::string().swap(gathered);
        return s->flush(std::move(self));
      }
      std::string().swap(s->sending_);
      if (ec) return self.complete(ec, size_t(0));
      // A read made something meanwhile (a key update answer): it goes too.
      if (!s->out_.empty()) return s->flush(std::move(self));
      self.complete(beast::error_code(), written);
    }
  };

  beast::tcp_stream next_;
  SSL* ssl_ = nullptr;
  std::string in_;  // received bytes; [inPos_, inEnd_) not yet taken
  size_t inPos_ = 0, inEnd_ = 0;
  std::string out_;      // made by OpenSSL, not yet sending
  std::string sending_;  // on its way to the socket
  bool intoLanding_ = false;
  std::array<char, 1024> landing_;
};

inline TlsBioMethod::TlsBioMethod() : method_(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel tls")) {
  BIO_meth_set_write(method_, [](BIO* b, const char* data, int len) -> int {
    BIO_clear_retry_flags(b);
    static_cast<LeanTlsStream*>(BIO_get_data(b))->bioWrite(data, len);
    return len;
  });
  BIO_meth_set_read(method_, [](BIO* b, char* data, int len) -> int {
    BIO_clear_retry_flags(b);
    int n = static_cast<LeanTlsStream*>(BIO_get_data(b))->bioRead(data, len);
    if (n < 0) BIO_set_retry_read(b);
    return n;
  });
  BIO_meth_set_ctrl(method_, [](BIO* b, int cmd, long, void*) -> long {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(static_cast<LeanTlsStream*>(BIO_get_data(b))->bioPending());
      default:
        return 0;
    }
  });
  BIO_meth_set_create(method_, [](BIO*) { return 1; });
  BIO_meth_set_destroy(method_, [](BIO*) { return 1; });
}

}  // namespace ostrel::http::detail
