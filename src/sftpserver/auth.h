// Sign-in helpers of the SFTP service that hold no state: the client host
// that keys the limiter, the permission record a sign-in yields, and the
// match of an offered public key against a user's authorised-keys lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace lanternwick::sftpserver {

// What a connection keeps from its sign-in: exactly "root" (the user's
// Root as stored) and "readonly" ("true" or "false"). Later changes to the
// user do not reach a connection that holds one.
struct Permissions {
  std::map<std::string, std::string> Extensions;
};

inline constexpr std::string_view kExtRoot = "root";
inline constexpr std::string_view kExtReadOnly = "readonly";

Permissions permissionsFor(const store::User& user);

// The host part of "host:port" or "[v6]:port"; the whole text when it
// cannot be split.
std::string remoteHost(std::string_view address);

// The enabled user named exactly username (byte for byte) with a line
// whose key equals offered (the base64 wire encoding), or nullopt.
std::optional<store::User> authorizedUser(const std::vector<store::User>& users,
                                          std::string_view username, std::string_view offered);

}  // namespace lanternwick::sftpserver
