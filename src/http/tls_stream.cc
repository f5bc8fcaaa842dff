#include "http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <stdexcept>

namespace lanternwick::http {

namespace net = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// Bytes one recv may fetch: several full TLS records, so a large body costs
// one syscall per few records rather than two per record. The buffer is
// released while the connection is idle (SSL_MODE_RELEASE_BUFFERS).
constexpr std::size_t kReadAhead = 64 << 10;

}  // namespace

// The BIO OpenSSL reads and writes through: the socket's own non-blocking
// calls, so sends never raise SIGPIPE and a closed socket fails with
// bad_descriptor instead of reaching a reused descriptor number.
struct SocketBio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lanternwick socket");
      if (!m || BIO_meth_set_write(m, write) != 1 || BIO_meth_set_read(m, read) != 1 ||
          BIO_meth_set_ctrl(m, ctrl) != 1 || BIO_meth_set_create(m, create) != 1) {
        throw std::runtime_error("tls: cannot make the socket BIO");
      }
      return m;
    }();
    return method;
  }

  static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static int write(BIO* b, const char* p, int n) {
    BIO_clear_retry_flags(b);
    TlsStream& s = stream(b);
    ErrorCode ec;
    const std::size_t put = s.sock.write_some(net::buffer(p, static_cast<std::size_t>(n)), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      BIO_set_retry_write(b);
      return -1;
    }
    if (ec) {
      s.ioError = ec;
      return -1;
    }
    return static_cast<int>(put);
  }
  static int read(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    TlsStream& s = stream(b);
    ErrorCode ec;
    const std::size_t got = s.sock.read_some(net::buffer(p, static_cast<std::size_t>(n)), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      BIO_set_retry_read(b);
      return -1;
    }
    if (ec == net::error::eof) return 0;
    if (ec) {
      s.ioError = ec;
      return -1;
    }
    return static_cast<int>(got);
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
  }
};

TlsStream::TlsStream(net::ip::tcp::socket s, SSL_CTX* ctx) : sock(std::move(s)) {
  ssl = SSL_new(ctx);
  BIO* bio = ssl ? BIO_new(SocketBio::Method()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    throw std::runtime_error("tls: out of memory");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);  // ssl owns it now
  SSL_set_accept_state(ssl);
  // Report each record as written, and accept the rest of a buffer at a
  // new address when a write is resumed.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAhead);
  ErrorCode ignored;
  sock.non_blocking(true, ignored);
}

TlsStream::~TlsStream() { SSL_free(ssl); }

TlsStream::Want TlsStream::failure(int r, ErrorCode& ec) {
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_WANT_READ) return Want::kRead;
  if (err == SSL_ERROR_WANT_WRITE) return Want::kWrite;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ec = net::error::eof;  // the peer's close_notify
  } else if (ioError) {
    ec = ioError;
  } else if (err == SSL_ERROR_SSL) {
    const unsigned long e = ERR_peek_last_error();
    // A connection cut without close_notify, as Asio reports it.
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ec = net::ssl::error::stream_truncated;
    } else {
      ec = ErrorCode(static_cast<int>(e), net::error::get_ssl_category());
    }
  } else if (err == SSL_ERROR_SYSCALL) {
    ec = net::ssl::error::stream_truncated;
  } else {
    ec = ErrorCode(static_cast<int>(ERR_peek_last_error()), net::error::get_ssl_category());
  }
  if (!ec) ec = net::ssl::error::unspecified_system_error;
  ERR_clear_error();
  return Want::kNothing;
}

TlsStream::Want TlsStream::readSome(char* p, std::size_t len, std::size_t& got, ErrorCode& ec) {
  if (readError) {
    ec = readError;
    return Want::kNothing;
  }
  while (got < len) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, p + got, len - got, &n);
    if (r != 1) return failure(r, ec);
    got += n;
  }
  return Want::kNothing;
}

TlsStream::Want TlsStream::writeSome(const char* p, std::size_t len, std::size_t& put, ErrorCode& ec) {
  while (put < len) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl, p + put, len - put, &n);
    if (r != 1) return failure(r, ec);
    put += n;
  }
  return Want::kNothing;
}

TlsStream::Want TlsStream::handshake(ErrorCode& ec) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  return r == 1 ? Want::kNothing : failure(r, ec);
}

TlsStream::Want TlsStream::shutdown(ErrorCode& ec) {
  ERR_clear_error();
  int r = SSL_shutdown(ssl);
  if (r == 0) r = SSL_shutdown(ssl);  // ours is sent: now wait for theirs
  return r == 1 ? Want::kNothing : failure(r, ec);
}

}  // namespace lanternwick::http
