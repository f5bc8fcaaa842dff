// The server against real clients on loopback: curl, and an OpenSSL client
// written here for what curl cannot do (old TLS versions, dripping a header,
// holding many connections, stopping reading halfway).
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/multipart.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

namespace lanternwick::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Runs a shell command; its standard output.
std::string run(const std::string& cmd, int* status = nullptr) {
  // Output is read to the end before pclose, so the command has finished when this returns.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the wait status, so 0 means the command exited with code 0.
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so any path passes as one word.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A missing file yields an empty string; curl() relies on this when curl wrote nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One self-signed ECDSA P-256 pair for 127.0.0.1, made with the openssl tool.
struct Pair {
  fs::path cert, key;
};
Pair makePair(const fs::path& dir, const std::string& tag) {
  Pair p{dir / (tag + "-cert.pem"), dir / (tag + "-key.pem")};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " + quote(p.key.string()) + " -out " +
      quote(p.cert.string()) + " 2>/dev/null");
  return p;
}

// A blocking TLS client with a receive timeout.
class TlsClient {
 public:
  TlsClient() = default;
  // Copying is disabled because the destructor frees raw OpenSSL handles and closes the socket.
  TlsClient(const TlsClient&) = delete;
  // The SSL object is freed before its context, and the socket is closed last.
  ~TlsClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  // TCP connect and TLS handshake, the version pinned when given.
  bool Connect(std::uint16_t port, int version = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Five-second send and receive timeouts bound every blocking call, so a silent server makes
    // Read return "" instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    ctx = SSL_CTX_new(TLS_client_method());
    // Version 0 keeps the library defaults; any other value pins both the minimum and the maximum
    // to that one version.
    if (version) {
      // Let this client speak versions our own OpenSSL would refuse to.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A refused version, such as TLS 1.1 in TLSVersions, makes the handshake fail and this return
    // false.
    return SSL_connect(ssl) == 1;
  }
  int Version() const { return SSL_version(ssl); }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so data goes out in chunks of at most 1 MiB, and the loop
      // goes on after partial writes.
      const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Up to n bytes; "" at the end of the stream, an error or a timeout.
  std::string Read(std::size_t n = 16384) {
    std::string buf(n, '\0');
    const int got = SSL_read(ssl, buf.data(), static_cast<int>(n));
    // Errors, timeouts and a closed stream all become an empty string, which every caller treats
    // as the end.
    buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return buf;
  }
  // One response: the header, then Content-Length bytes of body.
  std::string ReadResponse() {
    std::string got;
    std::size_t end;
    // Bytes accumulate until the blank line after the header appears; if the stream ends first,
    // the partial text is returned.
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      std::string more = Read();
      if (more.empty()) return got;
      got += more;
    }
    std::size_t want = 0;
    // Only a Content-Length inside the header counts, and 16 is the length of "Content-Length: ".
    // Without one, want stays 0 and only the header is awaited.
    if (auto cl = got.find("Content-Length: "); cl != std::string::npos && cl < end) {
      want = std::stoul(got.substr(cl + 16));
    }
    while (got.size() < end + 4 + want) {
      std::string more = Read();
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  // True once the server has closed the connection (reads give nothing).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    // A poll timeout counts as still open. Once the socket is readable, a one-byte read that
    // yields nothing means the server closed; a read that yields a byte counts as open.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return SSL_read(ssl, &c, 1) <= 0;
  }
  int Fd() const { return fd; }

 private:
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

// A HEAD request on a connection the server then closes: everything that
// came back, which must end with the header.
std::string headOnly(std::uint16_t port, const std::string& path) {
  TlsClient c;
  // Connection: close lets the loop below read until "" and collect exactly one answer.
  if (!c.Connect(port) || !c.Send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return "";
  std::string all;
  for (std::string more; !(more = c.Read()).empty();) all += more;
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << "bytes after the header of a HEAD answer";
  return all;
}

class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not kill the test
    // Heap-allocated so the directory and its files outlive each test and are removed once, in
    // TearDownTestSuite.
    dir = new testing_util::TempDir;
    pair = makePair(dir->Path(), "a");
    // Pair b exists only so that ListenFailures has a key that does not match pair a's
    // certificate.
    other = makePair(dir->Path(), "b");
    // A file whose bytes tell their own offsets apart.
    std::string content(64 << 10, '\0');
    // The letter depends on both i and i/26, so a range read from a wrong offset differs from the
    // expected substring. For example, i=0 gives 'a', i=1 gives 'h', and i=26 gives (182+1)%26=1,
    // 'b'.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    ASSERT_TRUE(platform::WriteFile(dir->Path() / "small.txt", content));
    // 32 MiB that the stalled-download test serves to clients that stop reading.
    ASSERT_TRUE(platform::WriteFile(dir->Path() / "big.bin", std::string(32 << 20, 'z')));
  }
  static void TearDownTestSuite() { delete dir; }

  void TearDown() override { stop(); }

  Settings testSettings() {
    Settings s;
    // Port 0 lets the system pick a free port; start reads the real one back through Port().
    s.address = "127.0.0.1:0";
    s.certPath = pair.cert;
    s.keyPath = pair.key;
    // Short deadlines keep failures quick; the tests that exercise one deadline lower it further.
    s.headerTimeout = 2s;
    s.requestTimeout = 5s;
    s.writeTimeout = 5s;
    s.idleTimeout = 5s;
    return s;
  }
  // Listen runs on the test thread so the port is known and connectable when start returns; Serve
  // then runs on its own thread, and its result lands in served.
  void start(Handler h, Settings s) {
    server = std::make_unique<Server>(s);
    auto listening = server->Listen();
    ASSERT_TRUE(listening) << listening.error().message;
    port = server->Port();
    serving = std::thread([this, h = std::move(h)] { served = server->Serve(h); });
  }
  void start(Handler h) { start(std::move(h), testSettings()); }
  void stop() {
    if (!server) return;
    // Stop makes Serve return on the serving thread; after the join, its result must be a success.
    server->Stop();
    serving.join();
    EXPECT_TRUE(served) << served.error().message;
    server.reset();
  }
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }

  struct CurlResult {
    int status = 0;       // HTTP status; 0 when curl failed
    std::string headers;  // all header blocks as received
    std::string body;
  };
  // curl with our certificate trusted; args are passed as they are.
  CurlResult curl(const std::string& args) {
    const fs::path h = dir->Path() / "curl-headers", b = dir->Path() / "curl-body";
    // Both files are removed first, so a failed curl cannot leave an earlier request's headers or
    // body behind.
    fs::remove(h);
    fs::remove(b);
    int st = 0;
    // -w writes only the status code to standard output, while -D and -o send the headers and the
    // body to the files.
    std::string code = run("curl -sS --max-time 10 --cacert " + quote(pair.cert.string()) + " -D " +
                               quote(h.string()) + " -o " + quote(b.string()) + " -w '%{http_code}' " + args +
                               " 2>/dev/null",
                           &st);
    CurlResult r;
    // Any curl failure, a refused TLS version or a timeout included, leaves status 0, which
    // TLSVersions checks for the 1.1 case.
    if (st == 0) r.status = std::atoi(code.c_str());
    r.headers = slurp(h);
    r.body = slurp(b);
    return r;
  }
  // A handler serving one of the suite's files.
  static Handler serveFile(std::string name) {
    // Each request opens the file afresh and passes the fixed modification time and the current
    // size on disk.
    return [name](Request& req, Response& resp) {
      const fs::path p = dir->Path() / name;
      platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      ServeContent(req, resp, std::move(fd), name, kMtime, fs::file_size(p));
    };
  }

  static inline testing_util::TempDir* dir = nullptr;
  static inline Pair pair, other;
  std::unique_ptr<Server> server;
  std::thread serving;
  Result<> served;
  std::uint16_t port = 0;
};

const Handler kHello = [](Request&, Response& resp) { resp.SetBody("hello\n"); };

std::size_t openFds() {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted every time, so
  // only differences between counts matter.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// rfind picks the last occurrence, so with several header blocks, as after a followed redirect,
// the final response's value wins. The leading CRLF keeps the name from matching mid-line, and a
// missing field gives "".
std::string field(const std::string& headers, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  auto at = headers.rfind(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return headers.substr(at, headers.find("\r\n", at) - at);
}

TEST_F(ServerTest, TLSVersions) {
  start(kHello);
  {
    TlsClient old;
    // Pinned to TLS 1.1, the handshake must be refused.
    EXPECT_FALSE(old.Connect(port, TLS1_1_VERSION));
  }
  for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClient c;
    ASSERT_TRUE(c.Connect(port, v)) << v;
    EXPECT_EQ(c.Version(), v);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\nhello\n")) << v;
  }
  EXPECT_EQ(curl("--tlsv1.2 --tls-max 1.2 " + url("/")).status, 200);
  EXPECT_EQ(curl("--tls-max 1.1 " + url("/")).status, 0);
}

TEST_F(ServerTest, RequestAsTheHandlerSeesIt) {
  start([](Request& req, Response& resp) {
    if (req.Path() == "/boom") throw std::runtime_error("handler bug");
    if (req.Path() == "/fixed") return resp.SetBody("0123456789");
    resp.Set("Content-Type", "text/plain");
    resp.SetBody(req.Method() + "|" + req.Path() + "|" + req.Query("q") + "|" + req.Host() + "|" +
                 req.RemoteAddr() + "|" + (req.TLS() ? "tls" : "plain") + "|" + std::string(req.Header("x-test")));
  });
  // The path holds an escaped space and the query an escaped plus; the handler must see them
  // decoded as "/a b" and "x+y".
  auto r = curl("-H 'X-Test: one' " + url("/a%20b?q=x%2By") + "");
  EXPECT_EQ(r.status, 200);
  // The remote port is the client's own, so only the text up to the client address is fixed.
  const std::string prefix = "GET|/a b|x+y|127.0.0.1:" + std::to_string(port) + "|127.0.0.1:";
  EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
  EXPECT_TRUE(r.body.ends_with("|tls|one")) << r.body;
  EXPECT_NE(field(r.headers, "Date"), "");

  // HEAD: the length GET would have, and no body.
  const std::string head = headOnly(port, "/fixed");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_EQ(field(head, "Content-Length"), "10");

  // Two requests in one curl run share one connection.
  EXPECT_EQ(run("curl -s --cacert " + quote(pair.cert.string()) + " -o /dev/null -o /dev/null -w '%{num_connects} ' " +
                url("/1") + " " + url("/2")),
            "1 0 ");

  // A throwing handler gives 500, and the next request is still served.
  auto boom = curl(url("/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(curl(url("/after")).status, 200);
}

TEST_F(ServerTest, MalformedRequestsGet400) {
  start(kHello);
  for (const char* raw : {"GET / HTTP/1.1\r\n\r\n",                         // no Host
                          "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",   // two
                          "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",           // bad escape
                          "GARBAGE\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n"}) {
    // Each malformed request uses a fresh connection, so one bad request cannot affect the next.
    TlsClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Send(raw));
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 400 ")) << raw;
  }
}

TEST_F(ServerTest, DrippedHeaderIsCutOff) {
  Settings s = testSettings();
  s.headerTimeout = 300ms;
  start(kHello, s);
  TlsClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {  // 3 s of one field every 100 ms
    // A new field every 100 ms keeps bytes arriving, so only a deadline on the whole header, 300
    // ms here, can end the connection.
    c.Send("X-Drip: " + std::to_string(i) + "\r\n");
    closed = c.ClosedWithin(100ms);
  }
  EXPECT_TRUE(closed);
  // A client that sends its header at once is served meanwhile and after.
  EXPECT_EQ(curl(url("/")).status, 200);
}

TEST_F(ServerTest, IdleConnectionIsClosedAfterIdleTime) {
  Settings s = testSettings();
  s.idleTimeout = 300ms;
  start(kHello, s);
  TlsClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 "));
  // The 300 ms idle limit starts after the answer; 3 s leaves plenty of margin.
  EXPECT_TRUE(c.ClosedWithin(3s));
}

TEST_F(ServerTest, HeaderOverTheLimitIsRefused) {
  start(kHello);  // the default 1 MiB bound
  {
    TlsClient c;
    ASSERT_TRUE(c.Connect(port));
    // 1 MiB plus 1024 bytes of one field exceeds the bound and must get 431.
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 1024, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 431 ")) << "over the bound";
  }
  TlsClient c;
  ASSERT_TRUE(c.Connect(port));
  // 1,000,000 bytes is below 1,048,576, so the same kind of header is accepted.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000000, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse().starts_with("HTTP/1.1 200 ")) << "under the bound";
}

TEST_F(ServerTest, ThousandIdleConnectionsDoNotStopNewClients) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The soft descriptor limit is raised to 4096 when the hard limit allows it, because a thousand
  // client sockets plus the server's ends of them need more than a 1024 default.
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  Settings s = testSettings();
  // 60 s keeps every one of the thousand connections open for the whole test.
  s.idleTimeout = 60s;
  start(kHello, s);
  std::vector<std::unique_ptr<TlsClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto c = std::make_unique<TlsClient>();
    ASSERT_TRUE(c->Connect(port)) << i;
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Each connection completes a request first, so it sits idle between requests rather than
    // mid-header.
    ASSERT_TRUE(c->ReadResponse().starts_with("HTTP/1.1 200 ")) << i;
    idle.push_back(std::move(c));
  }
  EXPECT_EQ(curl(url("/")).status, 200);
  // Every 97th connection (0, 97, ..., 970) is reused to show it was kept.
  for (std::size_t i = 0; i < idle.size(); i += 97) {  // still open and still served
    ASSERT_TRUE(idle[i]->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(idle[i]->ReadResponse().starts_with("HTTP/1.1 200 ")) << i;
  }
}

TEST_F(ServerTest, ClientsThatStopReadingDoNotStallOthers) {
  Settings s = testSettings();
  s.writeTimeout = 2s;
  start(serveFile("big.bin"), s);
  // Each I/O thread sets up its poller on its first connection: let that
  // happen before counting.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(curl("-r 0-0 " + url("/big.bin")).status, 206);
  // More stalled downloads than there are worker and I/O threads.
  const std::size_t base = openFds();
  // Each stalled client adds its own socket to the count, and while the server still serves it, a
  // socket and an open file on the server side as well.
  std::vector<std::unique_ptr<TlsClient>> stalled;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<TlsClient>();
    ASSERT_TRUE(c->Connect(port));
    // Asks for a 4 KiB receive buffer so the client holds little of the 32 MiB and the server's
    // sends back up.
    int small = 4096;
    ::setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(c->Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    // One read proves the download started; the client then never reads again.
    ASSERT_FALSE(c->Read(1024).empty());
    stalled.push_back(std::move(c));
  }
  // A fresh client must still receive all 32 MiB while twelve downloads are stalled.
  auto r = curl(url("/big.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 32u << 20);
  // The write deadline ends a stalled download: it never gets the whole file.
  // The write deadline then ends each stalled download: the server's socket
  // and file of every one are closed, the clients' sockets stay.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  // Waits up to 8 s, well past the 2 s write deadline, until only the clients' own sockets remain
  // above base.
  while (openFds() > base + stalled.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(openFds(), base + stalled.size());
}

TEST_F(ServerTest, HandlersRunOffTheIOThreads) {
  std::promise<void> release;
  // Shared, so every blocked handler call can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  start([released](Request& req, Response& resp) {
    if (req.Path() == "/block") released.wait();
    resp.SetBody("done");
  });
  // Blocked handlers outnumber the I/O threads; a quick request still runs.
  std::vector<std::future<std::string>> blocked;
  // Three requests that block in the handler, each run through curl on its own thread.
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] {
      return run("curl -s --max-time 10 --cacert " + quote(pair.cert.string()) + " -o /dev/null -w '%{http_code}' " +
                 url("/block"));
    }));
  }
  // Gives the blocked requests time to reach the handler before the quick one is sent.
  std::this_thread::sleep_for(300ms);
  // The 3 s limit fails the check if the quick request waits behind the blocked handlers.
  EXPECT_EQ(curl("--max-time 3 " + url("/quick")).status, 200);
  // Releasing lets each blocked request finish, and each must report 200.
  release.set_value();
  for (auto& b : blocked) EXPECT_EQ(b.get(), "200");
}

TEST_F(ServerTest, BodyOverTheCapIsReportedToTheHandler) {
  // Records the file name of a file part and counts the data bytes of all parts.
  struct Sink final : PartSink {
    std::string name;
    std::uint64_t bytes = 0;
    Result<> OnPartBegin(const PartHeader& h) override {
      if (h.isFile) name = h.fileName;
      return {};
    }
    Result<> OnPartData(std::string_view d) override {
      bytes += d.size();
      return {};
    }
    Result<> OnPartEnd() override { return {}; }
  };
  start([](Request& req, Response& resp) {
    // The cap comes from the query string, so each case below sets its own limit.
    const std::uint64_t cap = std::stoull(req.Query("cap"));
    if (req.Path() == "/multipart") {
      Sink sink;
      // BodyTooLarge tells an overrun cap (413) apart from any other multipart failure (400).
      if (auto r = req.ReadMultipart(cap, sink); !r) return resp.Error(req.BodyTooLarge() ? 413 : 400, r.error().message);
      return resp.SetBody(sink.name + " " + std::to_string(sink.bytes));
    }
    auto body = req.ReadBody(cap);
    if (!body) return resp.Error(req.BodyTooLarge() ? 413 : 400, body.error().message);
    resp.SetBody(std::to_string(body->size()));
  });
  const fs::path small = dir->Path() / "body-5000", big = dir->Path() / "body-3m";
  ASSERT_TRUE(platform::WriteFile(small, std::string(5000, 'b')));
  ASSERT_TRUE(platform::WriteFile(big, std::string(3 << 20, 'c')));

  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string body;
  };
  const std::string tooLarge = "http: request body too large\n";
  // at_cap shows a body exactly at the cap is accepted. The chunked cases declare no length, so
  // the cap must hold while reading. multipart_streamed counts 3<<20 = 3145728 file bytes under a
  // 4,000,000 cap, while 3,000,000 is below the file alone.
  for (const Case& c : std::vector<Case>{
           {"at_cap", "--data-binary @" + small.string() + " " + url("/?cap=5000"), 200, "5000"},
           {"declared_over", "--data-binary @" + small.string() + " " + url("/?cap=4999"), 413, tooLarge},
           {"chunked_over", "-H 'Transfer-Encoding: chunked' --data-binary @" + small.string() + " " +
                                url("/?cap=4999"), 413, tooLarge},
           {"chunked_under", "-H 'Transfer-Encoding: chunked' --data-binary @" + small.string() + " " +
                                 url("/?cap=9999"), 200, "5000"},
           {"expect_continue_over", "--data-binary @" + big.string() + " " + url("/?cap=1000"), 413, tooLarge},
           {"multipart_streamed", "-F " + quote("file=@" + big.string() + ";filename=big.bin") + " " +
                                     url("/multipart?cap=4000000"),
            200, "big.bin 3145728"},
           {"multipart_over", "-F file=@" + big.string() + " " + url("/multipart?cap=3000000"), 413, tooLarge},
       }) {
    // A case's status and body must both match; the case name marks which one failed.
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// Bodies of many TLS records, pipelined with the next request in one send:
// every byte reaches its own request, in order, and none is lost between
// them, whether it sat in the header buffer or in the TLS read-ahead.
TEST_F(ServerTest, PipelinedBodiesArriveWhole) {
  // Size plus a 64-bit hash that depends on every byte and its order. The handler and the test
  // compute it alike, so any lost, extra or misplaced byte changes it while responses stay short.
  auto digest = [](std::string_view b) {
    std::uint64_t h = 1469598103934665603u;
    for (unsigned char c : b) h = (h ^ c) * 1099511628211u;
    return std::to_string(b.size()) + ":" + std::to_string(h);
  };
  start([&](Request& req, Response& resp) {
    auto body = req.ReadBody(8 << 20);
    if (!body) return resp.Error(400, body.error().message);
    resp.SetBody(digest(*body));
  });
  std::string all, want[3];
  // 3 MiB, then 1 byte, then 1 MiB + 12345, so the large bodies span many TLS records and the tiny
  // one lies between them.
  const std::size_t sizes[3] = {3 << 20, 1, (1 << 20) + 12345};
  for (int i = 0; i < 3; ++i) {
    std::string body(sizes[i], '\0');
    // The pattern depends on both j and i, so the three bodies differ from one another.
    for (std::size_t j = 0; j < body.size(); ++j) body[j] = static_cast<char>((j * 131 + i) >> 3);
    want[i] = digest(body);
    all += "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  TlsClient c;
  ASSERT_TRUE(c.Connect(port));
  // Sending runs on its own thread because answers arrive while the 4 MiB stream is still being
  // written, and this thread must read them.
  auto sent = std::async(std::launch::async, [&] { return c.Send(all); });
  for (int i = 0; i < 3; ++i) {
    const std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << i << ": " << r.substr(0, 40);
    // Each response must end with the digest of its own body, in order.
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + want[i])) << i;
  }
  EXPECT_TRUE(sent.get());
}

// A client that stops halfway through a large body: the request deadline
// ends the handler's read with the timeout error and closes the connection,
// and other clients are served meanwhile.
TEST_F(ServerTest, StalledBodyEndsAtTheRequestDeadline) {
  Settings s = testSettings();
  s.requestTimeout = 500ms;
  // The handler reports what ReadBody returned, so the test can check the exact error.
  std::promise<std::string> seen;
  start([&](Request& req, Response& resp) {
    if (req.Path() != "/stall") return resp.SetBody("ok");
    auto body = req.ReadBody(64 << 20);
    seen.set_value(body ? "read " + std::to_string(body->size()) : body.error().message);
    resp.Error(400, "bad body");
  }, s);
  TlsClient c;
  ASSERT_TRUE(c.Connect(port));
  // Declares 32 MiB but sends only 2 MiB, then stops.
  ASSERT_TRUE(c.Send("POST /stall HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n" +
                     std::string(2 << 20, 'x')));
  auto outcome = seen.get_future();
  // 3 s leaves margin over the 500 ms request deadline.
  ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "http: i/o timeout reading body");
  // Another client is served while the stalled connection is being ended.
  EXPECT_EQ(curl(url("/")).body, "ok");
  bool closed = false;
  // Reads any answer the handler produced, then waits for the close; an empty read or a detected
  // close ends the loop within 30 tries.
  for (int i = 0; i < 30 && !closed; ++i) closed = c.ReadResponse().empty() || c.ClosedWithin(100ms);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, RangesAndConditionsThroughCurl) {
  start(serveFile("small.txt"));
  // The served file is read back from disk, so every expectation is computed from its real bytes.
  const std::string content = slurp(dir->Path() / "small.txt");
  const std::string size = std::to_string(content.size());

  auto whole = curl(url("/f"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(field(whole.headers, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(field(whole.headers, "Accept-Ranges"), "bytes");

  auto one = curl("-r 0-99 " + url("/f"));
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, content.substr(0, 100));
  EXPECT_EQ(field(one.headers, "Content-Range"), "bytes 0-99/" + size);

  // Two ranges, 10-19 and the last 5 bytes. The first part is found with its Content-Range header,
  // the second by the CRLF and boundary dashes after it.
  auto many = curl("-r 10-19,-5 " + url("/f"));
  EXPECT_EQ(many.status, 206);
  EXPECT_TRUE(field(many.headers, "Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_EQ(field(many.headers, "Content-Length"), std::to_string(many.body.size()));
  EXPECT_NE(many.body.find("Content-Range: bytes 10-19/" + size + "\r\n\r\n" + content.substr(10, 10) + "\r\n"),
            std::string::npos);
  EXPECT_NE(many.body.find(content.substr(content.size() - 5) + "\r\n--"), std::string::npos);

  // A start equal to the size is one past the last byte, so nothing can be served.
  auto beyond = curl("-r " + std::to_string(content.size()) + "- " + url("/f"));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(field(beyond.headers, "Content-Range"), "bytes */" + size);

  auto notModified = curl("-H 'If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT' " + url("/f"));
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");

  // One second before the modification time, so the precondition fails.
  auto precondition = curl("-H 'If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT' " + url("/f"));
  EXPECT_EQ(precondition.status, 412);

  const std::string head = headOnly(port, "/f");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_EQ(field(head, "Content-Length"), size);
}

TEST_F(ServerTest, CleanPathRedirectThroughCurl) {
  Router router;
  router.Handle("/login", kHello);
  start(router.AsHandler());
  // --path-as-is sends "/x/../" unchanged, so the server must redirect to the cleaned path and
  // keep the query as sent.
  auto r = curl("--path-as-is " + url("/x/../login?next=%2F"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(field(r.headers, "Location"), "/login?next=%2F");
  // -L follows the redirect for the doubled slash through to the registered handler.
  EXPECT_EQ(curl("--path-as-is -L " + url("//login")).body, "hello\n");
}

TEST_F(ServerTest, ListenFailures) {
  const fs::path junk = dir->Path() / "junk.pem";
  ASSERT_TRUE(platform::WriteFile(junk, "not a pem file\n"));
  // An encrypted key is refused at once; nothing asks for a passphrase.
  const fs::path encrypted = dir->Path() / "encrypted.pem";
  // Writes an encrypted copy of the key with passphrase x, reading stdin from /dev/null so no
  // prompt can block.
  ASSERT_EQ(std::system(("openssl pkey -in " + pair.key.string() + " -aes256 -passout pass:x -out " +
                         encrypted.string() + " </dev/null").c_str()),
            0);
  struct Case {
    const char* name;
    fs::path cert, key;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"missing_cert", dir->Path() / "none.pem", pair.key,
            "open " + (dir->Path() / "none.pem").string() + ": no such file or directory"},
           {"junk_cert", junk, pair.key, "tls: failed to find any PEM data in certificate input"},
           {"junk_key", pair.cert, junk, "tls: failed to find any PEM data in key input"},
           {"encrypted_key", pair.cert, encrypted, "tls: failed to find any PEM data in key input"},
           {"key_of_another_pair", pair.cert, other.key, "tls: private key does not match public key"},
       }) {
    Settings s = testSettings();
    s.certPath = c.cert;
    s.keyPath = c.key;
    Server srv(s);
    // Loading the certificate and key must fail before anything is served, so the call returns on
    // this thread with the exact message.
    auto r = srv.ListenAndServe(kHello);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  start(kHello);
  Settings s = testSettings();
  s.address = "127.0.0.1:" + std::to_string(port);
  // A second server on the port the first one already holds must fail to bind.
  Server second(s);
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace lanternwick::http
