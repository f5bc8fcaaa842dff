/*
 * Turns a stored user into a connection's permission record, drops the port from a client address,
 * and finds the enabled user holding an offered key.
 */
#include "sftpserver/auth.h"

#include "platform/net.h"
#include "sshkey/authorized_key.h"

namespace lanternwick::sftpserver {

Permissions permissionsFor(const store::User& user) {
  Permissions p;
  p.Extensions.emplace(kExtRoot, user.Root);
  p.Extensions.emplace(kExtReadOnly, user.ReadOnly ? "true" : "false");
  return p;
}

std::string remoteHost(std::string_view address) {
  auto hp = platform::SplitHostPort(address);
  return hp ? hp->host : std::string(address);
}

std::optional<store::User> authorizedUser(const std::vector<store::User>& users,
                                          std::string_view username, std::string_view offered) {
  for (const store::User& u : users) {
    // Users with the same name are each searched; the first match in vector order wins.
    if (u.Username != username || !u.Enabled) continue;
    for (const std::string& line : u.AuthorizedKeys) {
      // Lines that yield no blob are passed over.
      const auto blob = sshkey::AuthorizedKeyBlob(line);
      if (blob && *blob == offered) return u;
    }
  }
  return std::nullopt;
}

}  // namespace lanternwick::sftpserver
