#include "sftpserver/auth.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "sftpserver/ssh_handles.h"
#include "sshkey/authorized_key.h"

namespace lanternwick::sftpserver {
namespace {

TEST(AuthTest, RemoteHost) {
  struct Case {
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"127.0.0.1:52011", "127.0.0.1"},
      {"[::1]:52011", "::1"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"host.example:22", "host.example"},
      {":22", ""},
      {"no-port", "no-port"},          // cannot be split: the whole text
      {"::1", "::1"},                  // a bare IPv6 literal cannot be split either
      {"[::1]x:22", "[::1]x:22"},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteHost(c.address), c.host) << c.address;
}

TEST(AuthTest, PermissionsCarryRootAndReadOnlyOnly) {
  store::User u;
  u.Username = "alice";
  u.Root = "alice/../x";  // exactly as stored
  u.ReadOnly = true;
  u.AuthorizedKeys = {"ssh-ed25519 AAAA"};
  EXPECT_EQ(permissionsFor(u).Extensions,
            (std::map<std::string, std::string>{{"readonly", "true"}, {"root", "alice/../x"}}));
  u.ReadOnly = false;
  EXPECT_EQ(permissionsFor(u).Extensions.at("readonly"), "false");
}

// A fresh key as an authorised-keys line body ("type base64") and its blob.
struct TestKey {
  std::string line;
  std::string blob;
};
TestKey makeKey(ssh_keytypes_e type, int bits) {
  ssh_key raw = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, bits, &raw), SSH_OK);
  SshKey key(raw);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key.get(), &b64), SSH_OK);
  TestKey k{std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64, b64};
  ssh_string_free_char(b64);
  return k;
}

TEST(AuthTest, AuthorizedKeyLines) {
  const TestKey ed = makeKey(SSH_KEYTYPE_ED25519, 0);
  const TestKey ec = makeKey(SSH_KEYTYPE_ECDSA_P256, 256);
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> blob;
  };
  const Case cases[] = {
      {"bare", ed.line, ed.blob},
      {"comment", ed.line + " alice@laptop", ed.blob},
      {"leading_blanks_and_cr", "  \t" + ed.line + " c\r", ed.blob},
      {"ecdsa", ec.line, ec.blob},
      {"options", "no-pty,from=\"10.0.0.1\" " + ed.line, ed.blob},
      {"quoted_blank_in_options", "command=\"echo hi there\",no-pty " + ed.line + " c", ed.blob},
      {"key_type_inside_quoted_option", "command=\"" + ec.line + "\" " + ed.line, ed.blob},
      {"comment_line", "# " + ed.line, std::nullopt},
      {"empty", "", std::nullopt},
      {"type_only", "ssh-ed25519", std::nullopt},
      {"bad_base64", "ssh-ed25519 AAAA!!!!", std::nullopt},
      {"type_does_not_match_blob", "ecdsa-sha2-nistp256 " + ed.blob, std::nullopt},
      {"unknown_type", "ssh-foo " + ed.blob, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sshkey::AuthorizedKeyBlob(c.line), c.blob) << c.name;
}

TEST(AuthTest, AuthorizedUserNeedsExactEnabledNameAndAMatchingLine) {
  const TestKey mine = makeKey(SSH_KEYTYPE_ED25519, 0);
  const TestKey other = makeKey(SSH_KEYTYPE_ED25519, 0);
  auto user = [](std::string name, std::vector<std::string> keys, bool enabled) {
    store::User u;
    u.Username = std::move(name);
    u.AuthorizedKeys = std::move(keys);
    u.Enabled = enabled;
    u.Root = u.Username;
    return u;
  };
  const std::vector<store::User> users = {
      user("Alice", {mine.line}, true),
      user("alice", {"garbage line", other.line, mine.line + " laptop"}, true),  // a later line matches
      user("carol", {mine.line}, false),
      user("dave", {}, true),
  };
  auto found = authorizedUser(users, "alice", mine.blob);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Username, "alice");
  EXPECT_EQ(authorizedUser(users, "Alice", mine.blob)->Username, "Alice");
  EXPECT_FALSE(authorizedUser(users, "ALICE", mine.blob));  // case differs
  EXPECT_FALSE(authorizedUser(users, "Alice", other.blob));
  EXPECT_FALSE(authorizedUser(users, "carol", mine.blob));  // disabled
  EXPECT_FALSE(authorizedUser(users, "dave", mine.blob));   // no keys: password only
  EXPECT_FALSE(authorizedUser(users, "nobody", mine.blob));
}

}  // namespace
}  // namespace lanternwick::sftpserver
