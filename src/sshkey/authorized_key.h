// Reading one line of an OpenSSH authorized-keys list, "[options] type
// base64 [comment]", with libssh. The SFTP service reads stored lines with
// it at sign-in and the console checks typed lines with it, so a line the
// console accepts names the same key at sign-in. Pure functions; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lanternwick::sshkey {

// How closely a line is checked.
enum class Check {
  // As libssh reads the type and base64 fields.
  parses,
  // Also: the base64 strict, the type field naming the blob's own type, and
  // nothing in the blob after the key.
  exact,
};

// The base64 of the SSH wire encoding of the line's key, or nullopt when
// the line holds none (blank, "#" comment, damaged, unknown type). Blanks
// are spaces, tabs, carriage returns and line feeds; the options field ends
// at the first blank outside double quotes, where a backslash escapes the
// next character.
std::optional<std::string> AuthorizedKeyBlob(std::string_view line, Check check = Check::parses);

}  // namespace lanternwick::sshkey
