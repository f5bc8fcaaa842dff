// The console's second-factor building blocks: random tokens, recovery codes
// and their stored digest, base32, TOTP secrets, the TOTP check (RFC 6238:
// HMAC-SHA-1, 6 digits, 30-second steps, one step of skew either way) and the
// otpauth:// key URI. Free functions without shared state; all thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::admin {

using platform::Result;

// n bytes from the secure random source, URL-safe base64 without padding:
// 32 bytes give 43 characters, 24 give 32, 9 give 12.
Result<std::string> randomToken(std::size_t n);

// The stored form of a recovery code: white space trimmed from both ends,
// every "-" removed, ASCII upper case, SHA-256 as 64 lower-case hex digits.
std::string recoveryHash(std::string_view code);

// randomToken(9) as its first six characters, "-" and its last six, upper
// case: 13 characters of A-Z, 0-9, "-" and "_", the seventh a "-".
Result<std::string> newRecoveryCode();

// RFC 4648 base32, upper case, no padding.
std::string base32Encode(std::string_view bytes);
// Decodes what base32Encode writes; also accepts lower case and trailing "="
// padding (complete or not). nullopt for any other character, a "=" before
// the end, or a length no encoding has.
std::optional<std::string> base32Decode(std::string_view text);

// 20 random bytes in base32: 32 characters.
Result<std::string> newTOTPSecret();

// Whether code (already trimmed by the caller) is the 6-digit TOTP code of
// the step holding unixSeconds, of the step before or of the step after.
// A code that is not exactly 6 characters, or a secret that does not decode
// (or decodes to nothing), never validates. All three candidates are
// compared in constant time.
bool totpValid(std::string_view secretBase32, std::string_view code, std::int64_t unixSeconds);

// "otpauth://totp/<Issuer:account>?algorithm=SHA1&digits=6&issuer=<issuer>
// &period=30&secret=<secret>", the label escaped as a URL path and the
// values as URL path segments (a space becomes %20). Fails when issuer or
// account is empty.
Result<std::string> totpKeyURI(std::string_view issuer, std::string_view account,
                               std::string_view secret);

}  // namespace lanternwick::admin
