// Connection serves one accepted SSH connection on the calling thread: key
// exchange, sign-in, then its session channels until the client goes. It
// owns the libssh session, its event loop and every channel with the
// channel's SFTP request server; nothing here is shared with another
// thread except the Server's limiter and store.
//
// libssh calls back into us from inside ssh_event_dopoll, and also from
// inside its own write, read and close calls. Callbacks therefore only mark
// what happened or hand bytes to a request server; channels are closed and
// freed afterwards, outside any callback, and each channel's flush guards
// itself against being entered twice.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftpserver/auth.h"
#include "sftpserver/server.h"
#include "sftpserver/ssh_handles.h"

namespace lanternwick::sftpserver {

class Connection {
 public:
  // session is accepted on the client's socket but not yet keyed; remote is
  // the client's "host:port".
  Connection(Server& srv, SshSession session, std::string remote);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection to its end and closes everything, socket included.
  void Run();

  static constexpr int kMaxAuthFailures = 6;
  static constexpr long kKeyExchangeTimeoutSec = 30;
  static constexpr std::chrono::seconds kSignInDeadline{120};

 private:
  struct Channel;

  static int onPassword(ssh_session, const char* user, const char* password, void* self);
  static int onPublicKey(ssh_session, const char* user, ssh_key_struct* key, char state, void* self);
  static ssh_channel onSessionOpen(ssh_session, void* self);
  static void onGlobalRequest(ssh_session, ssh_message message, void* self);
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ch);
  static void onEof(ssh_session, ssh_channel, void* ch);
  static void onClose(ssh_session, ssh_channel, void* ch);
  static int onSubsystem(ssh_session, ssh_channel, const char* name, void* ch);
  static int onShell(ssh_session, ssh_channel, void* ch);
  static int onExec(ssh_session, ssh_channel, const char* command, void* ch);
  static int onPty(ssh_session, ssh_channel, const char* term, int w, int h, int pw, int ph, void* ch);
  static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* ch);

  void serve();            // the event loop after the key exchange
  void afterPoll();        // work that must not run inside callbacks
  void startSftp(Channel& c);
  void pump(Channel& c);   // flush output, re-offer held input
  void flush(Channel& c);  // c.busy set by the caller
  void reapChannels();     // closes and frees channels marked done
  void closeAll();         // teardown, in the order libssh needs

  Server& srv;
  SshSession session;
  ssh_event event = nullptr;  // freed in closeAll, before the session
  const std::string remote;
  ssh_server_callbacks_struct serverCb{};
  ssh_callbacks_struct sessionCb{};
  std::vector<std::unique_ptr<Channel>> channels;

  // Sign-in state.
  std::map<std::string, std::optional<Permissions>> keyVerdicts;  // user NUL key → verdict
  int failures = 0;
  bool authenticated = false;
  bool publicKeyPending = false;  // signed in by key, not yet announced
  std::string username;
  Permissions perms;  // taken at sign-in
};

}  // namespace lanternwick::sftpserver
