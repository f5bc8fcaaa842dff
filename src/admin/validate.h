// Checks and normalisers of the console's users and policy forms: the user
// name pattern, the account root, the authorized-keys field, the limits and
// the extension lists. Free functions without shared state; all thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace lanternwick::admin {

using platform::Result;

// s without leading and trailing white space: ASCII "\t\n\v\f\r " and the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view trimWhiteSpace(std::string_view s);

// "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$", ASCII only: 1 to 64 characters.
bool validUsername(std::string_view name);

inline constexpr std::string_view kUnsafeRoot = "Root must be a safe relative folder";

// The root as stored: trimmed, cleaned lexically (platform::CleanHost).
// Fails with kUnsafeRoot when the cleaned path is ".", absolute, begins with
// "..", or when the root holds a NUL byte.
Result<std::string> cleanRoot(std::string_view root);

// The lines of an authorized-keys field: split at "\n", each trimmed, empty
// lines skipped; every other line must hold one OpenSSH authorized-keys
// entry ([options] type base64 [comment]) whose key libssh parses and whose
// blob names the same key type as the type field. Returns the trimmed lines
// as typed, in order, duplicates kept. The error is
// "invalid SSH public key: ssh: no key found" for any line without a key,
// comment lines ("#...") included.
Result<std::vector<std::string>> validateAuthorizedKeys(std::string_view text);

// A per-user limit: a signed base-10 64-bit integer ("+" or "-" allowed, no
// spaces); anything else, empty included, is 0; a number beyond the range
// takes the nearest bound.
std::int64_t parseUserLimit(std::string_view text);

// A default limit: a signed base-10 64-bit integer ("+" or "-" allowed, no
// spaces); nullopt for anything else, out-of-range numbers included.
std::optional<std::int64_t> parseDefaultLimit(std::string_view text);

// Extension list: fields split at ",", "\n" and " "; each trimmed, ASCII
// lower-cased and stripped of one leading "."; empty fields and repeats
// dropped; first-seen order kept.
std::vector<std::string> normalizeExtensions(std::string_view text);

}  // namespace lanternwick::admin
