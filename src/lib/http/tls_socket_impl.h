// A TLS stream over a socket: OpenSSL reads and writes the socket's
// descriptor itself (non-blocking), so a record that can go or come at
// once costs one system call and no copy through a second buffer; an
// operation that cannot waits for the socket to be ready on its loop.
// Next is the socket (a plain connection's), or Beast's tcp_stream once
// a connection is taken over; the SSL object moves between the two with
// the descriptor. Internal to the HTTP and WebSocket layers.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace tavmo::http {

// One TLS record of scratch per thread, made on the thread's first copy.
// A buffer in static thread storage would sit in every thread's TLS block
// (one per instantiation of Chunk), zeroed and so resident in every thread
// of the process, most of which never write TLS.
inline char* TLSChunkScratch(size_t bytes) {
  static thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique<char[]>(bytes);
  return scratch.get();
}

// The socket under a stream: Beast's tcp_stream holds one, a socket is
// its own.
template <class S>
auto& LowestSocket(S& s) {
  auto& low = boost::beast::get_lowest_layer(s);
  if constexpr (requires { low.socket(); }) {
    return low.socket();
  } else {
    return low;
  }
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a
// connection the peer has closed; this one sends with MSG_NOSIGNAL, never
// blocking.
inline BIO_METHOD* SocketBIO() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    BIO_meth_set_write(bm, [](BIO* b, const char* p, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t k;
      do {
        k = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), p, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (k < 0 && errno == EINTR);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
      return static_cast<int>(k);
    });
    BIO_meth_set_read(bm, [](BIO* b, char* p, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t k;
      do {
        k = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), p, static_cast<size_t>(n), MSG_DONTWAIT);
      } while (k < 0 && errno == EINTR);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
      return static_cast<int>(k);
    });
    BIO_meth_set_ctrl(bm, [](BIO* b, int cmd, long, void* ptr) -> long {
      if (cmd == BIO_CTRL_FLUSH) return 1;
      if (cmd == BIO_C_GET_FD) {
        int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
        if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
        return fd;
      }
      return 0;
    });
    BIO_meth_set_create(bm, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

template <class Next>
class TLSSocket {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using error_code = boost::system::error_code;
  // What a TLS call that did not finish waits for.
  enum class Want { kNothing, kRead, kWrite };

  // A new TLS session on next (open) with ctx's settings.
  TLSSocket(Next next, SSL_CTX* ctx) : next_(std::move(next)), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()), "SSL_new");
    auto& sock = LowestSocket(next_);
    error_code ec;
    sock.non_blocking(true, ec);
    BIO* bio = BIO_new(SocketBIO());
    if (bio == nullptr) {
      SSL_free(ssl_);
      throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()), "BIO_new");
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock.native_handle())));
    SSL_set_bio(ssl_, bio, bio);
    // Moving write buffers: a write the socket did not take is retried
    // from a copy of the same bytes. Read-ahead: one system call reads
    // whole records, not a header and then its body.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
  }
  // Takes over ssl, which reads and writes next's descriptor.
  TLSSocket(Next next, SSL* ssl) : next_(std::move(next)), ssl_(ssl) {}
  TLSSocket(TLSSocket&& o) noexcept : next_(std::move(o.next_)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  TLSSocket& operator=(TLSSocket&&) = delete;
  ~TLSSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  SSL* native_handle() { return ssl_; }
  SSL* release() { return std::exchange(ssl_, nullptr); }
  // Decrypted bytes, or whole records, wait inside the session.
  bool Buffered() const { return SSL_has_pending(ssl_) == 1; }

  // One TLS read of what is there now into p: the byte count, or 0 with
  // what to wait for (want) or the error (ec).
  size_t ReadNow(void* p, size_t n, Want& want, error_code& ec) {
    ERR_clear_error();
    int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) return static_cast<size_t>(r);
    want = Failed(r, ec);
    return 0;
  }

  // Writes what the socket takes now from bufs (a sequence of
  // const_buffer), record by record; the byte count, and when it stopped
  // short what to wait for (want) or the error (ec). A write left short
  // must be retried with the bytes that follow the count, as any later
  // write is (see Chunk).
  template <class Buffers>
  size_t WriteNow(const Buffers& bufs, Want& want, error_code& ec) {
    size_t total = boost::asio::buffer_size(bufs), done = 0;
    want = Want::kNothing;
    while (done < total) {
      auto chunk = Chunk(bufs, done);
      ERR_clear_error();
      int r = SSL_write(ssl_, chunk.data(), static_cast<int>(chunk.size()));
      if (r <= 0) {
        want = Failed(r, ec);
        break;
      }
      done += static_cast<size_t>(r);
    }
    return done;
  }

  // Sends the closing alert if the socket takes it now.
  void CloseNotify() {
    if (ssl_ == nullptr || SSL_in_init(ssl_)) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(Op<HandshakeStep>{this, HandshakeStep{type}}, token, next_);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, size_t)>(Op<ReadStep<Buffers>, size_t>{this, ReadStep<Buffers>{bufs}},
                                                                       token, next_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, size_t)>(Op<WriteStep<Buffers>, size_t>{this, WriteStep<Buffers>{bufs}},
                                                                       token, next_);
  }

 private:
  // The bytes of one SSL_write from offset `from` of bufs: the first
  // buffer's own bytes when it holds a full record, else a copy of what
  // follows up to a full record. The same bytes give the same chunk
  // however they are split into buffers, as a write retried after it
  // stopped short must be.
  template <class Buffers>
  static boost::asio::const_buffer Chunk(const Buffers& bufs, size_t from) {
    constexpr size_t kRecord = 16 * 1024;
    char* scratch = TLSChunkScratch(kRecord);
    size_t copied = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b(*it);
      if (from >= b.size()) {
        from -= b.size();
        continue;
      }
      b += from;
      from = 0;
      if (copied == 0 && b.size() >= kRecord) return {b.data(), kRecord};
      size_t k = std::min(b.size(), kRecord - copied);
      std::memcpy(scratch + copied, b.data(), k);
      copied += k;
      if (copied == kRecord) break;
    }
    return {scratch, copied};
  }

  // What a failed TLS call waits for, or its error.
  Want Failed(int r, error_code& ec) {
    int saved = errno;
    int e = SSL_get_error(ssl_, r);
    Want w = Want::kNothing;
    switch (e) {
      case SSL_ERROR_WANT_READ:
        w = Want::kRead;
        break;
      case SSL_ERROR_WANT_WRITE:
        w = Want::kWrite;
        break;
      case SSL_ERROR_ZERO_RETURN:
        ec = boost::asio::error::eof;
        break;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
          ec = saved != 0 ? error_code(saved, boost::system::system_category()) : error_code(boost::asio::ssl::error::stream_truncated);
          break;
        }
        [[fallthrough]];
      default: {
        unsigned long err = ERR_get_error();
        if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ec = boost::asio::ssl::error::stream_truncated;
        else ec = error_code(static_cast<int>(err != 0 ? err : ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNKNOWN_STATE)), boost::asio::error::get_ssl_category());
        break;
      }
    }
    ERR_clear_error();
    return w;
  }

  // Waits for what w says, then the operation runs again.
  template <class Self>
  void Await(Want w, Self& self) {
    LowestSocket(next_).async_wait(w == Want::kWrite ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read,
                                   std::move(self));
  }

  // The steps of one operation: step(ec) returns true with the result in
  // ec and n, or false after it queued a wait. A result found at once is
  // delivered through the handler's executor, never from inside the call
  // that started the operation.
  template <class Step, class... Sig>
  struct Op {
    Op(TLSSocket* sock, Step st) : s(sock), step(std::move(st)) {}
    TLSSocket* s;
    Step step;
    int phase = 0;  // 0: not started, 1: waited, 2: result posted
    error_code ec;
    size_t n = 0;
    template <class Self>
    void operator()(Self& self, error_code wait_ec = {}) {
      if (phase == 2) return Complete(self);
      bool first = phase == 0;
      phase = 1;
      if (wait_ec) {
        ec = wait_ec;
      } else {
        Want w = Want::kNothing;
        step(*s, w, ec, n);
        if (w != Want::kNothing) return s->Await(w, self);
      }
      if (!first) return Complete(self);
      phase = 2;
      boost::asio::post(std::move(self));
    }
    template <class Self>
    void Complete(Self& self) {
      if constexpr (sizeof...(Sig) == 0) self.complete(ec);
      else self.complete(ec, n);
    }
  };

  struct HandshakeStep {
    boost::asio::ssl::stream_base::handshake_type type;
    void operator()(TLSSocket& s, Want& w, error_code& ec, size_t&) const {
      ERR_clear_error();
      int r = type == boost::asio::ssl::stream_base::client ? SSL_connect(s.ssl_) : SSL_accept(s.ssl_);
      if (r == 1) return;
      if (SSL_get_error(s.ssl_, r) == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
        // The hello's certificate choice is paused: the caller resumes it.
        ERR_clear_error();
        ec = boost::asio::error::try_again;
        return;
      }
      w = s.Failed(r, ec);
    }
  };

  template <class Buffers>
  struct ReadStep {
    Buffers bufs;
    void operator()(TLSSocket& s, Want& w, error_code& ec, size_t& n) const {
      boost::asio::mutable_buffer b;
      for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
        b = *it;
        if (b.size() > 0) break;
      }
      if (b.size() > 0) n = s.ReadNow(b.data(), b.size(), w, ec);
    }
  };

  template <class Buffers>
  struct WriteStep {
    Buffers bufs;
    void operator()(TLSSocket& s, Want& w, error_code& ec, size_t& n) const {
      if (boost::asio::buffer_size(bufs) == 0) return;
      auto chunk = Chunk(bufs, 0);
      ERR_clear_error();
      int r = SSL_write(s.ssl_, chunk.data(), static_cast<int>(chunk.size()));
      if (r > 0) n = static_cast<size_t>(r);
      else w = s.Failed(r, ec);
    }
  };

  Next next_;
  SSL* ssl_;
};

// WebSocket closing: the closing alert if it goes at once, then the
// socket's own teardown.
template <class Next>
void teardown(boost::beast::role_type role, TLSSocket<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  s.CloseNotify();
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TLSSocket<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  s.CloseNotify();
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tavmo::http
