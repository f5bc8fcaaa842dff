/*
 * Tests the admin MFA helpers: random tokens and recovery codes, recovery-code hashing, base32
 * encoding and decoding, TOTP checking and otpauth key URIs. TOTP results are checked against the
 * RFC 6238 vectors and against referenceCode, an HMAC-SHA1 computation done directly with OpenSSL.
 * Random outputs are checked by length, alphabet and distinctness over repeated draws.
 */
#include "admin/mfa_codes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/random.h"

namespace lanternwick::admin {
namespace {

using namespace std::string_literals;

// RFC 6238 appendix B: the SHA-1 seed "12345678901234567890" in base32.
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// True when every character is a letter, digit, '-' or '_'; an empty string passes.
bool urlSafe(const std::string& s) {
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// RFC 4226 HOTP with OpenSSL's HMAC, independent of liboath.
std::string referenceCode(const std::string& key, std::int64_t unixSeconds) {
  // Counts 30-second steps, e.g. 59 gives counter 1 and 1111111109 gives 37037036.
  std::uint64_t counter = static_cast<std::uint64_t>(unixSeconds / 30);
  unsigned char msg[8];
  // Writes the counter big-endian: the loop fills the last byte first and shifts right by 8 each
  // time.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // Dynamic truncation: the low four bits of the last MAC byte give an offset of 0 to 15; with
  // SHA-1's 20-byte MAC, off + 3 is at most 18.
  const int off = mac[len - 1] & 0x0F;
  // Clearing the top bit leaves a 31-bit value.
  const std::uint32_t bin = (mac[off] & 0x7Fu) << 24 | mac[off + 1] << 16 | mac[off + 2] << 8 | mac[off + 3];
  char out[8];
  // Six decimal digits, zero-padded, so 5924 prints as "005924"; out holds them plus the
  // terminating NUL.
  std::snprintf(out, sizeof out, "%06u", bin % 1000000);
  return out;
}

TEST(RandomToken, LengthsAndAlphabet) {
  // Byte counts and expected lengths, matching unpadded base64: 32 bytes give 43 characters, 9
  // give 12, 1 gives 2 and 0 gives an empty token.
  const std::pair<std::size_t, std::size_t> cases[] = {{32, 43}, {24, 32}, {9, 12}, {18, 24}, {1, 2}, {0, 0}};
  for (const auto& [n, chars] : cases) {
    auto t = randomToken(n);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->size(), chars) << n;
    EXPECT_TRUE(urlSafe(*t)) << *t;
  }
  std::set<std::string> seen;
  // 200 draws of 32 bytes must all differ.
  for (int i = 0; i < 200; ++i) seen.insert(*randomToken(32));
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RecoveryHash, KnownDigest) {
  // sha256("ABCDEF123456")
  EXPECT_EQ(recoveryHash("ABCDEF-123456"), "fe9954e34d80f2df2be3cd4eafa4f5f4128a97d2b4dfd7670fc05143898e7f5e");
  // sha256("")
  EXPECT_EQ(recoveryHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Spaces and hyphens alone hash like an empty code.
  EXPECT_EQ(recoveryHash(" - "), recoveryHash(""));
}

TEST(RecoveryHash, TypingVariantsAreEquivalent) {
  const std::string issued = recoveryHash("ABCDEF-123456");
  // Letter case, hyphens anywhere and the surrounding whitespace in each listed form must all give
  // the issued hash.
  for (const char* typed : {"abcdef-123456", "ABCDEF123456", "abcdef123456", "AbCdEf-123456",
                            "  ABCDEF-123456  ", "\tabcdef-123456\r\n", "--ABC-DEF--123-456--",
                            "A-B-C-D-E-F-1-2-3-4-5-6", "\xC2\xA0" "ABCDEF-123456" "\xE3\x80\x80"}) {
    EXPECT_EQ(recoveryHash(typed), issued) << typed;
  }
  // Inner spaces and underscores are kept, so they change the hash, as do a changed, missing or
  // shifted character.
  for (const char* other : {"ABCDEF-123457", "ABCDEF 123456", "ABCDEF_123456", "ABCDEF-12345", "BCDEF-123456A"}) {
    EXPECT_NE(recoveryHash(other), issued) << other;
  }
}

TEST(RecoveryHash, LowerCaseHex) {
  const std::string h = recoveryHash("whatever");
  // 64 hex characters, one digest of 32 bytes.
  ASSERT_EQ(h.size(), 64u);
  for (const char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
}

TEST(RecoveryCode, Format) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto code = newRecoveryCode();
    ASSERT_TRUE(code);
    // Six characters, a hyphen at index 6, then six more.
    ASSERT_EQ(code->size(), 13u) << *code;
    EXPECT_EQ((*code)[6], '-') << *code;
    for (const char c : *code) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') << *code;
    }
    // The stored form matches the code however it is typed back.
    std::string lower = *code;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(recoveryHash(lower), recoveryHash(*code));
    // Dropping the hyphen and adding outer spaces must not change the hash.
    EXPECT_EQ(recoveryHash(" " + code->substr(0, 6) + code->substr(7) + " "), recoveryHash(*code));
    seen.insert(*code);
  }
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Base32, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},
      {"foo", "MZXW6"},   {"foob", "MZXW6YQ"},   {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"}, {"12345678901234567890", kRFCSecret},
      {"\xff\xff\xff\xff\xff"s, "77777777"},    {"\0\0\0\0\0"s, "AAAAAAAA"},
  };
  // Each pair is checked both ways; encoding is unpadded, so "f" gives "MY" and not "MY======".
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base32Encode(raw), text);
    auto back = base32Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, raw) << text;
  }
}

TEST(Base32, DecodeLeniency) {
  // Decoding accepts any letter case and both full and partial trailing padding.
  EXPECT_EQ(base32Decode("mzxw6ytboi"), "foobar");
  EXPECT_EQ(base32Decode("MzXw6YtBoI"), "foobar");
  EXPECT_EQ(base32Decode("MY======"), "f");
  EXPECT_EQ(base32Decode("MY="), "f");  // partial padding, as some TOTP tools add it
  EXPECT_EQ(base32Decode("MZXW6YQ="), "foob");
  EXPECT_EQ(base32Decode(""), "");
}

TEST(Base32, DecodeRefusals) {
  // Refused: lengths whose leftover bits cannot come from whole bytes (1, 3 or 6 characters in the
  // last block), too much padding, padding in the middle or followed by data, and characters
  // outside the alphabet such as 0, 1, 8, a space, a newline or '-'.
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MZXW6YTBO", "MY=======", "MZXW6YTB=", "=", "MZ=W6YTB",
                          "MY==A", "MZ XW", "MZXW6YT1", "MZXW6YT8", "MZXW6YT0", "MZXW6YT\n", "MZ-W"}) {
    EXPECT_FALSE(base32Decode(bad)) << bad;
  }
  // The string literal keeps its NUL byte, which is refused like any other character outside the
  // alphabet.
  EXPECT_FALSE(base32Decode("MZXW\0"s));
}

TEST(TOTPSecret, ThirtyTwoCharactersOfTwentyBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = newTOTPSecret();
    ASSERT_TRUE(s);
    // 20 bytes are 160 bits, exactly 32 base32 characters with no padding; encoding the decoded
    // bytes again must give the same text.
    EXPECT_EQ(s->size(), 32u);
    auto raw = base32Decode(*s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 20u);
    EXPECT_EQ(base32Encode(*raw), *s);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(TOTP, RFC6238Vectors) {
  // The 8-digit SHA-1 codes of RFC 6238 appendix B, last six digits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& [t, code] : cases) {
    EXPECT_TRUE(totpValid(kRFCSecret, code, t)) << t;
    // The reference must give the same code, so the helper and referenceCode are both pinned to
    // the published values.
    EXPECT_EQ(referenceCode("12345678901234567890", t), code) << t;
  }
}

TEST(TOTP, OneStepOfSkewEitherWay) {
  // 287082 belongs to step 1 (30..59).
  EXPECT_TRUE(totpValid(kRFCSecret, "287082", 30));
  EXPECT_TRUE(totpValid(kRFCSecret, "287082", 59 + 30));   // previous step's code
  EXPECT_TRUE(totpValid(kRFCSecret, "287082", 0));         // next step's code
  // 89 is the last second of step 2, one step after the code's own step.
  EXPECT_TRUE(totpValid(kRFCSecret, "287082", 89));
  EXPECT_FALSE(totpValid(kRFCSecret, "287082", 90));       // two steps on
  EXPECT_FALSE(totpValid(kRFCSecret, "287082", 59 + 60));
  EXPECT_FALSE(totpValid(kRFCSecret, "287082", -1));       // two steps back (step -1)
  EXPECT_FALSE(totpValid(kRFCSecret, "287082", -31));
  // 1111111109 is in step 37037036; 081804 is refused two steps away.
  EXPECT_TRUE(totpValid(kRFCSecret, "081804", 1111111109 - 30));
  EXPECT_TRUE(totpValid(kRFCSecret, "081804", 1111111109 + 30));
  EXPECT_FALSE(totpValid(kRFCSecret, "081804", 1111111109 + 60));
  EXPECT_FALSE(totpValid(kRFCSecret, "081804", 1111111109 - 60));
}

TEST(TOTP, RefusesMalformedCodes) {
  // Rejected: the full eight digits, seven or five digits, outer spaces, the letter o in place of
  // a zero, a neighbouring value and all zeros; only the exact six-digit code passes.
  for (const char* code : {"94287082", "4287082", "1287082", "28708", "", " 287082", "287082 ",
                           "287o82", "287083", "000000", "\0\0\0\0\0\0"}) {
    EXPECT_FALSE(totpValid(kRFCSecret, code, 59)) << code;
  }
  // std::string(6, '\0') keeps six NUL bytes; the const char* literal above ends at its first NUL
  // and so tests only the empty code.
  EXPECT_FALSE(totpValid(kRFCSecret, std::string(6, '\0'), 59));
}

TEST(TOTP, SecretForms) {
  std::string lower = kRFCSecret;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A lower-case secret decodes to the same key.
  EXPECT_TRUE(totpValid(lower, "287082", 59));
  EXPECT_FALSE(totpValid("", "287082", 59));
  EXPECT_FALSE(totpValid("not base32!", "287082", 59));
  EXPECT_FALSE(totpValid("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ", "287082", 59));  // 31 characters
  // A space inside the secret makes it fail to decode.
  EXPECT_FALSE(totpValid("GEZDGNBVGY3TQOJQ GEZDGNBVGY3TQOJQ", "287082", 59));
  EXPECT_FALSE(totpValid("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJR", "287082", 59));  // another key
  // A 0-byte-key code must not pass for a secret that does not decode.
  EXPECT_FALSE(totpValid("========", "287082", 59));
}

TEST(TOTP, AgreesWithReferenceOnRandomSecrets) {
  for (int i = 0; i < 50; ++i) {
    auto secret = newTOTPSecret();
    ASSERT_TRUE(secret);
    const std::string key = *base32Decode(*secret);
    // Steps of 7919 seconds spread the fifty times over differing offsets within a 30-second step.
    const std::int64_t t = 1700000000 + i * 7919;
    const std::string code = referenceCode(key, t);
    EXPECT_TRUE(totpValid(*secret, code, t));
    // Codes of the steps just before and just after are accepted too.
    EXPECT_TRUE(totpValid(*secret, referenceCode(key, t - 30), t));
    EXPECT_TRUE(totpValid(*secret, referenceCode(key, t + 30), t));
    // Distinct codes may coincide by chance; only test when they differ.
    const std::string far = referenceCode(key, t + 60);
    if (far != code && far != referenceCode(key, t - 30) && far != referenceCode(key, t + 30)) {
      EXPECT_FALSE(totpValid(*secret, far, t));
    }
  }
}

TEST(TOTP, ConcurrentCallers) {
  std::vector<std::thread> threads;
  // One counter per thread, so each thread writes only its own element.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ok, i] {
      // Eight threads at once, 200 calls each; every call must return true.
      for (int k = 0; k < 200; ++k) ok[i] += totpValid(kRFCSecret, "287082", 59) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  for (const int n : ok) EXPECT_EQ(n, 200);
}

TEST(KeyURI, Layout) {
  // Parameters come in alphabetical order, and the label is issuer, a colon, then the account
  // name.
  auto uri = totpKeyURI("Lanternwick", "admin", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri,
            "otpauth://totp/Lanternwick:admin?algorithm=SHA1&digits=6&issuer=Lanternwick&period=30"
            "&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
}

TEST(KeyURI, Escaping) {
  // Spaces become %20 in the label and in the values; the label keeps what
  // A URL path keeps (":", "@", "/", ",", ";", "=", "&", "+", "$").
  EXPECT_EQ(*totpKeyURI("Acme Co", "Jane Doe", "AB"),
            "otpauth://totp/Acme%20Co:Jane%20Doe?algorithm=SHA1&digits=6&issuer=Acme%20Co&period=30&secret=AB");
  // '@' and '.' stay unescaped in the label.
  EXPECT_EQ(*totpKeyURI("Lanternwick", "ops@example.com", "AB"),
            "otpauth://totp/Lanternwick:ops@example.com?algorithm=SHA1&digits=6&issuer=Lanternwick&period=30"
            "&secret=AB");
  // '/' stays as it is in the label but becomes %2F in the issuer value; '?', '#' and '%' are
  // escaped in the label.
  EXPECT_EQ(*totpKeyURI("A/B", "x?y#z%", "AB"),
            "otpauth://totp/A/B:x%3Fy%23z%25?algorithm=SHA1&digits=6&issuer=A%2FB&period=30&secret=AB");
  // A non-ASCII character is percent-encoded byte by byte in upper-case hex; ',' and ';' stay in
  // the label but are escaped in the issuer value.
  EXPECT_EQ(*totpKeyURI("I,J;K", "\xC3\xA9", "AB"),
            "otpauth://totp/I,J;K:%C3%A9?algorithm=SHA1&digits=6&issuer=I%2CJ%3BK&period=30&secret=AB");
}

TEST(KeyURI, RequiresIssuerAndAccount) {
  auto noAccount = totpKeyURI("Lanternwick", "", "AB");
  ASSERT_FALSE(noAccount);
  // The error messages are compared exactly, so changing their wording breaks these checks.
  EXPECT_EQ(noAccount.error().message, "totp: account name is required");
  auto noIssuer = totpKeyURI("", "admin", "AB");
  ASSERT_FALSE(noIssuer);
  EXPECT_EQ(noIssuer.error().message, "totp: issuer is required");
}

}  // namespace
}  // namespace lanternwick::admin
