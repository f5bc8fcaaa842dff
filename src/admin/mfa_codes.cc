#include "admin/mfa_codes.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "admin/validate.h"
#include "platform/random.h"

namespace lanternwick::admin {

namespace {

using platform::Fail;

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kTOTPSecretBytes = 20;
constexpr std::size_t kRecoveryTokenBytes = 9;
constexpr std::int64_t kTOTPStep = 30;
constexpr unsigned kTOTPDigits = 6;

// liboath wants oath_init once before use; a function-local static makes
// that once, thread-safe. Never undone: the process ends with it.
bool oathReady() {
  static const bool ok = oath_init() == OATH_OK;
  return ok;
}

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool alnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// URL path escaping, of one segment or of a whole path: unreserved characters and some reserved ones stay, the rest become
// %XX with upper-case hex digits; a space becomes %20.
std::string escapeURL(std::string_view s, bool segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    bool keep = alnumASCII(c);
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ':': case '=': case '@':
        keep = true;
        break;
      case '/': case ';': case ',':
        keep = !segment;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The 6-digit HOTP code for one counter into out (7 bytes, NUL-terminated).
bool hotp(std::string_view key, std::uint64_t counter, std::array<char, kTOTPDigits + 1>& out) {
  return oath_hotp_generate(key.data(), key.size(), counter, kTOTPDigits, false,
                            OATH_HOTP_DYNAMIC_TRUNCATION, out.data()) == OATH_OK;
}

}  // namespace

Result<std::string> randomToken(std::size_t n) {
  auto bytes = platform::RandomBytes(n);
  if (!bytes) return bytes.error();
  return platform::Base64URL(*bytes);
}

std::string recoveryHash(std::string_view code) {
  code = trimWhiteSpace(code);
  std::string norm;
  norm.reserve(code.size());
  for (const char c : code) {
    if (c != '-') norm += upperASCII(c);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(norm.data(), norm.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // SHA-256 of a buffer fails only when OpenSSL cannot allocate or fetch.
    // A fixed stand-in would make every code hash alike, so that one stored
    // stand-in would accept any code: fail closed with random bytes instead,
    // which match nothing stored and no later hash.
    auto noise = platform::RandomBytes(32);
    if (!noise) std::abort();  // neither hashing nor randomness: no safe answer
    std::memcpy(md, noise->data(), 32);
    len = 32;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<std::string> newRecoveryCode() {
  auto token = randomToken(kRecoveryTokenBytes);
  if (!token) return token.error();
  std::string code = token->substr(0, 6) + "-" + token->substr(token->size() - 6);
  for (char& c : code) c = upperASCII(c);
  return code;
}

std::string base32Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : bytes) {
    acc = (acc << 8 | static_cast<unsigned char>(c)) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[acc >> bits & 31];
    }
  }
  if (bits > 0) out += kBase32Alphabet[acc << (5 - bits) & 31];
  return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  text.remove_suffix(pad);
  // A last group of 1, 3 or 6 characters is no whole number of bytes.
  const std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  // Padding, when present, fills the last group and no more.
  if (pad != 0 && (tail == 0 || tail + pad > 8)) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;  // "=" inside the text lands here too
    }
    acc = (acc << 5 | static_cast<std::uint32_t>(v)) & 0xFFF;  // at most 7 + 5 bits pending
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Unused low bits of the last character are not checked, as most
  // decoders allow.
  return out;
}

Result<std::string> newTOTPSecret() {
  auto bytes = platform::RandomBytes(kTOTPSecretBytes);
  if (!bytes) return bytes.error();
  return base32Encode(*bytes);
}

bool totpValid(std::string_view secretBase32, std::string_view code, std::int64_t unixSeconds) {
  if (code.size() != kTOTPDigits) return false;
  auto key = base32Decode(secretBase32);
  if (!key || key->empty()) return false;
  if (!oathReady()) return false;
  // Floor division, so that times before the epoch count down too; the
  // neighbouring counters wrap as unsigned 64-bit numbers.
  std::int64_t step = unixSeconds / kTOTPStep;
  if (unixSeconds % kTOTPStep < 0) --step;
  const auto current = static_cast<std::uint64_t>(step);
  bool match = false;
  bool generated = true;
  for (const std::uint64_t counter : {current - 1, current, current + 1}) {
    std::array<char, kTOTPDigits + 1> expected{};
    generated &= hotp(*key, counter, expected);
    match |= CRYPTO_memcmp(expected.data(), code.data(), kTOTPDigits) == 0;
  }
  OPENSSL_cleanse(key->data(), key->size());
  return generated && match;
}

Result<std::string> totpKeyURI(std::string_view issuer, std::string_view account,
                               std::string_view secret) {
  if (issuer.empty()) return Fail("totp: issuer is required");
  if (account.empty()) return Fail("totp: account name is required");
  std::string label(issuer);
  label += ':';
  label += account;
  std::string uri = "otpauth://totp/" + escapeURL(label, false);
  uri += "?algorithm=SHA1&digits=6&issuer=" + escapeURL(issuer, true);
  uri += "&period=30&secret=" + escapeURL(secret, true);
  return uri;
}

}  // namespace lanternwick::admin
