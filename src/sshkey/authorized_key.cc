#include "sshkey/authorized_key.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>

#include "platform/handles.h"
#include "platform/random.h"

namespace lanternwick::sshkey {
namespace {

using SshKey = std::unique_ptr<ssh_key_struct, platform::FreeWith<ssh_key_free>>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view nextField(std::string_view& s) {
  s = trimLeft(s);
  std::size_t n = 0;
  while (n < s.size() && !isBlank(s[n])) ++n;
  const std::string_view field = s.substr(0, n);
  s.remove_prefix(n);
  return field;
}

// What follows the options field at the front of s; empty when a quote is
// left open.
std::string_view skipOptions(std::string_view s) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!quoted && isBlank(c)) break;
    if (quoted && c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  return quoted ? std::string_view{} : s.substr(i);
}

// libssh asks for ssh_init before use (it also runs it as a constructor);
// this reference of our own, taken once, is never given back.
bool sshReady() {
  static const bool ok = ssh_init() == SSH_OK;
  return ok;
}

// The key type the blob names itself: its first SSH string.
std::string_view blobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(blob[i]);
  if (n > blob.size() - 4) return {};
  return blob.substr(4, n);
}

// "type base64" at the front of s, read by libssh and written back as the
// base64 of its wire form.
std::optional<std::string> keyAt(std::string_view s, Check check) {
  const std::string_view type = nextField(s);
  std::string b64(nextField(s));
  if (type.empty() || b64.empty() || type.find('\0') != std::string_view::npos) return std::nullopt;
  if (check == Check::exact) {
    auto blob = platform::DecodeBase64Std(b64);
    if (!blob || blobType(*blob) != type) return std::nullopt;
    b64 = platform::Base64Std(*blob);  // its canonical form, compared below
  }
  const ssh_keytypes_e kind = ssh_key_type_from_name(std::string(type).c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kind, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  SshKey key(raw);
  if (ssh_key_type(key.get()) != kind) return std::nullopt;
  char* out = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &out) != SSH_OK || out == nullptr) return std::nullopt;
  std::string wire(out);
  ssh_string_free_char(out);
  // Bytes after the key in the blob would not survive the round trip.
  if (check == Check::exact && wire != b64) return std::nullopt;
  return wire;
}

}  // namespace

std::optional<std::string> AuthorizedKeyBlob(std::string_view line, Check check) {
  line = trimLeft(line);
  if (line.empty() || line.front() == '#' || !sshReady()) return std::nullopt;
  if (auto key = keyAt(line, check)) return key;
  return keyAt(skipOptions(line), check);  // the line starts with options
}

}  // namespace lanternwick::sshkey
