// RequestServer serves one SFTP version 3 session over one channel's bytes.
// It owns the session's handle table (open files and directory listings,
// closed when the client closes them, on Close and on destruction) and its
// input and output buffers. It borrows the Handlers, which must outlive it.
// It holds no lock: one session is served by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/handlers.h"

namespace lanternwick::sftp {

class RequestServer {
 public:
  explicit RequestServer(Handlers& handlers);  // start directory "/"
  ~RequestServer();                             // closes every open handle
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Takes bytes the client sent and serves every whole packet among them at
  // once, on the caller's thread. Returns how many bytes it took: fewer than
  // offered only when the output waiting to be sent is over its cap; the
  // caller offers the rest again later. Once Failed(), takes every byte
  // offered and drops it.
  std::size_t Receive(std::string_view bytes);
  // Reply bytes waiting to go to the client, in order.
  std::string_view Pending() const;
  // The first n bytes of Pending() were sent.
  void Consumed(std::size_t n);
  // The session must end (malformed packet, no INIT first ...): close the
  // channel. Whatever is in Pending() may still be sent first.
  bool Failed() const { return failed; }
  // Closes every open file and directory handle; idempotent.
  void Close();

  // Caps, exposed for tests.
  static constexpr std::size_t kMaxHandles = 256;
  static constexpr std::size_t kPageSize = 100;  // entries per READDIR reply
  static constexpr std::size_t kOutputCap = 4u << 20;

 private:
  struct Handle;
  class Session;
  void servePacket(std::string_view body);
  bool failed = false;
  bool initialized = false;
  Handlers& handlers;
  std::string inbox;   // bytes of an incomplete packet
  std::string outbox;  // reply bytes not yet sent
  std::size_t outStart = 0;  // sent prefix of outbox
  std::vector<std::unique_ptr<Handle>> handles;  // index = handle number
  std::uint32_t nextSerial = 1;  // distinguishes reuses of one slot
};

}  // namespace lanternwick::sftp
