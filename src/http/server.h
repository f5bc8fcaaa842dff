// Server serves HTTPS on one address: TLS 1.2 or later with the certificate
// and key read from PEM files when serving starts, HTTP/1.1 with keep-alive,
// and a deadline on every phase of a connection (TLS handshake and header,
// whole request with its body, response, idle wait between requests).
//
// Threads: a few I/O threads run every connection as a coroutine on its own
// strand, so an idle or slow connection costs a socket and a timer; each
// handler runs on a worker pool, never on an I/O thread. A handler that
// reads its body blocks its worker while the connection's coroutine reads.
// A connection's failure closes that connection alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "http/handler.h"
#include "platform/result.h"

namespace lanternwick::http {

struct Settings {
  std::string address;  // "host:port"; an empty host means every interface
  std::filesystem::path certPath, keyPath;
  // From the start of a request (the first byte after an idle wait) to the
  // end of its header; also the time allowed for the TLS handshake.
  std::chrono::milliseconds headerTimeout{5000};
  // From the start of a request to the end of its body.
  std::chrono::milliseconds requestTimeout{30000};
  // From the first byte of the response to its last.
  std::chrono::milliseconds writeTimeout{30000};
  // From the end of one response to the first byte of the next request.
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t maxHeaderBytes = 1 << 20;  // over it: 431 and the connection closes
};

class Server {
 public:
  explicit Server(Settings settings);
  // Stops serving; the caller must have seen Serve return first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS pair and listens. Fails with the file's read error, "tls:
  // ..." for a pair that cannot be used, or "listen tcp <address>: ...".
  Result<> Listen();
  // The bound port once Listen succeeded (useful with port 0).
  std::uint16_t Port() const;
  // Accepts and serves until the listener fails (that error comes back) or
  // Stop is called (success). Blocks the calling thread, which serves too.
  Result<> Serve(Handler handler);
  // Listen, then Serve.
  Result<> ListenAndServe(Handler handler);
  // Closes the listener and every connection; Serve returns once the
  // handlers still running have returned. Safe from any thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace lanternwick::http
