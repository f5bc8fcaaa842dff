/*
 * Runs the accept loop and the three sign-in decisions of Server. ListenAndServe builds the
 * limiter, imports the host key into an SSH bind, then accepts TCP connections until accept fails,
 * giving each socket to a new libssh session served by Connection on a detached thread. The
 * callbacks share the limiter and the store's audit log; a public-key sign-in is audited as
 * accepted and cleared from the limiter only in publicKeyAccepted.
 */
#include "sftpserver/server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <system_error>
#include <thread>

#include "platform/net.h"
#include "sftpserver/connection.h"
#include "sftpserver/host_key.h"
#include "sftpserver/ssh_handles.h"

namespace lanternwick::sftpserver {

namespace {

using platform::Fail;

constexpr std::string_view kActionLogin = "login";
constexpr std::string_view kActionKeyLogin = "public-key login";
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kDenied = "denied";

// Store::Audit stamps the time itself, and a null store makes every call a no-op.
void audit(store::Store* st, const Server::ConnMeta& m, std::string_view action,
           std::string_view result) {
  if (st == nullptr) return;
  store::AuditEvent e;
  e.Username = m.user;
  e.Action = action;
  e.Remote = m.remote;
  e.Result = result;
  st->Audit(std::move(e));
}

}  // namespace

Result<> Server::ListenAndServe() {
  // Created before any connection exists, since the callbacks use limiter without a null check.
  limiter = std::make_unique<security::Limiter>(kLimit, kWindow, kMaxKeys);
  if (ssh_init() != SSH_OK) return Fail("ssh: library initialisation failed");

  auto key = loadOrCreateHostKey(HostKeyPath);
  if (!key) return key.error();
  SshBind bind(ssh_bind_new());
  if (!bind) return Fail("ssh: out of memory");
  // The bind takes the key over.
  if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK) {
    return Fail(std::string("ssh: host key refused: ") + ssh_get_error(bind.get()));
  }
  (void)key->release();

  auto listener = platform::ListenTCP(Address);
  if (!listener) return listener.error();

  for (;;) {
    auto conn = platform::AcceptTCP(listener->Get());
    if (!conn) return conn.error();
    ssh_session s = ssh_new();
    if (s == nullptr) continue;  // conn's socket closes with it
    const int fd = conn->fd.Get();
    if (ssh_bind_accept_fd(bind.get(), s, fd) != SSH_OK) {
      // If the session already took the descriptor, releasing it stops conn from closing it a
      // second time after ssh_free.
      if (ssh_get_fd(s) == fd) (void)conn->fd.Release();  // the session closes it
      ssh_free(s);
      continue;
    }
    (void)conn->fd.Release();  // the session owns the socket now
    SshSession owned(s);
    try {
      // Should the thread fail to start, the lambda holding owned is destroyed and the session and
      // socket are freed.
      std::thread([this, owned = std::move(owned), remote = std::move(conn->remote)]() mutable {
        Connection(*this, std::move(owned), std::move(remote)).Run();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the connection is dropped, the service goes on.
    }
  }
}

Result<Permissions> Server::passwordCallback(const ConnMeta& m, std::string_view password) {
  const std::string host = remoteHost(m.remote);
  if (!limiter->Allow(host)) return Fail("too many authentication attempts");
  auto user = Store->Authenticate(m.user, password);
  audit(Store, m, kActionLogin, user ? kAccepted : kDenied);
  if (!user) return Fail("invalid credentials");
  limiter->Reset(host);
  return permissionsFor(*user);
}

Result<Permissions> Server::publicKeyCallback(const ConnMeta& m, std::string_view offered) {
  if (!limiter->Allow(remoteHost(m.remote))) return Fail("too many authentication attempts");
  // No audit or reset on a match: the client may still fail to sign, so both wait for
  // publicKeyAccepted.
  if (auto user = authorizedUser(Store->Users(), m.user, offered)) return permissionsFor(*user);
  audit(Store, m, kActionKeyLogin, kDenied);
  return Fail("public key not authorized");
}

void Server::publicKeyAccepted(const ConnMeta& m) {
  limiter->Reset(remoteHost(m.remote));
  audit(Store, m, kActionKeyLogin, kAccepted);
}

}  // namespace lanternwick::sftpserver
