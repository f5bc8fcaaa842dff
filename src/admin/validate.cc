#include "admin/validate.h"

#include <libssh/libssh.h>

#include <array>
#include <limits>
#include <memory>
#include <unordered_set>

#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace lanternwick::admin {

namespace {

using platform::Fail;

constexpr std::string_view kNoKey = "invalid SSH public key: ssh: no key found";

// The UTF-8 forms of the non-ASCII characters Unicode counts as white
// space. Each begins with a lead byte, so a match at either end of a text
// is a whole character there.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool alnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool digitASCII(char c) { return c >= '0' && c <= '9'; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the white-space character at the front (back) of s, 0 if none.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  for (const std::string_view u : kUnicodeSpaces) {
    if (s.starts_with(u)) return u.size();
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (const std::string_view u : kUnicodeSpaces) {
    if (s.ends_with(u)) return u.size();
  }
  return 0;
}

// ---- Authorized keys ----

// The separators of the fields of an authorized-keys line, as in OpenSSH.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view nextField(std::string_view& s) {
  s = skipBlanks(s);
  std::size_t n = 0;
  while (n < s.size() && !blank(s[n])) ++n;
  const std::string_view field = s.substr(0, n);
  s.remove_prefix(n);
  return field;
}

// libssh asks for ssh_init before use. The library also runs it as a
// constructor; this reference of our own, taken once, is never given back.
bool sshReady() {
  static const bool ok = ssh_init() == SSH_OK;
  return ok;
}

using SshKey = std::unique_ptr<ssh_key_struct, platform::FreeWith<ssh_key_free>>;

// The key type named by the blob itself: its first SSH string.
std::string_view blobType(std::string_view blob) {
  if (blob.size() < 4) return {};
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(blob[i]);
  if (n > blob.size() - 4) return {};
  return blob.substr(4, n);
}

// Whether s begins with "type base64" naming one public key that libssh
// parses: the base64 strict, the blob's own type the type field, and the
// blob exactly libssh's encoding of the key it read (no trailing bytes).
bool keyAt(std::string_view s) {
  const std::string_view type = nextField(s);
  const std::string_view b64 = nextField(s);
  if (type.empty() || b64.empty() || type.find('\0') != std::string_view::npos) return false;
  auto blob = platform::DecodeBase64Std(b64);
  if (!blob || blobType(*blob) != type) return false;
  const std::string typeC(type);
  const ssh_keytypes_e kind = ssh_key_type_from_name(typeC.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return false;
  const std::string canonical = platform::Base64Std(*blob);
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(canonical.c_str(), kind, &raw) != SSH_OK || raw == nullptr) {
    return false;
  }
  SshKey key(raw);
  if (ssh_key_type(key.get()) != kind) return false;
  char* out = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &out) != SSH_OK || out == nullptr) return false;
  const bool same = canonical == out;
  ssh_string_free_char(out);
  return same;
}

// What follows the options field at the front of s: the field ends at the
// first blank outside double quotes; inside quotes a backslash escapes the
// next character. nullopt when a quote is left open. The same rule as the
// SFTP service's reading of stored lines, so a line accepted here names the
// same key there.
std::optional<std::string_view> afterOptions(std::string_view s) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!quoted && blank(c)) break;
    if (quoted && c == '\\' && i + 1 < s.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    }
  }
  if (quoted) return std::nullopt;
  return s.substr(i);
}

// One trimmed, non-empty line: whether it holds a key, with or without an
// options field.
bool authorizedKeyLine(std::string_view line) {
  // A carriage return ends the line, as in the common key parsers.
  line = trimWhiteSpace(line.substr(0, line.find('\r')));
  if (line.empty() || line.front() == '#') return false;
  if (line.find_first_of(" \t") == std::string_view::npos) return false;
  if (keyAt(line)) return true;
  const auto rest = afterOptions(line);
  if (!rest) return false;
  return keyAt(*rest);
}

// ---- Integers ----

enum class IntParse { ok, syntax, range };

// A base-10 signed 64-bit number that must be the whole text: optional "+" or "-", then one or more ASCII digits. On a range
// error value is the nearest bound.
IntParse parseInt64(std::string_view text, std::int64_t& value) {
  value = 0;
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntParse::syntax;
  for (const char c : text) {
    if (!digitASCII(c)) return IntParse::syntax;
  }
  // Accumulate the magnitude as unsigned; 2^63 is the largest allowed.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t mag = 0;
  bool over = false;
  for (const char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (mag > (kLimit - d) / 10) {
      over = true;  // every character is a digit (checked above): a range error
      break;
    }
    mag = mag * 10 + d;
  }
  if (!over && (neg ? mag <= kLimit : mag < kLimit)) {
    value = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return IntParse::ok;
  }
  value = neg ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return IntParse::range;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view s) {
  while (const std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (const std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

bool validUsername(std::string_view name) {
  if (name.empty() || name.size() > 64 || !alnumASCII(name.front())) return false;
  for (const char c : name.substr(1)) {
    if (!alnumASCII(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<std::string> cleanRoot(std::string_view root) {
  // A C path stops at a NUL: "a\0b" would name the folder "a" of another
  // account. No folder name holds one, so refuse it outright.
  if (root.find('\0') != std::string_view::npos) return Fail(std::string(kUnsafeRoot));
  std::string clean = platform::CleanHost(trimWhiteSpace(root));
  if (clean == "." || clean.starts_with('/') || clean.starts_with("..")) {
    return Fail(std::string(kUnsafeRoot));
  }
  return clean;
}

Result<std::vector<std::string>> validateAuthorizedKeys(std::string_view text) {
  std::vector<std::string> lines;
  bool ready = false;
  for (;;) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trimWhiteSpace(text.substr(0, nl));
    if (!line.empty()) {
      if (!ready) {
        if (!sshReady()) return Fail("invalid SSH public key: ssh: library initialisation failed");
        ready = true;
      }
      if (!authorizedKeyLine(line)) return Fail(std::string(kNoKey));
      lines.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::int64_t parseUserLimit(std::string_view text) {
  std::int64_t v = 0;
  return parseInt64(text, v) == IntParse::syntax ? 0 : v;
}

std::optional<std::int64_t> parseDefaultLimit(std::string_view text) {
  std::int64_t v = 0;
  if (parseInt64(text, v) != IntParse::ok) return std::nullopt;
  return v;
}

std::vector<std::string> normalizeExtensions(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find_first_of(",\n ", i);
    const std::string_view field = text.substr(i, end == std::string_view::npos ? end : end - i);
    i = end == std::string_view::npos ? text.size() : end + 1;
    std::string ext(trimWhiteSpace(field));
    for (char& c : ext) c = lowerASCII(c);
    if (ext.starts_with('.')) ext.erase(0, 1);
    if (ext.empty() || !seen.insert(ext).second) continue;
    out.push_back(std::move(ext));
  }
  return out;
}

}  // namespace lanternwick::admin
