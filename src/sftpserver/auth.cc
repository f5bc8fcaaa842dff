#include "sftpserver/auth.h"

#include <libssh/libssh.h>

#include <cstdlib>

#include "platform/net.h"
#include "sftpserver/ssh_handles.h"

namespace lanternwick::sftpserver {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view nextToken(std::string_view& s) {
  s = trimLeft(s);
  std::size_t n = 0;
  while (n < s.size() && !isSpace(s[n])) ++n;
  const std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Skips the options field: everything up to the first blank outside double
// quotes, a backslash inside quotes escaping the next character.
std::string_view skipOptions(std::string_view s) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!quoted && isSpace(c)) break;
    if (quoted && c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  return s.substr(i);
}

// "type base64" at the front of s, parsed by libssh and written back as the
// base64 of its wire form.
std::optional<std::string> keyAt(std::string_view s) {
  const std::string type(nextToken(s));
  const std::string b64(nextToken(s));
  if (type.empty() || b64.empty()) return std::nullopt;
  const ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kind, &raw) != SSH_OK || raw == nullptr) {
    return std::nullopt;
  }
  SshKey key(raw);
  if (ssh_key_type(key.get()) != kind) return std::nullopt;
  char* out = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &out) != SSH_OK || out == nullptr) return std::nullopt;
  std::string blob(out);
  ssh_string_free_char(out);
  return blob;
}

}  // namespace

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

std::optional<std::string> authorizedKeyBlob(std::string_view line) {
  line = trimLeft(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (auto key = keyAt(line)) return key;
  return keyAt(skipOptions(line));  // the line starts with options
}

std::optional<store::User> authorizedUser(const std::vector<store::User>& users,
                                          std::string_view username, std::string_view offered) {
  for (const store::User& u : users) {
    if (u.Username != username || !u.Enabled) continue;
    for (const std::string& line : u.AuthorizedKeys) {
      const auto blob = authorizedKeyBlob(line);
      if (blob && *blob == offered) return u;
    }
  }
  return std::nullopt;
}

}  // namespace lanternwick::sftpserver
