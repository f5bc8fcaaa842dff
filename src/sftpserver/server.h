// Server is the SFTP service: it listens on Address, runs the SSH handshake
// with the host key at HostKeyPath on every accepted connection, signs users
// in by password or public key, and serves the "sftp" subsystem of their
// session channels from their folders under DataRoot.
//
// Threads: one thread accepts; each connection gets a thread of its own that
// runs its libssh event loop, sign-in callbacks and every channel of that
// connection (a libssh session must be touched by one thread only). The
// callbacks of many connections share limiter (locked inside) and Store
// (locked inside); Server's fields are set before ListenAndServe and only
// read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "security/limiter.h"
#include "sftpserver/auth.h"
#include "store/store.h"

namespace lanternwick::sftpserver {

using platform::Result;

class Server {
 public:
  std::string Address;      // "host:port"; an empty host listens on every interface
  std::string HostKeyPath;  // <data>/ssh_host_ed25519_key
  std::string DataRoot;     // <data>/files: relative user roots lie beneath it
  store::Store* Store = nullptr;  // borrowed; outlives the server
  std::unique_ptr<security::Limiter> limiter;  // made by ListenAndServe

  // Loads or makes the host key, listens and serves. Returns only when the
  // service cannot go on (host key, listen or accept failure), always with
  // an error.
  Result<> ListenAndServe();

  // ---- sign-in decisions, called from connection threads ----

  // What the client sent along with an attempt.
  struct ConnMeta {
    std::string user;    // the user name as sent
    std::string remote;  // the client's "host:port"
  };
  static constexpr std::int64_t kLimit = 8;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::int64_t kMaxKeys = 4096;

  // A password attempt: limiter first, then the store; "login" audited
  // either way (not when the limiter refused), the limiter reset on success.
  Result<Permissions> passwordCallback(const ConnMeta& m, std::string_view password);
  // Whether the offered key (base64 of its wire form) is authorised for the
  // user: limiter first; "public-key login" "denied" audited on no match.
  // Success here only says the key would do: the sign-in happens when the
  // client proves it holds the key (publicKeyAccepted).
  Result<Permissions> publicKeyCallback(const ConnMeta& m, std::string_view offered);
  // The client signed with an authorised key and the handshake completed.
  void publicKeyAccepted(const ConnMeta& m);
};

}  // namespace lanternwick::sftpserver
