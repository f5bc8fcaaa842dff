// Sign-in decisions of the SFTP service against a real store: limiter,
// audit rows and permissions. The SSH side is driven by real clients in the
// end-to-end tests.
#include "sftpserver/server.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "sftpserver/ssh_handles.h"

namespace lanternwick::sftpserver {
namespace {

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir.Path() / "state.json");
    ASSERT_TRUE(opened) << opened.error().message;
    st = std::move(opened->store);
    srv.Store = st.get();
    srv.limiter = std::make_unique<security::Limiter>(Server::kLimit, Server::kWindow, Server::kMaxKeys);

    ssh_key raw = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw), SSH_OK);
    SshKey key(raw);
    char* b64 = nullptr;
    ASSERT_EQ(ssh_pki_export_pubkey_base64(key.get(), &b64), SSH_OK);
    keyBlob = b64;
    ssh_string_free_char(b64);

    ASSERT_TRUE(st->UpsertUser("alice", "right", "alice", {"ssh-ed25519 " + keyBlob}, 0, 0, true, true));
    ASSERT_TRUE(st->UpsertUser("bob", "right", "bob", {"ssh-ed25519 " + keyBlob}, 0, 0, false, false));
  }

  // The sign-in rows written so far, as "user action result remote".
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    auto events = st->Events(0);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      out.push_back(it->Username + " " + it->Action + " " + it->Result + " " + it->Remote);
    }
    return out;
  }

  testing_util::TempDir dir;
  std::unique_ptr<store::Store> st;
  Server srv;
  std::string keyBlob;
  const Server::ConnMeta alice{"alice", "192.0.2.7:50001"};
  const Server::ConnMeta nobody{"nobody", "192.0.2.7:50002"};  // fails without a bcrypt run
};

TEST_F(SignInTest, PasswordAcceptedCarriesTheSignInPermissions) {
  auto p = srv.passwordCallback(alice, "right");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Extensions.at("root"), "alice");
  EXPECT_EQ(p->Extensions.at("readonly"), "true");
  EXPECT_EQ(rows(), std::vector<std::string>{"alice login accepted 192.0.2.7:50001"});
}

TEST_F(SignInTest, PasswordRefusals) {
  struct Case {
    const char* user;
    const char* password;
  };
  const Case cases[] = {{"alice", "wrong"}, {"Alice", "right"}, {"bob", "right"}, {"nobody", "right"}};
  for (const Case& c : cases) {
    auto p = srv.passwordCallback({c.user, "192.0.2.7:1"}, c.password);
    ASSERT_FALSE(p) << c.user;
    EXPECT_EQ(p.error().message, "invalid credentials");
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "alice login denied 192.0.2.7:1", "Alice login denied 192.0.2.7:1",
                        "bob login denied 192.0.2.7:1", "nobody login denied 192.0.2.7:1"}));
}

// Eight attempts per host; the ninth is refused before any check and leaves
// no row, even with the right password. Password and key attempts share the
// count, which is keyed by host, not by host and port.
TEST_F(SignInTest, NinthAttemptFromAHostIsRefusedUnchecked) {
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(srv.passwordCallback({"alice", "192.0.2.7:" + std::to_string(i)}, "x"));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(srv.publicKeyCallback({"carol", "192.0.2.7:9"}, keyBlob));
  const auto before = rows();
  ASSERT_EQ(before.size(), 8u);

  auto p = srv.passwordCallback(alice, "right");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "too many authentication attempts");
  auto k = srv.publicKeyCallback(alice, keyBlob);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "too many authentication attempts");
  EXPECT_EQ(rows(), before);
  // Another host is counted apart.
  EXPECT_TRUE(srv.passwordCallback({"alice", "[2001:db8::1]:5"}, "right"));
}

TEST_F(SignInTest, SuccessResetsTheHostsCount) {
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(srv.passwordCallback(nobody, "x"));
  ASSERT_TRUE(srv.passwordCallback(alice, "right"));
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(srv.passwordCallback(nobody, "x"));
  EXPECT_TRUE(srv.passwordCallback(alice, "right"));  // would be the 16th without the reset

  // A key accepted by the callback alone resets nothing: only the completed
  // handshake does.
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(srv.passwordCallback(nobody, "x"));
  ASSERT_TRUE(srv.publicKeyCallback(alice, keyBlob));  // the eighth attempt
  EXPECT_FALSE(srv.passwordCallback(alice, "right"));
  srv.publicKeyAccepted(alice);
  EXPECT_TRUE(srv.passwordCallback(alice, "right"));
}

TEST_F(SignInTest, PublicKeyRowsWaitForTheCompletedHandshake) {
  auto p = srv.publicKeyCallback(alice, keyBlob);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Extensions.at("readonly"), "true");
  EXPECT_TRUE(rows().empty());  // a client may only ask and go
  srv.publicKeyAccepted(alice);
  EXPECT_EQ(rows(), std::vector<std::string>{"alice public-key login accepted 192.0.2.7:50001"});

  // Disabled, wrong case, unknown key.
  const std::string otherKey = "AAAAC3NzaC1lZDI1NTE5AAAAIHfFTqRJrHpUVfJ+TpWJvU/s2pBX9EFKWEuD8GoLx2Tf";
  for (const auto& [user, blob] : std::vector<std::pair<std::string, std::string>>{
           {"bob", keyBlob}, {"ALICE", keyBlob}, {"alice", otherKey}}) {
    auto r = srv.publicKeyCallback({user, "192.0.2.7:2"}, blob);
    ASSERT_FALSE(r) << user;
    EXPECT_EQ(r.error().message, "public key not authorized");
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "alice public-key login accepted 192.0.2.7:50001",
                        "bob public-key login denied 192.0.2.7:2", "ALICE public-key login denied 192.0.2.7:2",
                        "alice public-key login denied 192.0.2.7:2"}));
}

}  // namespace
}  // namespace lanternwick::sftpserver
