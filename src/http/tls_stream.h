// TlsStream is one server-side TLS connection over a TCP socket, usable
// wherever Asio and Beast take an async stream. OpenSSL reads and writes
// the socket itself (non-blocking, through a BIO over the socket's own
// calls), and with read-ahead one recv fetches as many TLS records as fit
// in its buffer; a read then decrypts record after record until the
// caller's buffer is full or the socket is drained. An operation waits for
// the socket to become ready only when OpenSSL asks for it.
//
// Threads: one operation of each direction at a time, all on the socket's
// executor, as with any Asio stream. Closing the socket ends a pending
// operation with operation_aborted; after that every operation fails, and
// OpenSSL never touches the descriptor again.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>

namespace lanternwick::http {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using ErrorCode = boost::system::error_code;

  // ctx must outlive the stream.
  TlsStream(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return sock; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    auto step = [this, bufs](ErrorCode& ec, std::size_t& n) {
      Want w = Want::kNothing;
      for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
        const boost::asio::mutable_buffer b = *it;
        std::size_t got = 0;
        w = readSome(static_cast<char*>(b.data()), b.size(), got, ec);
        n += got;
        if (w != Want::kNothing || ec || got < b.size()) break;
      }
      // Whatever arrived is handed over before waiting for more; an error
      // behind it is kept for the next read.
      if (n > 0 && (w != Want::kNothing || ec)) {
        if (ec) readError = ec;
        ec = {};
        return Want::kNothing;
      }
      return w;
    };
    return boost::asio::async_compose<Token, void(ErrorCode, std::size_t)>(Op<decltype(step), true>{*this, step},
                                                                          token, sock);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    auto step = [this, bufs](ErrorCode& ec, std::size_t& n) {
      Want w = Want::kNothing;
      for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
        const boost::asio::const_buffer b = *it;
        std::size_t put = 0;
        w = writeSome(static_cast<const char*>(b.data()), b.size(), put, ec);
        n += put;
        if (w != Want::kNothing || ec || put < b.size()) break;
      }
      // What was written is reported; an error behind it shows up on the
      // next write, as the connection's state in OpenSSL is sticky.
      if (n > 0) {
        ec = {};
        return Want::kNothing;
      }
      return w;
    };
    return boost::asio::async_compose<Token, void(ErrorCode, std::size_t)>(Op<decltype(step), true>{*this, step},
                                                                          token, sock);
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    auto step = [this](ErrorCode& ec, std::size_t&) { return handshake(ec); };
    return boost::asio::async_compose<Token, void(ErrorCode)>(Op<decltype(step), false>{*this, step}, token, sock);
  }
  // Sends our close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    auto step = [this](ErrorCode& ec, std::size_t&) { return shutdown(ec); };
    return boost::asio::async_compose<Token, void(ErrorCode)>(Op<decltype(step), false>{*this, step}, token, sock);
  }

 private:
  enum class Want { kNothing, kRead, kWrite };  // kNothing: done, ec says how

  // Each makes what progress it can without blocking.
  Want readSome(char* p, std::size_t len, std::size_t& got, ErrorCode& ec);
  Want writeSome(const char* p, std::size_t len, std::size_t& put, ErrorCode& ec);
  Want handshake(ErrorCode& ec);
  Want shutdown(ErrorCode& ec);
  // What a failed SSL call that returned r needs: kRead/kWrite to wait for
  // the socket, or kNothing with ec set.
  Want failure(int r, ErrorCode& ec);

  // Runs step until it is done, waiting for readiness in between. A step
  // done at once completes through a post, as an Asio operation must not
  // call its handler from within its initiating function.
  template <class Step, bool Counted>
  struct Op {
    TlsStream& s;
    Step step;
    enum { kStart, kWaiting, kPosted } state = kStart;
    ErrorCode ec{};
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, ErrorCode waitError = {}) {
      if (state == kWaiting && waitError) ec = waitError;  // closed under us
      if (state == kPosted || (state == kWaiting && waitError)) return finish(self);
      const Want w = step(ec, n);
      if (w == Want::kNothing) {
        if (state == kWaiting) return finish(self);
        state = kPosted;
        return boost::asio::post(s.sock.get_executor(), std::move(self));
      }
      state = kWaiting;
      s.sock.async_wait(w == Want::kRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                        std::move(self));
    }
    template <class Self>
    void finish(Self& self) {
      if constexpr (Counted) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  boost::asio::ip::tcp::socket sock;
  ErrorCode ioError;    // the socket's last error, set by the BIO
  ErrorCode readError;  // an error met after a read returned bytes
  SSL* ssl = nullptr;

  friend struct SocketBio;
};

}  // namespace lanternwick::http
