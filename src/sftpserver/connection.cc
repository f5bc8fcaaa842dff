#include "sftpserver/connection.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "sftp/request_server.h"
#include "sftpserver/root_fs.h"

namespace lanternwick::sftpserver {

namespace {

constexpr std::string_view kSftpSubsystem = "sftp";
constexpr const char* kTooManyFailures = "too many authentication failures";
constexpr int kPollMs = 1000;  // wakes the loop for the sign-in deadline
constexpr std::size_t kReofferChunk = 64 * 1024;

}  // namespace

struct Connection::Channel {
  Connection* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};  // must outlive ch's use of it
  std::unique_ptr<rootFS> fs;
  std::unique_ptr<sftp::RequestServer> rs;  // borrows *fs; declared after it
  std::string carry;        // taken from libssh, not yet taken by rs
  bool busy = false;        // inside pump: libssh may call back into us
  bool backlogged = false;  // libssh holds input we declined
  bool eof = false;         // the client sends nothing more
  bool peerClosed = false;  // the client closed the channel
  bool done = false;        // close and free at the next reap
};

Connection::Connection(Server& srv, SshSession session, std::string remote)
    : srv(srv), session(std::move(session)), remote(std::move(remote)) {}

Connection::~Connection() { closeAll(); }

void Connection::Run() {
  ssh_session s = session.get();
  // Without TCP_NODELAY uploads stall in bursts behind delayed ACKs.
  (void)platform::SetNoDelay(ssh_get_fd(s));
  // A client that says nothing must not hold the key exchange forever.
  long timeout = kKeyExchangeTimeoutSec;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);

  ssh_callbacks_init(&serverCb);
  serverCb.userdata = this;
  serverCb.auth_password_function = onPassword;
  serverCb.auth_pubkey_function = onPublicKey;
  serverCb.channel_open_request_session_function = onSessionOpen;
  ssh_set_server_callbacks(s, &serverCb);
  // Without a handler of our own libssh answers keep-alives with success.
  ssh_callbacks_init(&sessionCb);
  sessionCb.userdata = this;
  sessionCb.global_request_function = onGlobalRequest;
  ssh_set_callbacks(s, &sessionCb);

  if (ssh_handle_key_exchange(s) == SSH_OK) serve();
  closeAll();
}

void Connection::serve() {
  ssh_session s = session.get();
  ssh_set_blocking(s, 0);
  event = ssh_event_new();
  if (event == nullptr || ssh_event_add_session(event, s) != SSH_OK) return;
  const auto signInBy = std::chrono::steady_clock::now() + kSignInDeadline;
  for (;;) {
    const int rc = ssh_event_dopoll(event, kPollMs);
    afterPoll();
    if (rc == SSH_ERROR) break;
    if (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;  // the client vanished
    if (!authenticated) {
      if (failures >= kMaxAuthFailures) {
        ssh_session_set_disconnect_message(s, kTooManyFailures);
        ssh_event_dopoll(event, 100);  // sends what is queued before we disconnect
        break;
      }
      if (std::chrono::steady_clock::now() > signInBy) break;
    }
  }
}

void Connection::afterPoll() {
  if (publicKeyPending) {
    publicKeyPending = false;
    srv.publicKeyAccepted({username, remote});
  }
  // By index: a callback inside pump may append a channel.
  for (std::size_t i = 0; i < channels.size(); ++i) pump(*channels[i]);
  reapChannels();
}

// ---- sign-in ----

int Connection::onPassword(ssh_session, const char* user, const char* password, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (c.authenticated) return SSH_AUTH_DENIED;
  if (c.failures >= kMaxAuthFailures) {  // refused unchecked; the loop disconnects
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  auto granted = c.srv.passwordCallback({user, c.remote}, password ? password : "");
  if (!granted) {
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  c.perms = *std::move(granted);
  c.username = user;
  c.authenticated = true;
  return SSH_AUTH_SUCCESS;
}

// libssh asks twice for one key: first whether it would do (state NONE),
// then with the client's signature, which it has verified (state VALID).
// Each distinct key is judged once per connection, so one offered key is one
// attempt for the limiter and at most one "denied" row.
int Connection::onPublicKey(ssh_session, const char* user, ssh_key_struct* key, char state,
                            void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (c.authenticated) return SSH_AUTH_DENIED;
  if (c.failures >= kMaxAuthFailures) {
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  const std::string offered(b64);  // libssh frees the key after we return
  ssh_string_free_char(b64);

  std::string cacheKey(user);
  cacheKey.push_back('\0');
  cacheKey += offered;
  auto it = c.keyVerdicts.find(cacheKey);
  if (it == c.keyVerdicts.end()) {
    auto granted = c.srv.publicKeyCallback({user, c.remote}, offered);
    std::optional<Permissions> verdict;
    if (granted) verdict = *std::move(granted);
    it = c.keyVerdicts.emplace(std::move(cacheKey), std::move(verdict)).first;
  }
  if (!it->second) {
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  if (state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // "this key would do"
  if (state != SSH_PUBLICKEY_STATE_VALID) {  // a signature that did not verify
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  c.perms = *it->second;
  c.username = user;
  c.authenticated = true;
  c.publicKeyPending = true;  // announced once the success answer is on its way
  return SSH_AUTH_SUCCESS;
}

void Connection::onGlobalRequest(ssh_session, ssh_message message, void*) {
  // Failure when a reply is wanted; libssh frees the message.
  ssh_message_reply_default(message);
}

// ---- channels ----

ssh_channel Connection::onSessionOpen(ssh_session s, void* self) {
  auto& c = *static_cast<Connection*>(self);
  if (!c.authenticated) return nullptr;
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return nullptr;
  auto chan = std::make_unique<Channel>();
  chan->conn = &c;
  chan->ch = ch;
  ssh_callbacks_init(&chan->cb);
  chan->cb.userdata = chan.get();
  chan->cb.channel_data_function = onData;
  chan->cb.channel_eof_function = onEof;
  chan->cb.channel_close_function = onClose;
  chan->cb.channel_subsystem_request_function = onSubsystem;
  chan->cb.channel_shell_request_function = onShell;
  chan->cb.channel_exec_request_function = onExec;
  chan->cb.channel_pty_request_function = onPty;
  chan->cb.channel_env_request_function = onEnv;
  if (ssh_set_channel_callbacks(ch, &chan->cb) != SSH_OK) {
    ssh_channel_free(ch);
    return nullptr;
  }
  c.channels.push_back(std::move(chan));
  return ch;
}

int Connection::onSubsystem(ssh_session, ssh_channel, const char* name, void* ch) {
  auto& chan = *static_cast<Channel*>(ch);
  if (name == nullptr || name != kSftpSubsystem || chan.rs || chan.done) return SSH_ERROR;
  chan.conn->startSftp(chan);
  return SSH_OK;  // libssh answers success
}

// Shells, commands, terminals and environment variables are refused; the
// channel stays open and may still ask for "sftp".
int Connection::onShell(ssh_session, ssh_channel, void*) { return SSH_ERROR; }
int Connection::onExec(ssh_session, ssh_channel, const char*, void*) { return SSH_ERROR; }
int Connection::onPty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) {
  return SSH_ERROR;
}
int Connection::onEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return SSH_ERROR; }

void Connection::startSftp(Channel& c) {
  // The folder and the read-only flag come from the sign-in, not from the
  // user as it is now.
  const std::string& root = perms.Extensions[std::string(kExtRoot)];
  const std::string dir =
      std::filesystem::path(root).is_absolute() ? root : platform::JoinHost(srv.DataRoot, root);
  (void)platform::MakeDirs(dir, 0700);  // on failure each operation reports its own error
  const bool readOnly = perms.Extensions[std::string(kExtReadOnly)] == "true";
  c.fs = std::make_unique<rootFS>(dir, username, remote, readOnly, srv.Store);
  c.rs = std::make_unique<sftp::RequestServer>(*c.fs);
}

int Connection::onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ch) {
  auto& c = *static_cast<Channel*>(ch);
  if (isStderr) return static_cast<int>(len);
  if (!c.rs) return static_cast<int>(len);  // no subsystem: nothing reads it
  // Inside our own libssh call, or older bytes still waiting: libssh keeps
  // these and pump offers them again.
  if (c.busy || !c.carry.empty() || c.done) {
    c.backlogged = true;
    return 0;
  }
  c.busy = true;
  const std::size_t took = c.rs->Receive({static_cast<const char*>(data), len});
  // Fewer taken: replies are over their cap. libssh holds the rest and stops
  // opening our window, which slows the client down.
  if (took < len) c.backlogged = true;
  c.conn->flush(c);
  c.busy = false;
  return static_cast<int>(took);
}

void Connection::onEof(ssh_session, ssh_channel, void* ch) { static_cast<Channel*>(ch)->eof = true; }

void Connection::onClose(ssh_session, ssh_channel, void* ch) {
  auto& c = *static_cast<Channel*>(ch);
  c.peerClosed = true;
  c.done = true;
}

// Writes as much of the replies as the client's window takes, never more:
// a write that has to wait for the window would block this thread for good
// when called from inside a callback.
void Connection::flush(Channel& c) {
  while (c.rs && !c.done) {
    const std::string_view out = c.rs->Pending();
    if (out.empty()) break;
    const std::uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) break;  // pump runs again after the window grows
    const std::size_t n = std::min<std::size_t>(out.size(), window);
    const int wrote = ssh_channel_write(c.ch, out.data(), static_cast<std::uint32_t>(n));
    if (wrote == SSH_ERROR) {
      c.done = true;
      break;
    }
    if (wrote <= 0) break;
    c.rs->Consumed(static_cast<std::size_t>(wrote));
  }
}

void Connection::pump(Channel& c) {
  if (c.busy || c.done || !c.rs) return;
  c.busy = true;
  flush(c);
  std::array<char, kReofferChunk> buf;
  while (!c.done && !c.rs->Failed()) {
    if (!c.carry.empty()) {
      const std::size_t took = c.rs->Receive(c.carry);
      c.carry.erase(0, took);
      flush(c);
      if (took == 0) break;  // replies still over their cap
      continue;
    }
    if (!c.backlogged) break;
    const int got = ssh_channel_read_nonblocking(c.ch, buf.data(), buf.size(), 0);
    if (got <= 0) {
      c.backlogged = false;
      break;
    }
    c.carry.assign(buf.data(), static_cast<std::size_t>(got));
  }
  flush(c);
  // The session ends when the request server gives up, or when the client
  // has sent EOF and every reply is out.
  if (c.rs->Failed() && c.rs->Pending().empty()) c.done = true;
  if (c.eof && c.carry.empty() && !c.backlogged && c.rs->Pending().empty()) c.done = true;
  c.busy = false;
}

void Connection::reapChannels() {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    Channel& c = *channels[i];
    if (!c.done || c.busy || c.ch == nullptr) continue;
    if (c.rs) c.rs->Close();  // closes the session's files
    ssh_channel ch = std::exchange(c.ch, nullptr);
    ssh_remove_channel_callbacks(ch, &c.cb);
    if (!c.peerClosed) {
      // Clients that run the subsystem as a command (scp) judge the transfer
      // by the exit status, as sshd sends it.
      if (c.rs) ssh_channel_request_send_exit_status(ch, c.rs->Failed() ? 1 : 0);
      ssh_channel_send_eof(ch);
      ssh_channel_close(ch);
    }
    ssh_channel_free(ch);
  }
  std::erase_if(channels, [](const std::unique_ptr<Channel>& c) { return c->ch == nullptr; });
}

void Connection::closeAll() {
  if (!session) return;
  // Files first, then each channel without its callbacks, the event loop,
  // and last the session (ssh_disconnect frees channels still open).
  for (auto& c : channels) {
    if (c->rs) c->rs->Close();
  }
  for (auto& c : channels) {
    if (c->ch == nullptr) continue;
    ssh_remove_channel_callbacks(c->ch, &c->cb);
    ssh_channel_free(std::exchange(c->ch, nullptr));
  }
  channels.clear();
  if (event != nullptr) {
    ssh_event_remove_session(event, session.get());
    ssh_event_free(std::exchange(event, nullptr));
  }
  ssh_disconnect(session.get());
  session.reset();
}

}  // namespace lanternwick::sftpserver
