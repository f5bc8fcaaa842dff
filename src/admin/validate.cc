#include "admin/validate.h"

#include <array>
#include <limits>
#include <unordered_set>

#include "platform/paths.h"
#include "sshkey/authorized_key.h"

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

// One trimmed, non-empty line: whether it holds a key, with or without an
// options field.
bool authorizedKeyLine(std::string_view line) {
  // A carriage return ends the line, as in the common key parsers.
  line = trimWhiteSpace(line.substr(0, line.find('\r')));
  if (line.find_first_of(" \t") == std::string_view::npos) return false;
  return sshkey::AuthorizedKeyBlob(line, sshkey::Check::exact).has_value();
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
  for (;;) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trimWhiteSpace(text.substr(0, nl));
    if (!line.empty()) {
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
