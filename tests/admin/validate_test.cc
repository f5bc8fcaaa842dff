/*
 * Checks the admin input validators: user names, root folders, authorized-keys text, numeric
 * limits, extension lists and white-space trimming. Each test runs tables of inputs through one
 * function and compares exact results, so the tables act as the list of accepted and refused
 * forms. The key fixtures are real public-key lines plus their bare base64 blobs. blobBytes and
 * sshString rebuild altered blobs in binary form so the key tests can probe trailing, short or
 * mislabelled data. expectAccepted and expectRefused wrap validateAuthorizedKeys, and the refusal
 * helper also pins the single message every refused key text must carry.
 */
#include "admin/validate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/random.h"

namespace lanternwick::admin {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// kMax and kMin are the values parseUserLimit saturates to on out-of-range input, and the exact
// bounds parseDefaultLimit must still accept.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Made with ssh-keygen (OpenSSH 9.2).
const std::string kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICqYoN0i4KLupdIBy0KA7XDHhSmqGz1e/Y0sR6Uo9Rnp alice@laptop";
// The same key without type or comment, so tests can rebuild lines with other separators, types or
// truncations.
const std::string kEd25519Blob = "AAAAC3NzaC1lZDI1NTE5AAAAICqYoN0i4KLupdIBy0KA7XDHhSmqGz1e/Y0sR6Uo9Rnp";
const std::string kRSABlob =
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCyo97uEGDy+WAckO0kk0g6drUOzHCVeF7z07N4DUUoawo0k+k23rf2X4LZKe3cL1RWx7YOx3+"
    "cATDC6xP/g/8ukGY6d3v2lTBh6MWREqWnnrVYbrIAhPmZ1WeincHXZdoeGFLwnw98tw9lVknj1/QLzG7I/VUOkRUHgfJ3ug3xAsvw1cMJ"
    "Mh9bTJ/K4buMKOTz0ymwbeE8+o6dw1qjJ5XK7yPz4EhCauAhch2WS21QOaIkS22Hm2kRNmW4GVUHv/HV3PdYlqyjRT+4CT0e6TgHfHv8"
    "wohWbYSrcRjg03a0q3MfuPLLIu+S6+x1V6KlDw8AGmicbCyTD14QYAAP10+L";
// The comment field holds spaces, so the whole line must come back unchanged rather than cut at
// the first blank after the blob.
const std::string kRSA = "ssh-rsa " + kRSABlob + " bob rsa key";
const std::string kECDSA256 =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFpAcfDXH3CJBvVOUeZJhzdspFVPQsASMZDN"
    "33HlrCnCLME6/Z9xPggv3nM4axUXRIdaZjK3CgLH47e71Tb/uFk=";
const std::string kECDSA521 =
    "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAFAgQL/ldGQ4cw6MZOaev9crOgl/bNh5123"
    "OZgfG14Zip48Z43+LU0M9ypslaEo3mCN3dgtYjFJas2IEu+GXDG/KQH3BShHcSLqfQdb6OtAWwwrADnJYvYy9UOT6LJM4QZcCVdP97qX8Rj+"
    "UEDLcXZcD8ZJLVM64xWoTewIyF6G4xFCbw== e521";
// kEd25519 signed by an Ed25519 CA (ssh-keygen -s ca -I certid -n alice).
const std::string kEd25519Cert =
    "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIDn302cXPxEUz3MbLbkynNgH"
    "dXYwUhml6/qaIOCQKRYcAAAAICqYoN0i4KLupdIBy0KA7XDHhSmqGz1e/Y0sR6Uo9RnpAAAAAAAAAAAAAAABAAAABmNlcnRpZAAAAAkAAAAF"
    "YWxpY2UAAAAAAAAAAP//////////AAAAAAAAAIIAAAAVcGVybWl0LVgxMS1mb3J3YXJkaW5nAAAAAAAAABdwZXJtaXQtYWdlbnQtZm9yd2Fy"
    "ZGluZwAAAAAAAAAWcGVybWl0LXBvcnQtZm9yd2FyZGluZwAAAAAAAAAKcGVybWl0LXB0eQAAAAAAAAAOcGVybWl0LXVzZXItcmMAAAAAAAAA"
    "AAAAADMAAAALc3NoLWVkMjU1MTkAAAAgOSDV6YX971dgAsNxmExVQLoQd4Byy7FnUguusg5rMawAAABTAAAAC3NzaC1lZDI1NTE5AAAAQGOB"
    "V0aSIh7BDDyrK0Td0SgMxOh9G/b1E+4sia6MzNHOsGuux/k5xT5PV+Gcn3nENj1yNv4+wXZfTyzsu0r/WQ8= alice@laptop";

// Every refusal in the key tests must produce exactly this text; a refusal with any other message
// still fails the test.
constexpr const char* kNoKey = "invalid SSH public key: ssh: no key found";

// The result is dereferenced without a check, so callers pass only fixtures known to decode.
std::string blobBytes(const std::string& b64) { return *platform::DecodeBase64Std(b64); }

// Builds an SSH wire-format string: a 4-byte big-endian length followed by the bytes. For example,
// "more" becomes 00 00 00 04 followed by the four letters.
std::string sshString(std::string_view s) {
  std::string out;
  // The shifts 24, 16, 8 and 0 emit the most significant length byte first, masking each to one
  // byte.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(s.size() >> shift & 0xFF);
  out += s;
  return out;
}

// ASSERT stops the test before *got is read when validation fails, and prints the validator's own
// error.
void expectAccepted(const std::string& text, const Lines& want) {
  auto got = validateAuthorizedKeys(text);
  ASSERT_TRUE(got) << text << ": " << got.error().message;
  EXPECT_EQ(*got, want) << text;
}

void expectRefused(const std::string& text) {
  auto got = validateAuthorizedKeys(text);
  ASSERT_FALSE(got) << text;
  EXPECT_EQ(got.error().message, kNoKey) << text;
}

// ---- User names ----

TEST(Username, Pattern) {
  // A 64-character name passes, while max + "a" (65 characters) is in the refused list, so 64 is
  // the exact upper bound.
  const std::string max(64, 'a');
  // The first character must be a letter or digit. Dots, underscores and hyphens may follow
  // anywhere after it, including at the end.
  for (const std::string& ok : {"a"s, "Z"s, "7"s, "alice"s, "A.b_c-d"s, "0abc"s, "a..."s, "a-"s, max,
                                "x" + std::string(63, '_')}) {
    EXPECT_TRUE(validUsername(ok)) << ok;
  }
  // Refused: empty or over-long names, a leading dot, underscore or hyphen, blanks anywhere,
  // slashes, '@', ':', '+', non-ASCII bytes, an embedded NUL and a trailing newline.
  for (const std::string& bad : {""s, max + "a", ".alice"s, "_alice"s, "-alice"s, "al ice"s, " alice"s,
                                 "alice "s, "a/b"s, "a\\b"s, "a@b"s, "a:b"s, "\xC3\xA9t\xC3\xA9"s,
                                 "a\xC3\xA9"s, "a\0b"s, "a\n"s, "a+b"s}) {
    EXPECT_FALSE(validUsername(bad)) << bad;
  }
}

// ---- Roots ----

TEST(Root, CleanedForms) {
  // Cleaning trims surrounding white space, collapses repeated and trailing slashes, drops "."
  // segments and resolves ".." against the segment before it. For example, "a/b/../../c" loses b,
  // then a, and leaves "c".
  const std::pair<std::string, std::string> cases[] = {
      {"customers//alice/", "customers/alice"},
      {"a/../b", "b"},
      {"  alice\t", "alice"},
      {"./alice/./docs", "alice/docs"},
      {"alice", "alice"},
      {"a/b/../../c", "c"},
      {"x..", "x.."},
      {".hidden", ".hidden"},
      {"a\\b", "a\\b"},  // a backslash is a name character on Linux
  };
  for (const auto& [in, want] : cases) {
    auto got = cleanRoot(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message;
    EXPECT_EQ(*got, want) << in;
  }
}

// Refused when cleaning leaves nothing ("." or "a/.."), climbs above the start ("../x"), is
// absolute, or holds a NUL. "..foo" and "..." are refused even though "x.." is accepted.
TEST(Root, Refusals) {
  for (const std::string& bad : {"."s, ""s, "   "s, "./"s, "a/.."s, "../x"s, "a/../../x"s, "..foo"s, ".."s,
                                 "..."s, "/abs"s, "//x"s, "/"s, " /etc "s, "a\0b"s, "\0"s, "alice\0"s}) {
    auto got = cleanRoot(bad);
    ASSERT_FALSE(got) << bad;
    // Every refusal shares this one message, whatever the cause.
    EXPECT_EQ(got.error().message, "Root must be a safe relative folder") << bad;
  }
}

// ---- Authorized keys ----

TEST(AuthorizedKeys, EmptyInputs) {
  // Empty or blank-only text is an empty key list, not an error.
  expectAccepted("", {});
  expectAccepted("\n\n  \n\t\r\n", {});
}

// Accepted lines come back exactly as typed, keeping the comment and the original separators, not
// rebuilt from the parsed key.
TEST(AuthorizedKeys, RealKeysAsTyped) {
  expectAccepted(kEd25519, {kEd25519});
  expectAccepted(kRSA, {kRSA});
  expectAccepted(kECDSA256, {kECDSA256});
  expectAccepted(kECDSA521, {kECDSA521});
  expectAccepted(kEd25519Cert, {kEd25519Cert});
  expectAccepted("ssh-ed25519 " + kEd25519Blob, {"ssh-ed25519 " + kEd25519Blob});
  expectAccepted("ssh-ed25519\t" + kEd25519Blob + "\tcomment with  spaces",
                 {"ssh-ed25519\t" + kEd25519Blob + "\tcomment with  spaces"});
}

// Each line is trimmed and blank lines are dropped. Order and repeated keys are kept as given.
TEST(AuthorizedKeys, LinesTrimmedOrderAndDuplicatesKept) {
  expectAccepted("  " + kEd25519 + "  \n\n" + kRSA + "\n" + kEd25519 + "\n",
                 {kEd25519, kRSA, kEd25519});
}

// CRLF line endings are stripped, so no returned line ends in a carriage return.
TEST(AuthorizedKeys, CRLF) {
  expectAccepted(kEd25519 + "\r\n" + kRSA + "\r\n\r\n", {kEd25519, kRSA});
}

// An options prefix is allowed before the type. Quoted values may hold commas, escaped quotes and
// tabs, and more than one blank may separate the options from the type.
TEST(AuthorizedKeys, Options) {
  const std::string lines[] = {
      "no-pty " + kEd25519,
      "command=\"echo hello, world\",no-pty,from=\"10.0.0.0/8,192.168.1.1\" " + kEd25519,
      "command=\"say \\\"hi there\\\"\" " + kRSA,
      "restrict,command=\"a\tb\"  " + kEd25519,  // a tab inside quotes, two blanks after
      "environment=\"A=1\" ssh-ed25519 " + kEd25519Blob,
  };
  // Each line is returned unchanged as a one-element list.
  for (const std::string& line : lines) expectAccepted(line, {line});
}

// A single bad line refuses the whole text. Lines starting with '#' are treated as bad rather than
// skipped.
TEST(AuthorizedKeys, OneBadLineRefusesAll) {
  // One valid key and a comment line.
  expectRefused(kEd25519 + "\n# my laptop key");
  expectRefused("# " + kEd25519);
  expectRefused("#" + kEd25519);
}

// Every entry must be refused with kNoKey. The type must be known, matched case-sensitively, and
// equal to the type written inside the decoded blob.
TEST(AuthorizedKeys, NoKeyFound) {
  const std::string bad[] = {
      "ssh-ed25519",                                  // no space or tab
      kEd25519Blob,                                   // blob alone
      "ssh-ed25519 AAAA!!!!",                         // garbage base64
      "ssh-ed25519 notbase64 comment",
      "ssh-ed25519 " + kEd25519Blob.substr(0, kEd25519Blob.size() - 4),  // cut short
      "ssh-ed25519 " + kEd25519Blob.substr(1),        // bad length
      "ssh-rsa " + kEd25519Blob,                      // type/blob mismatch
      "ssh-ed25519 " + kRSABlob,                      // and the other way
      "rsa-sha2-256 " + kRSABlob,                     // a signature name, not the blob's type
      "SSH-ED25519 " + kEd25519Blob,                  // the type is case-sensitive
      "ssh-foo " + kEd25519Blob,                      // unknown type
      "no-pty " + kEd25519Blob,                       // options but no type
      "command=\"unterminated " + kEd25519,           // quote left open
      "command=\"x\" ",                               // options only
      "ssh-ed25519\xC2\xA0" + kEd25519Blob,           // NBSP is no field separator
      "just some text",
  };
  for (const std::string& line : bad) expectRefused(line);
}

// The decoded blob must hold exactly one key, with no bytes missing and none left over.
TEST(AuthorizedKeys, BlobMustBeExactlyOneKey) {
  const std::string raw = blobBytes(kEd25519Blob);
  // Trailing bytes after the key.
  expectRefused("ssh-ed25519 " + platform::Base64Std(raw + "x"));
  expectRefused("ssh-ed25519 " + platform::Base64Std(raw + sshString("more")));
  // One byte short.
  expectRefused("ssh-ed25519 " + platform::Base64Std(raw.substr(0, raw.size() - 1)));
  // A type with a NUL inside that names ssh-ed25519 to C code.
  const std::string nulType = "ssh-ed25519\0x"s;
  // The crafted type contains a NUL, so sshString gives it its full length. raw.substr(4 + 11)
  // skips raw's own 4-byte length and its 11-byte type name, keeping the rest of the key data. The
  // first 11 bytes of the type still match.
  expectRefused(nulType + " " + platform::Base64Std(sshString(nulType) + raw.substr(4 + 11)));
  // The blob re-encoded is the same key: accepted.
  expectAccepted("ssh-ed25519 " + platform::Base64Std(raw), {"ssh-ed25519 " + kEd25519Blob});
}

// A carriage return inside a line is not a field separator.
TEST(AuthorizedKeys, CarriageReturnInsideEndsTheKey) {
  // A carriage return cuts the line; what stays is returned.
  const std::string line = "ssh-ed25519 " + kEd25519Blob + "\rtrailing";
  // The expected value is the whole input line, so the carriage return and the text after it stay
  // in the returned string.
  expectAccepted(line, {line});
  // With the carriage return between type and blob, no blank or tab separates them, so the line is
  // refused.
  expectRefused("ssh-ed25519\r" + kEd25519Blob);
}

// ---- Limits ----

TEST(Limits, UserLimit) {
  // parseUserLimit never fails. An optional single sign followed by decimal digits gives the
  // value, with leading zeros allowed. Too many digits saturate to kMax or kMin by sign. Any other
  // text gives 0, even overflowing digits followed by junk. For example, "-9223372036854775809"
  // gives kMin.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"0", 0},     {"5", 5},        {"+5", 5},       {"-1", -1},     {"007", 7},   {"-0", 0},
      {"abc", 0},   {"", 0},         {" 5", 0},       {"5 ", 0},      {"1.5", 0},   {"0x10", 0},
      {"1_000", 0}, {"+", 0},        {"-", 0},        {"+-5", 0},     {"1e3", 0},   {"\xD9\xA3", 0},
      {"9223372036854775807", kMax}, {"9223372036854775808", kMax},   {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin}, {"-9223372036854775809", kMin}, {"-99999999999999999999", kMin},
      {"+99999999999999999999", kMax}, {"99999999999999999999x", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseUserLimit(in), want) << in;
}

TEST(Limits, DefaultLimit) {
  // parseDefaultLimit is strict: the same sign-and-digits form, with the full int64 range accepted
  // exactly.
  const std::pair<std::string, std::int64_t> ok[] = {
      {"1", 1}, {"+5", 5}, {"-5", -5}, {"0", 0}, {"0100", 100},
      {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
  };
  for (const auto& [in, want] : ok) {
    auto got = parseDefaultLimit(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // Out-of-range values fail here instead of saturating; each bound plus or minus one is refused.
  for (const char* bad : {"", "1.5", "abc", " 5", "5 ", "+", "-", "1e3", "0x1", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999"}) {
    EXPECT_FALSE(parseDefaultLimit(bad)) << bad;
  }
}

// ---- Extensions ----

TEST(Extensions, Examples) {
  // Each entry loses one leading dot, ASCII letters are lower-cased, and repeats after normalizing
  // are dropped in first-seen order. "..tar" keeps one dot, and "." normalizes to nothing and is
  // dropped.
  EXPECT_EQ(normalizeExtensions(" .PDF, docx\nZIP,pdf "), (Lines{"pdf", "docx", "zip"}));
  EXPECT_EQ(normalizeExtensions("..tar"), (Lines{".tar"}));
  EXPECT_EQ(normalizeExtensions("."), Lines{});
}

TEST(Extensions, Table) {
  // Commas and newlines split entries, and so do spaces, as the "EXE .exe exe .EXE" row shows.
  // Entries that are empty after trimming vanish.
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {",, ,\n\n", {}},
      {"exe", {"exe"}},
      {"exe,app,dmg", {"exe", "app", "dmg"}},
      {"EXE .exe exe .EXE", {"exe"}},
      {"exe\r\ndmg\r\n", {"exe", "dmg"}},          // carriage returns trimmed
      {"\tEXE\t,dmg", {"exe", "dmg"}},             // tabs trimmed, not separators
      {"tar.GZ", {"tar.gz"}},
      {"zip pdf zip", {"zip", "pdf"}},              // first-seen order, not sorted
      {"b, a", {"b", "a"}},
      {"..", {"."}},
      {". .", {}},
      {"\xC2\xA0.pdf", {"pdf"}},                    // Unicode space trimmed
      {"\xC3\x89XE", {"\xC3\x89xe"}},               // ASCII letters only are lower-cased
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeExtensions(in), want) << in;
}

TEST(TrimWhiteSpace, GoSpaces) {
  // ASCII white space, including vertical tab and form feed, is trimmed at both ends, while the
  // inner space stays.
  EXPECT_EQ(trimWhiteSpace(" \t\n\v\f\rx y\r\n"), "x y");
  // Multi-byte UTF-8 white-space sequences are trimmed at both ends as well.
  EXPECT_EQ(trimWhiteSpace("\xC2\x85\xC2\xA0\xE2\x80\x80x\xE3\x80\x80\xE2\x80\xA8"), "x");
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white
  // A byte that does not start a complete UTF-8 sequence is kept, not treated as white space.
  EXPECT_EQ(trimWhiteSpace("\xA0x"), "\xA0x");                      // a lone continuation byte stays
  EXPECT_EQ(trimWhiteSpace("   "), "");
  EXPECT_EQ(trimWhiteSpace(""), "");
}

}  // namespace
}  // namespace lanternwick::admin
