/*
 * Draws random bytes from OpenSSL and converts between bytes and base64 text. Base64URL and
 * Base64Std share one encoder that differs only in alphabet and padding. DecodeBase64Std looks
 * each character up in a 256-entry table built at compile time, gathering 6 bits per character and
 * emitting a byte whenever 8 are held.
 */
#include "platform/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace lanternwick::platform {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs each 3 bytes into a 24-bit value and emits four 6-bit indices; a final 1 or 2 bytes give 2
// or 3 characters, plus 2 or 1 "=" when pad is set. For "Ma", v is 0x4D6100, whose indices 19, 21
// and 52 give "TWE", then one "=".
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Value of each standard-alphabet character; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kStdValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k) {
    t[static_cast<unsigned char>(kStdAlphabet[k])] = static_cast<std::int8_t>(k);
  }
  return t;
}();

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t done = 0; done < n;) {
    // RAND_bytes takes an int length, so a request above INT_MAX is filled in several calls; an n
    // of 0 returns an empty string without calling it.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(p + done, chunk) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Fail("random source failed: " + std::string(reason));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string Base64URL(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

std::string Base64Std(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

Result<std::string> DecodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
  std::size_t pad = 0;
  // Only the last two characters are examined, so "ab==" gives pad 2 and "abc=" gives pad 1.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = kStdValues[static_cast<unsigned char>(text[i])];
    // "=" inside the text lands here too: padding only ends it.
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Only the low 24 bits are kept, which is room enough for the pending bits. Decoding "TWE="
    // emits 77 ("M") after "W" and 97 ("a") after "E", leaving 2 bits unused.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // The length test above leaves 2 or 3 characters before any padding, so a
  // lone character ("x===") already failed on its "=". Unused low bits of the
  // last character are not checked, as most decoders allow.
  return out;
}

}  // namespace lanternwick::platform
