#include "http/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "http/http_date.h"
#include "http/mime.h"
#include "http/tls_stream.h"
#include "platform/files.h"
#include "platform/handles.h"

namespace lanternwick::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kFileChunk = 256 << 10;
// A body the handler left unread is read and dropped when it is this small;
// a larger one closes the connection instead.
constexpr std::uint64_t kMaxDrain = 256 << 10;
constexpr std::size_t kDrainChunk = 16 << 10;
// After answering a request whose body we did not read, keep reading (and
// dropping) for this long before closing, so the client sees the answer
// rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

using platform::FreeWith;
using FreeBio = FreeWith<BIO_free>;
using FreeX509 = FreeWith<X509_free>;
using FreePkey = FreeWith<EVP_PKEY_free>;

std::string opensslReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown error";
}

// Loads the certificate chain and private key from their PEM files into ctx.
Result<> loadTLSPair(SSL_CTX* ctx, const std::filesystem::path& certPath,
                     const std::filesystem::path& keyPath) {
  auto certPem = platform::ReadFile(certPath);
  if (!certPem) return certPem.error();
  auto keyPem = platform::ReadFile(keyPath);
  if (!keyPem) return keyPem.error();

  std::unique_ptr<BIO, FreeBio> certBio(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  std::unique_ptr<X509, FreeX509> leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return platform::Fail("tls: failed to find any PEM data in certificate input");
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return platform::Fail("tls: unusable certificate: " + opensslReason());
  }
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return platform::Fail("tls: unusable certificate chain: " + opensslReason());
    }
  }
  ERR_clear_error();  // the end of the PEM data shows up as an error

  std::unique_ptr<BIO, FreeBio> keyBio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  // No passphrase callback would let OpenSSL ask on the terminal and hang
  // start-up; an encrypted key is refused instead.
  std::unique_ptr<EVP_PKEY, FreePkey> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    ERR_clear_error();
    return platform::Fail("tls: failed to find any PEM data in key input");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return platform::Fail("tls: private key does not match public key");
  }
  return {};
}

// "host:port", the IPv6 host in brackets; IPv4 clients of a dual-stack
// socket show as plain IPv4.
std::string formatEndpoint(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  const std::string host = a.to_string();
  return (a.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// A header value as sent: line breaks become spaces, so a value cannot end
// the field early and start another.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Errors of the client's own making while reading a header: answered with
// 400 before the connection closes. Anything else (timeouts, resets, end
// of stream) just closes it.
bool isBadRequest(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::header_limit;
}

std::string simpleResponse(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool temporaryAcceptError(const ErrorCode& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
}

// Parses one request: the request line and fields into plain strings (a
// field may be as long as the header bound allows), the body into whatever
// buffer the current read supplies. With no room left it stops with
// need_buffer, as Beast's buffer_body does.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 11;
  std::vector<Header> fields;
  int hosts = 0;  // Host fields seen

  void SetOutput(char* p, std::size_t n) {
    out = p;
    room = n;
  }
  std::size_t Room() const { return room; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, ErrorCode&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, ErrorCode& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, ErrorCode&) override {
    if (f == bhttp::field::host) ++hosts;
    fields.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(beast::string_view body, ErrorCode& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ErrorCode& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t take(beast::string_view body, ErrorCode& ec) {
    const std::size_t n = std::min(body.size(), room);
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  char* out = nullptr;
  std::size_t room = 0;
};

class Connection;

}  // namespace

struct Server::Impl {
  explicit Impl(Settings s) : settings(std::move(s)), ssl(net::ssl::context::tls_server) {}

  net::awaitable<void> acceptLoop();
  void closeAll();

  Settings settings;
  // One io_context per I/O thread, each run by that thread alone: a
  // connection's completions never hop between threads, which on a busy
  // transfer costs more than the TLS work itself. The listener lives on the
  // first; new connections go round the others.
  std::vector<std::unique_ptr<net::io_context>> contexts = makeContexts();
  net::io_context& ioc = *contexts[0];
  std::size_t nextContext = 0;  // used on acceptStrand only

  static std::vector<std::unique_ptr<net::io_context>> makeContexts() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<net::io_context>> out;
    for (unsigned i = 0; i < std::clamp(cores, 2u, 4u); ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  net::ssl::context ssl;
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;  // used on acceptStrand only once serving
  std::optional<net::thread_pool> workers;
  Handler handler;
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopping = false;                                         // guarded by mu
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // guarded by mu
  std::optional<ErrorCode> acceptError;                          // guarded by mu
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket sock, std::string remote)
      : srv(srv), stream(std::move(sock), srv.ssl.native_handle()), deadline(stream.get_executor()), remote(std::move(remote)) {}

  static net::awaitable<void> Serve(std::shared_ptr<Connection> self);
  // Closes the socket: every pending operation ends. Runs on the
  // connection's I/O thread.
  void Abort() {
    ErrorCode ec;
    stream.next_layer().close(ec);
    deadline.cancel();
  }
  net::any_io_executor Executor() { return stream.get_executor(); }
  // Ends a body read in progress; the connection closes after the answer.
  void CancelReads() {
    ErrorCode ec;
    stream.next_layer().cancel(ec);
  }
  // Reads up to n bytes of the current request's body; 0 at its end.
  net::awaitable<std::pair<ErrorCode, std::size_t>> ReadBodySome(char* buf, std::size_t n);

 private:
  net::awaitable<void> serve();
  net::awaitable<bool> readRequestHeader(bool first);
  net::awaitable<void> runHandler(Request& req, Response& resp, bool& failed);
  net::awaitable<bool> writeResponse(const Request& req, Response& resp, bool keepAlive);
  net::awaitable<bool> writeFilePieces(const Response& resp);
  net::awaitable<void> writeRaw(std::string text);
  net::awaitable<void> close(bool linger);
  // One timer per connection, re-armed per phase rather than per read or
  // write: when it fires the socket closes, and whatever was pending ends
  // with an error that timedOut explains.
  void setDeadline(Clock::time_point t) {
    deadline.expires_at(t);
    deadline.async_wait([w = weak_from_this(), gen = ++deadlineGen](ErrorCode ec) {
      if (ec) return;  // re-armed or cancelled
      if (auto c = w.lock(); c && c->deadlineGen == gen) {
        c->timedOut = true;
        ErrorCode ignored;
        c->stream.next_layer().close(ignored);
      }
    });
  }
  void setTimeout(Clock::duration d) { setDeadline(Clock::now() + d); }
  // No deadline while the handler works between reads.
  void clearDeadline() {
    ++deadlineGen;
    deadline.cancel();
  }

  Server::Impl& srv;
  TlsStream stream;
  net::steady_timer deadline;
  bool timedOut = false;
  std::uint64_t deadlineGen = 0;  // a firing timer of an older phase does nothing
  beast::flat_buffer buffer;
  std::string remote;
  std::optional<RequestParser> parser;
  std::uint64_t bodyLeft = 0;  // unread bytes of a body of declared length
  bool bodyComplete() const { return parser->chunked() ? parser->is_done() : bodyLeft == 0; }
  Clock::time_point requestDeadline;
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  ErrorCode bodyError;          // sticky: the body read failed
};

// The connection side of Request::ReadBody: the handler's worker thread
// asks the connection's I/O thread to read, and waits for the answer. While
// the handler works on one chunk that thread already reads the next into a
// second buffer, so reading the network and (say) writing the disk overlap.
class ConnectionBody final : public BodySource {
 public:
  explicit ConnectionBody(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  Result<std::string_view> Next() override {
    if (ended) return std::string_view{};
    if (!pending.valid()) start(cur);
    auto [ec, got] = pending.get();
    if (ec == beast::error::timeout) return platform::Fail("http: i/o timeout reading body");
    if (ec) return platform::Fail("http: reading body: " + ec.message());
    cur = filling;
    if (got == 0) {
      ended = true;
      return std::string_view{};
    }
    start(1 - cur);  // the next piece arrives while the caller works on this one
    return std::string_view(bufs[cur].get(), got);
  }
  // The handler is done with the body: a read still under way is cancelled
  // (the client is not sending, or it would have ended) and waited for.
  void Settle() override {
    if (!pending.valid()) return;
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      net::post(conn->Executor(), [c = conn] { c->CancelReads(); });
    }
    pending.wait();
  }

 private:
  static constexpr std::size_t kChunk = 256 << 10;

  void start(int which) {
    if (!bufs[which]) bufs[which].reset(new char[kChunk]);
    filling = which;
    auto done = std::make_shared<std::promise<std::pair<ErrorCode, std::size_t>>>();
    pending = done->get_future();
    net::co_spawn(conn->Executor(), conn->ReadBodySome(bufs[which].get(), kChunk),
                  [done](std::exception_ptr e, std::pair<ErrorCode, std::size_t> r) {
                    if (e) r = {net::error::operation_aborted, 0};
                    done->set_value(r);
                  });
  }

  std::shared_ptr<Connection> conn;
  std::unique_ptr<char[]> bufs[2];
  int cur = 0, filling = 0;  // the buffer handed out; the one being read into
  bool ended = false;
  std::future<std::pair<ErrorCode, std::size_t>> pending;
};

net::awaitable<std::pair<ErrorCode, std::size_t>> Connection::ReadBodySome(char* buf, std::size_t n) {
  if (bodyError) co_return std::pair{bodyError, std::size_t{0}};
  if (!parser || bodyComplete()) co_return std::pair{ErrorCode{}, std::size_t{0}};
  setDeadline(requestDeadline);
  if (expectContinue) {
    expectContinue = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, sent] = co_await net::async_write(stream, net::buffer(kContinue), kUseTuple);
    if (ec) {
      bodyError = ec;
      co_return std::pair{ec, std::size_t{0}};
    }
  }
  ErrorCode ec;
  std::size_t got = 0;
  if (!parser->chunked()) {
    // A body of declared length is read straight off the stream (after
    // what the header read left in the buffer): the HTTP parser has nothing
    // to add to it, and skipping it halves the work per TLS record.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, bodyLeft));
    got = std::min(want, buffer.size());
    net::buffer_copy(net::buffer(buf, got), buffer.data());
    buffer.consume(got);
    if (got < want) {
      auto [rec, more] = co_await net::async_read(stream, net::buffer(buf + got, want - got), kUseTuple);
      ec = rec;
      got += more;
    }
    bodyLeft -= got;
  } else {
    parser->SetOutput(buf, n);
    auto [rec, ignored] = co_await bhttp::async_read(stream, buffer, *parser, kUseTuple);
    ec = rec == bhttp::error::need_buffer ? ErrorCode{} : rec;
    got = n - parser->Room();
    parser->SetOutput(nullptr, 0);
  }
  if (ec && timedOut) ec = beast::error::timeout;
  clearDeadline();
  if (ec) bodyError = ec;
  co_return std::pair{ec, got};
}

net::awaitable<void> Connection::Serve(std::shared_ptr<Connection> self) {
  try {
    co_await self->serve();
  } catch (...) {
    self->Abort();  // one connection's failure ends that connection alone
  }
  std::lock_guard lock(self->srv.mu);
  self->srv.conns.erase(self.get());
}

net::awaitable<bool> Connection::readRequestHeader(bool first) {
  if (!first && buffer.size() == 0) {
    // Idle between requests: wait for the first byte of the next one.
    setTimeout(srv.settings.idleTimeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), kUseTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
  const auto start = Clock::now();
  requestDeadline = start + srv.settings.requestTimeout;
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv.settings.maxHeaderBytes, UINT32_MAX)));
  parser->body_limit(boost::none);  // the handler chooses the cap when it reads
  setDeadline(std::min(start + srv.settings.headerTimeout, requestDeadline));
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, kUseTuple);
  if (ec == bhttp::error::header_limit) {
    co_await writeRaw(simpleResponse(431, "Request Header Fields Too Large"));
    co_return false;
  }
  if (ec) {
    if (isBadRequest(ec)) co_await writeRaw(simpleResponse(400, "Bad Request"));
    co_return false;
  }
  clearDeadline();
  co_return true;
}

net::awaitable<void> Connection::serve() {
  {
    std::lock_guard lock(srv.mu);
    if (srv.stopping) co_return;
  }
  setTimeout(srv.settings.headerTimeout);
  if (auto [ec] = co_await stream.async_handshake(kUseTuple); ec) co_return;

  for (bool first = true;; first = false) {
    if (!co_await readRequestHeader(first)) break;
    RequestParser& p = *parser;
    const int hosts = p.hosts;
    auto made = Request::Make(std::move(p.method), std::move(p.target), std::move(p.fields), remote, true,
                              p.version);
    if (!made || hosts > 1 || (p.version >= 11 && hosts == 0)) {
      co_await writeRaw(simpleResponse(400, "Bad Request"));
      break;
    }
    Request req = *std::move(made);
    expectContinue = p.version >= 11 && equalFold(req.Header("Expect"), "100-continue");
    bodyError = {};
    bodyLeft = parser->chunked() ? 0 : parser->content_length().value_or(0);
    if (!bodyComplete()) req.SetBodySource(std::make_unique<ConnectionBody>(shared_from_this()));

    Response resp;
    bool failed = false;
    co_await runHandler(req, resp, failed);

    bool keepAlive = parser->keep_alive() && !failed && !equalFold(resp.Get("Connection"), "close");
    bool unread = !bodyComplete();
    if (unread) {
      // The handler left (some of) the body: drop a small one, close on a
      // large one or on one the client has not sent yet.
      const auto declared = req.ContentLength();
      if (bodyError || expectContinue || !declared || *declared > kMaxDrain) keepAlive = false;
    }
    {
      std::lock_guard lock(srv.mu);
      if (srv.stopping) keepAlive = false;
    }
    if (!co_await writeResponse(req, resp, keepAlive)) break;
    if (!keepAlive) {
      co_await close(unread && !bodyError);
      co_return;
    }
    if (unread) {
      std::unique_ptr<char[]> sink(new char[kDrainChunk]);
      for (;;) {
        auto [ec, got] = co_await ReadBodySome(sink.get(), kDrainChunk);
        if (ec) co_return;
        if (got == 0) break;
      }
    }
    parser.reset();
    if (buffer.size() == 0) buffer.shrink_to_fit();  // idle connections keep no buffer
  }
  co_await close(false);
}

net::awaitable<void> Connection::runHandler(Request& req, Response& resp, bool& failed) {
  net::steady_timer done(stream.get_executor(), Clock::time_point::max());
  bool finished = false;
  net::post(*srv.workers, [&, self = shared_from_this()] {
    try {
      srv.handler(req, resp);
    } catch (...) {
      resp = Response{};
      resp.Error(500, "Internal Server Error");
      failed = true;
    }
    req.SettleBody();
    net::post(self->stream.get_executor(), [&] {
      finished = true;
      done.cancel();
    });
  });
  while (!finished) co_await done.async_wait(kUseTuple);
}

net::awaitable<bool> Connection::writeResponse(const Request& req, Response& resp, bool keepAlive) {
  const int status = resp.Status() >= 100 && resp.Status() <= 999 ? resp.Status() : 500;
  const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  const bool head = req.Method() == "HEAD";

  bhttp::response<bhttp::string_body> msg;
  msg.version(req.Version() >= 11 ? 11 : 10);
  msg.result(static_cast<unsigned>(status));
  for (const auto& h : resp.Headers()) {
    if (!isToken(h.name) || equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding") ||
        equalFold(h.name, "Connection")) {
      continue;
    }
    msg.insert(h.name, fieldValue(h.value));
  }
  if (resp.Get("Date").empty()) msg.set(bhttp::field::date, FormatHTTPDate(std::time(nullptr)));
  if (!bodyless) {
    if (resp.Get("Content-Type").empty() && !resp.HasFileBody() && !resp.Body().empty()) {
      msg.set(bhttp::field::content_type, SniffContentType(resp.Body()));
    }
    msg.set(bhttp::field::content_length, std::to_string(resp.BodyLength()));
  }
  msg.keep_alive(keepAlive);
  const bool streamFile = resp.HasFileBody() && !head && !bodyless;
  if (!head && !bodyless && !resp.HasFileBody()) msg.body() = resp.Body();

  setTimeout(srv.settings.writeTimeout);
  bhttp::response_serializer<bhttp::string_body> sr(msg);
  // The serializer would otherwise send the body of a HEAD answer.
  if (head || bodyless || resp.HasFileBody()) {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kUseTuple);
    if (ec) co_return false;
  } else {
    auto [ec, n] = co_await bhttp::async_write(stream, sr, kUseTuple);
    if (ec) co_return false;
  }
  if (streamFile) co_return co_await writeFilePieces(resp);
  co_return true;
}

net::awaitable<bool> Connection::writeFilePieces(const Response& resp) {
  std::unique_ptr<char[]> chunk(new char[kFileChunk]);
  const int fd = resp.File()->Get();
  for (const BodyPiece& p : resp.Pieces()) {
    if (!p.fromFile) {
      auto [ec, n] = co_await net::async_write(stream, net::buffer(p.text), kUseTuple);
      if (ec) co_return false;
      continue;
    }
    std::uint64_t off = p.offset, left = p.length;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
      auto got = platform::ReadAt(fd, std::span<char>(chunk.get(), want), off, "");
      // A file that shrank under us cannot fill the promised length: end the
      // connection so the client sees a short body, not a wrong one.
      if (!got || *got == 0) co_return false;
      auto [ec, n] = co_await net::async_write(stream, net::buffer(chunk.get(), *got), kUseTuple);
      if (ec) co_return false;
      off += *got;
      left -= *got;
    }
  }
  co_return true;
}

net::awaitable<void> Connection::writeRaw(std::string text) {
  setTimeout(srv.settings.writeTimeout);
  co_await net::async_write(stream, net::buffer(text), kUseTuple);
  co_await close(true);
}

net::awaitable<void> Connection::close(bool linger) {
  tcp::socket& sock = stream.next_layer();
  if (!sock.is_open()) co_return;
  setTimeout(std::chrono::milliseconds(500));
  co_await stream.async_shutdown(kUseTuple);  // our close_notify; the peer's may not come
  if (linger && sock.is_open()) {
    ErrorCode ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    setTimeout(kLingerTime);
    std::unique_ptr<char[]> sink(new char[kDrainChunk]);
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(net::buffer(sink.get(), kDrainChunk), kUseTuple);
      if (rec) break;
    }
  }
  Abort();
}

}  // namespace

net::awaitable<void> Server::Impl::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    net::io_context& target = *contexts[nextContext++ % contexts.size()];
    // Each context has one thread, so a connection needs no strand: its
    // coroutine, its timer and the workers' posts all run on that thread.
    auto [ec, sock] = co_await acceptor->async_accept(target.get_executor(), kUseTuple);
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (stopping) co_return;
      }
      if (temporaryAcceptError(ec)) {
        // Out of descriptors or memory for now: wait, as other servers do.
        net::steady_timer wait(co_await net::this_coro::executor, backoff);
        co_await wait.async_wait(kUseTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      {
        std::lock_guard lock(mu);
        acceptError = ec;
      }
      closeAll();
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    ErrorCode ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto ep = sock.remote_endpoint(ignored);
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(*this, tcp::socket(std::move(sock)), formatEndpoint(ep));
    } catch (const std::exception&) {
      continue;  // no memory for its TLS state: this connection alone is dropped
    }
    {
      std::lock_guard lock(mu);
      if (stopping) continue;
      conns.emplace(conn.get(), conn);
    }
    net::co_spawn(conn->Executor(), Connection::Serve(conn), net::detached);
  }
}

void Server::Impl::closeAll() {
  std::lock_guard lock(mu);
  stopping = true;
  if (acceptor) {
    net::post(acceptStrand, [this] {
      ErrorCode ec;
      acceptor->close(ec);
    });
  }
  for (auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) net::post(c->Executor(), [c] { c->Abort(); });
  }
}

Server::Server(Settings s) : impl(std::make_unique<Impl>(std::move(s))) {}

Server::~Server() { Stop(); }

std::uint16_t Server::Port() const { return impl->port; }

Result<> Server::Listen() {
  SSL_CTX* ctx = impl->ssl.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);  // idle connections hold no TLS buffers
  if (auto r = loadTLSPair(ctx, impl->settings.certPath, impl->settings.keyPath); !r) return r;

  const std::string& address = impl->settings.address;
  auto fail = [&](const ErrorCode& ec, std::string_view op) {
    return platform::FailErrno(ec.value(), "listen tcp " + address + ":", op);
  };
  auto hp = SplitHostPort(address);
  if (!hp) return platform::Fail("listen tcp " + address + ": missing port in address");
  ErrorCode ec;
  tcp::endpoint ep;
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else if (auto a = net::ip::make_address(hp->host, ec); !ec) {
    ep = tcp::endpoint(a, 0);
  } else {
    tcp::resolver resolver(impl->ioc);
    auto found = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec || found.empty()) return platform::Fail("listen tcp " + address + ": lookup " + hp->host + ": no such host");
    ep = found.begin()->endpoint();
  }
  if (ep.port() == 0) {
    char* end = nullptr;
    const unsigned long p = std::strtoul(hp->port.c_str(), &end, 10);
    if (hp->port.empty() || *end != '\0' || p > 65535) {
      return platform::Fail("listen tcp " + address + ": unknown port");
    }
    ep.port(static_cast<std::uint16_t>(p));
  }

  tcp::acceptor acc(impl->ioc);
  if (acc.open(ep.protocol(), ec); ec && hp->host.empty()) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this host
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail(ec, "socket");
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6()) acc.set_option(net::ip::v6_only(false), ec);
  if (acc.bind(ep, ec); ec) return fail(ec, "bind");
  if (acc.listen(net::socket_base::max_listen_connections, ec); ec) return fail(ec, "listen");
  impl->port = acc.local_endpoint(ec).port();
  impl->acceptor.emplace(std::move(acc));
  return {};
}

Result<> Server::Serve(Handler handler) {
  if (!impl->acceptor) return platform::Fail("http: Serve called before Listen");
  impl->handler = std::move(handler);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  impl->workers.emplace(std::max(4u, 2 * cores));
  net::co_spawn(impl->acceptStrand, impl->acceptLoop(), net::detached);

  // The first context runs until the listener is gone and its connections
  // have ended; the others are kept running until then, as connections may
  // still arrive for them.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl->contexts.size(); ++i) {
    guards.push_back(net::make_work_guard(*impl->contexts[i]));
    threads.emplace_back([this, i] { impl->contexts[i]->run(); });
  }
  impl->ioc.run();
  guards.clear();
  for (auto& t : threads) t.join();
  impl->workers->join();

  std::lock_guard lock(impl->mu);
  if (impl->acceptError) {
    return platform::FailErrno(impl->acceptError->value(), "accept tcp", impl->settings.address);
  }
  return {};
}

Result<> Server::ListenAndServe(Handler handler) {
  if (auto r = Listen(); !r) return r;
  return Serve(std::move(handler));
}

void Server::Stop() { impl->closeAll(); }

}  // namespace lanternwick::http
