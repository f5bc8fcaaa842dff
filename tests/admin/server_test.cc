// The console's whole handler chain, driven request by request without the
// network: sign-in, limiter, MFA gate and sessions, the forms, password
// change, status and enrolment.
#include "admin/server.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <liboath/oath.h>

#include <regex>
#include <string>
#include <vector>

#include "admin/mfa_codes.h"
#include "http/forms.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"
#include "platform/random.h"
#include "store/store_fixture.h"

namespace lanternwick::admin {
namespace {

using namespace std::chrono_literals;
using store::storetest::StoreTest;

constexpr std::string_view kAdmin = "admin";
// The admin name and password whose hash SetUp writes into the state; every request made by Do
// sends them unless told otherwise.
constexpr std::string_view kPassword = "correct horse battery";
// The RFC 6238 SHA-1 test secret ("12345678901234567890") in base32; its
// code at 1111111109 s is 081804.
constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::int64_t kVectorTime = 1111111109;
constexpr std::string_view kVectorCode = "081804";

// The "$2a$" prefix asks crypt_gensalt_rn for a bcrypt salt; crypt_r with a zeroed crypt_data then
// returns the full hash string that the state stores as admin_hash.
std::string fastHash(std::string_view password) {  // bcrypt cost 4 keeps tests quick
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_r(std::string(password).c_str(), salt, &data);
}

std::string basic(std::string_view user, std::string_view password) {
  // Basic credentials are the base64 of "user:password".
  return "Basic " + platform::Base64Std(std::string(user) + ":" + std::string(password));
}

// A TOTP code for secret at unix time t, made by liboath directly.
std::string codeAt(std::string_view secretBase32, std::int64_t t) {
  // Decodes the base32 secret with liboath and makes a six-digit code with a 30-second step
  // starting at time 0; out holds six digits plus a NUL, and the decoded buffer is released with
  // free.
  char* raw = nullptr;
  size_t rawLen = 0;
  EXPECT_EQ(oath_base32_decode(secretBase32.data(), secretBase32.size(), &raw, &rawLen), OATH_OK);
  char out[7] = {};
  EXPECT_EQ(oath_totp_generate(raw, rawLen, t, 30, 0, 6, out), OATH_OK);
  free(raw);
  return out;
}

// Each test gets a fresh state holding only the admin hash, and a Server wired to it. The wall
// clock (srv.now, read from unixTime) and the limiter clock (limiterNow, read from steady) are
// both injected, so tests move time by assigning these two fields.
class ConsoleTest : public StoreTest {
 protected:
  void SetUp() override {
    // liboath must be initialised before codeAt calls into it.
    ASSERT_EQ(oath_init(), OATH_OK);
    st = OpenState(R"({"admin_hash": ")" + fastHash(kPassword) + R"("})");
    ASSERT_TRUE(st);
    srv.Address = "127.0.0.1:0";
    srv.AdminUser = std::string(kAdmin);
    // The characters <, & and > in the data root let StatusDocument check how the JSON escapes
    // them.
    srv.DataRoot = "/srv/data <&>";
    srv.Store = st.get();
    srv.InitialPasswordPath = (dir.Path() / "initial-admin-password.txt").string();
    srv.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(unixTime)); };
    srv.limiterNow = [this] { return steady; };
    // The handler is built only after every field is set; HundredAccountsAtMost later points
    // srv.Store at a new state and expects the handler to use it.
    handler = srv.Handler();
  }

  // One request through the chain; body is URL-encoded form text.
  http::Response Do(std::string method, std::string target, std::string body = "",
                    std::vector<http::Header> extra = {}, std::string remote = "192.0.2.7:4242",
                    std::optional<std::string> auth = std::nullopt) {
    // With auth left unset the correct admin credentials are sent; an empty string sends an empty
    // Authorization value, which the server treats as no credentials. Every default request comes
    // from the same host, so they all count against one limiter key.
    std::vector<http::Header> headers{{"Host", "console.example"}};
    headers.push_back({"Authorization", auth ? *auth : basic(kAdmin, kPassword)});
    // A Content-Type is sent only with a body, so Post(..., "") sends none.
    if (!body.empty()) headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    for (auto& h : extra) headers.push_back(std::move(h));
    auto req = http::Request::Make(std::move(method), std::move(target), std::move(headers), std::move(remote));
    EXPECT_TRUE(req);
    if (!body.empty()) req->SetBody(std::move(body));
    http::Response resp;
    handler(*req, resp);
    return resp;
  }
  http::Response Post(std::string target, std::string body, std::vector<http::Header> extra = {}) {
    return Do("POST", std::move(target), std::move(body), std::move(extra));
  }
  http::Response Anonymous(std::string remote = "192.0.2.7:4242") {
    // A request with no credentials, counted as a failure for that host's limiter key.
    return Do("GET", "/", "", {}, std::move(remote), std::string());
  }

  // Turns MFA on with a known secret and one recovery code.
  void EnableMFA() {
    // Writes the secret and one recovery-code hash straight into the store, without going through
    // enrolment.
    ASSERT_TRUE(st->SetAdminMFA(std::string(kSecret), {recoveryHash("ABCDEF-GHIJKL")}));
  }
  // Signs in with a second factor; the session cookie header to send.
  http::Header SignInMFA(std::string_view code) {
    auto r = Post("/mfa/verify", "code=" + std::string(code));
    EXPECT_EQ(r.Status(), 303) << r.Body();
    std::smatch m;
    const std::string cookie(r.Get("Set-Cookie"));
    // The session cookie value must be exactly 43 characters of the URL-safe base64 alphabet,
    // followed by its attributes.
    EXPECT_TRUE(std::regex_search(cookie, m, std::regex("^lanternwick_admin_mfa=([A-Za-z0-9_-]{43});")));
    return {"Cookie", "lanternwick_admin_mfa=" + m[1].str()};
  }
  // Audit rows of that action, newest first.
  std::vector<store::AuditEvent> Rows(std::string_view action) {
    std::vector<store::AuditEvent> out;
    // Looks at up to the 1000 newest events and keeps exact matches on action, so front() is the
    // most recent one.
    for (auto& e : st->Events(1000)) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<store::Store> st;
  Server srv;
  http::Handler handler;
  std::int64_t unixTime = kVectorTime;
  security::Limiter::Clock::time_point steady{};
};

void ExpectPlain(const http::Response& r, int status, std::string_view text) {
  EXPECT_EQ(r.Status(), status);
  // Plain-text replies end with a newline and carry nosniff, including the error replies.
  EXPECT_EQ(r.Body(), std::string(text) + "\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(ConsoleTest, BasicCredentialsGuardEveryRoute) {
  struct Case {
    std::optional<std::string> auth;
    int status;
  } cases[] = {
      {basic(kAdmin, kPassword), 200},
      {std::string(), 401},                       // none
      {basic("Admin", kPassword), 401},           // the name's case matters
      {basic(kAdmin, "correct horse batter"), 401},
      {"Bearer abc", 401},
  };
  for (const auto& c : cases) {
    auto r = Do("GET", "/", "", {}, "192.0.2.1:1", c.auth);
    EXPECT_EQ(r.Status(), c.status) << (c.auth ? *c.auth : "");
    // The CSP header is sent on refusals as well as on pages.
    EXPECT_FALSE(r.Get("Content-Security-Policy").empty());  // on errors too
    if (c.status == 401) {
      ExpectPlain(r, 401, "Authentication required");
      EXPECT_EQ(r.Get("WWW-Authenticate"), "Basic realm=\"Lanternwick Admin\"");
    } else {
      EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
  // Paths without a route of their own are answered only after sign-in.
  ExpectPlain(Do("GET", "/favicon.ico"), 404, "404 page not found");
  EXPECT_EQ(Do("GET", "/favicon.ico", "", {}, "192.0.2.1:1", std::string()).Status(), 401);
  // A path not in clean form is redirected before any check.
  auto dirty = Do("GET", "/users/../api//status", "", {}, "192.0.2.1:1", std::string());
  EXPECT_EQ(dirty.Status(), 301);
  EXPECT_EQ(dirty.Get("Location"), "/api/status");
}

TEST_F(ConsoleTest, LimiterCountsEveryRequestPerHost) {
  // Ten failures are allowed; the eleventh request is refused before its good credentials are even
  // looked at.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Anonymous().Status(), 401);
  // The eleventh gets 429 whatever it carries; other hosts are counted apart.
  ExpectPlain(Do("GET", "/"), 429, "Too many authentication attempts. Try again later.");
  EXPECT_EQ(Do("GET", "/", "", {}, "192.0.2.8:4242").Status(), 200);
  // At exactly 15 minutes the host is still blocked; one millisecond later it is not.
  steady += 15min;  // the window ends strictly after 15 minutes
  EXPECT_EQ(Do("GET", "/").Status(), 429);
  steady += 1ms;
  EXPECT_EQ(Do("GET", "/").Status(), 200);

  // Nine failures and a success: the count starts again from zero. One
  // IPv6 host on different ports is one key.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Anonymous("[2001:db8::1]:" + std::to_string(1000 + i)).Status(), 401);
  // A success wipes the count, so another ten failures are needed before the next 429. The limiter
  // keys only on the bracketed IPv6 address, so the port does not matter.
  EXPECT_EQ(Do("GET", "/", "", {}, "[2001:db8::1]:2000").Status(), 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Anonymous("[2001:db8::1]:3000").Status(), 401);
  EXPECT_EQ(Do("GET", "/", "", {}, "[2001:db8::1]:3001").Status(), 429);
}

TEST_F(ConsoleTest, MFAGateAndSessions) {
  EnableMFA();
  auto gate = Do("GET", "/");
  EXPECT_EQ(gate.Status(), 401);
  // Sending no WWW-Authenticate keeps the browser from asking for the password again while the
  // HTML challenge is shown.
  EXPECT_EQ(gate.Get("WWW-Authenticate"), "");  // a page, not a password prompt
  EXPECT_NE(gate.Body().find("Verify and continue"), std::string::npos);
  // A GET to the verify path only shows the challenge again; only POST verifies a code.
  EXPECT_EQ(Do("GET", "/mfa/verify").Status(), 401);
  ExpectPlain(Do("PUT", "/mfa/verify"), 405, "POST required");

  // A code of the previous step passes, with spaces around it.
  unixTime = kVectorTime + 30;
  // One step later the vector code is the previous step's code and is still accepted; the %20
  // spaces around it are trimmed.
  const http::Header cookie = SignInMFA("%20" + std::string(kVectorCode) + "%20");
  auto rows = Rows("admin MFA");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Username, kAdmin);
  EXPECT_EQ(rows[0].Remote, "192.0.2.7:4242");
  EXPECT_EQ(rows[0].Result, "accepted");
  EXPECT_EQ(Do("GET", "/", "", {cookie}).Status(), 200);
  // The session does not stand in for the password.
  EXPECT_EQ(Do("GET", "/", "", {cookie}, "192.0.2.7:1", std::string()).Status(), 401);

  // Two steps back fails; a seven-digit code never matches.
  unixTime = kVectorTime + 60;
  // Sixty seconds on, the vector code is two steps old and refused; "0081804" has seven digits and
  // is refused as well.
  for (std::string code : {std::string(kVectorCode), "0" + std::string(kVectorCode)}) {
    auto r = Post("/mfa/verify", "code=" + code);
    EXPECT_EQ(r.Status(), 401);
    EXPECT_NE(r.Body().find("Invalid authentication or recovery code."), std::string::npos);
  }
  EXPECT_EQ(Rows("admin MFA").front().Result, "denied");

  // Eight hours on, the session is gone, and stays gone.
  unixTime = kVectorTime + 30 + 8 * 3600;
  EXPECT_EQ(Do("GET", "/", "", {cookie}).Status(), 401);
  unixTime = kVectorTime;
  EXPECT_EQ(Do("GET", "/", "", {cookie}).Status(), 401);
  EXPECT_EQ(Do("GET", "/", "", {{"Cookie", "lanternwick_admin_mfa=forged"}}).Status(), 401);
}

TEST_F(ConsoleTest, RecoveryCodeSignsInOnceInAnyForm) {
  EnableMFA();
  // Spaces and dashes are dropped and letters upper-cased before matching, so "abcdef-ghi-jkl-"
  // matches ABCDEF-GHIJKL.
  const http::Header cookie = SignInMFA("%20abcdef-ghi-jkl-%20");
  EXPECT_EQ(Do("GET", "/", "", {cookie}).Status(), 200);
  // The same code, now without dashes, is refused because a recovery code can be used only once.
  auto again = Post("/mfa/verify", "code=ABCDEFGHIJKL");
  EXPECT_EQ(again.Status(), 401);
  EXPECT_EQ(Rows("admin MFA").front().Result, "denied");
}

// Usernames: 64 characters pass and 65 fail, and a leading dot, a space ('+' decodes to a space),
// non-ASCII bytes and control bytes are all refused. "++bob++" is trimmed to "bob" and
// "customers//bob/" is cleaned to "customers/bob". Roots must stay relative and inside the data
// root, and "..foo" is refused. A keys field holding only a comment fails to parse, and a limit
// too negative even for int64 still reports as negative.
TEST_F(ConsoleTest, UsersFormValidation) {
  struct Case {
    std::string form;
    std::string message;  // "" for a redirect
  } cases[] = {
      {"username=" + std::string(64, 'a') + "&password=pw&root=r64", ""},
      {"username=" + std::string(65, 'a') + "&password=pw&root=r", "Invalid username"},
      {"username=.alice&password=pw&root=r", "Invalid username"},
      {"username=al+ice&password=pw&root=r", "Invalid username"},
      {"username=%E2%82%ACuro&password=pw&root=r", "Invalid username"},
      {"username=a%01&password=pw&root=r", "Invalid username"},
      {"username=++bob++&password=pw&root=customers//bob/", ""},
      {"username=carol&password=pw&root=.", "Root must be a safe relative folder"},
      {"username=carol&password=pw&root=", "Root must be a safe relative folder"},
      {"username=carol&password=pw&root=a/../../x", "Root must be a safe relative folder"},
      {"username=carol&password=pw&root=..foo", "Root must be a safe relative folder"},
      {"username=carol&password=pw&root=/etc", "Root must be a safe relative folder"},
      {"username=carol&password=pw&root=a%00b", "Root must be a safe relative folder"},
      {"username=carol&password=pw&root=c&authorized_keys=%23+comment",
       "invalid SSH public key: ssh: no key found"},
      {"username=carol&password=pw&root=c&max_upload_mb=-1", "User limits cannot be negative"},
      {"username=carol&password=pw&root=c&quota_mb=-99999999999999999999", "User limits cannot be negative"},
      {"username=carol&root=c", "password is required for a new user"},
  };
  for (const auto& c : cases) {
    auto r = Post("/users", c.form);
    if (c.message.empty()) {
      EXPECT_EQ(r.Status(), 303) << c.form << r.Body();
      EXPECT_EQ(r.Get("Location"), "/");
    } else {
      EXPECT_EQ(r.Status(), 200) << c.form;
      EXPECT_NE(r.Body().find(c.message), std::string::npos) << c.form << " → " << r.Body().substr(0, 200);
    }
  }
  const auto users = st->Users();
  ASSERT_EQ(users.size(), 2u);  // only the two accepted forms made accounts
  EXPECT_EQ(users[0].Username, std::string(64, 'a'));
  EXPECT_EQ(users[1].Username, "bob");
  EXPECT_EQ(users[1].Root, "customers/bob");

  // An update: empty password keeps it, empty keys remove them, unchecked
  // boxes clear both flags, "abc" limits count as 0.
  ASSERT_EQ(Post("/users", "username=bob&password=pw&root=b&read_only=on&enabled=on&max_upload_mb=5").Status(),
            303);
  const std::string hash = st->Users()[1].PasswordHash;
  // "a/../b2" is cleaned to "b2", and "abc" is read as a limit of 0.
  ASSERT_EQ(Post("/users", "username=bob&root=a/../b2&max_upload_mb=abc").Status(), 303);
  const auto bob = st->Users()[1];
  EXPECT_EQ(bob.PasswordHash, hash);
  EXPECT_EQ(bob.Root, "b2");
  EXPECT_EQ(bob.MaxUploadMB, 0);
  EXPECT_FALSE(bob.ReadOnly);
  EXPECT_FALSE(bob.Enabled);

  ExpectPlain(Do("GET", "/users"), 405, "POST required");
  // A malformed percent escape gets 400 rather than the form page.
  ExpectPlain(Post("/users", "username=%zz"), 400, "invalid form");
  // A field of megabytes is read and refused; a body beyond the form bound
  // is a form that does not parse. Neither changes anything.
  EXPECT_NE(Post("/users", "username=" + std::string(2 << 20, 'a') + "&password=pw&root=r").Body().find(
                "Invalid username"),
            std::string::npos);
  ExpectPlain(Post("/users", "username=x&password=pw&root=r&pad=" + std::string(11 << 20, 'a')), 400,
              "invalid form");
  EXPECT_EQ(st->Users().size(), 2u);
  // Deleting a name that does not exist still redirects.
  EXPECT_EQ(Post("/users/delete", "username=nobody").Status(), 303);
  EXPECT_EQ(Post("/users/delete", "username=bob").Status(), 303);
  EXPECT_EQ(st->Users().size(), 1u);
}

TEST_F(ConsoleTest, HundredAccountsAtMost) {
  std::string users;
  for (int i = 0; i < 100; ++i) {
    users += (i ? "," : "") + std::string(R"({"username": "u)") + std::to_string(i) + R"(", "root": "r"})";
  }
  // The state is reopened with 100 accounts, u0 to u99.
  st = OpenState(R"({"admin_hash": ")" + fastHash(kPassword) + R"(", "users": [)" + users + "]}");
  ASSERT_TRUE(st);
  srv.Store = st.get();
  ASSERT_EQ(st->Users().size(), 100u);
  auto refused = Post("/users", "username=extra&password=pw&root=x");
  EXPECT_EQ(refused.Status(), 200);
  EXPECT_NE(refused.Body().find("100 users"), std::string::npos);
  // At the limit a new name is refused, but an existing account can still be updated, and the
  // count stays at 100.
  EXPECT_EQ(Post("/users", "username=" + st->Users()[0].Username + "&root=y").Status(), 303);
  EXPECT_EQ(st->Users().size(), 100u);
}

TEST_F(ConsoleTest, SettingsForm) {
  struct Case {
    std::string maxUpload, quota;
    bool ok;
  } cases[] = {
      {"5", "%2B5", true}, {"1", "1", true},    {"0", "5", false},  {"5", "1.5", false},
      {"5", "", false},    {"5", "+5+", false}, {"-3", "5", false}, {"99999999999999999999", "5", false},
  };
  for (const auto& c : cases) {
    auto r = Post("/settings", "default_max_upload_mb=" + c.maxUpload + "&default_quota_mb=" + c.quota +
                                   "&allowed_extensions=+.PDF,+docx%0AZIP,pdf+&blocked_extensions=..tar,.");
    if (c.ok) {
      EXPECT_EQ(r.Status(), 303) << c.maxUpload << "/" << c.quota;
    } else {
      EXPECT_EQ(r.Status(), 200) << c.maxUpload << "/" << c.quota;
      EXPECT_NE(r.Body().find("Default limits must be whole numbers of at least 1 MB"), std::string::npos);
    }
  }
  const auto s = st->Settings();
  // The last accepted case set 1 and 1; the refused cases after it changed nothing.
  EXPECT_EQ(s.DefaultMaxUploadMB, 1);
  EXPECT_EQ(s.DefaultQuotaMB, 1);
  EXPECT_EQ(s.AllowedExtensions, (std::vector<std::string>{"pdf", "docx", "zip"}));
  EXPECT_EQ(s.BlockedExtensions, (std::vector<std::string>{".tar"}));
  // A lone "%" cannot be decoded, and this route answers with "Invalid request" rather than
  // "invalid form".
  ExpectPlain(Post("/settings", "default_quota_mb=%"), 400, "Invalid request");
  ExpectPlain(Do("GET", "/settings"), 405, "POST required");
}

TEST_F(ConsoleTest, PasswordChange) {
  ASSERT_TRUE(platform::WriteFile(srv.InitialPasswordPath, "secret\n"));
  auto shortOne = Post("/password", "password=01234567890");
  EXPECT_EQ(shortOne.Status(), 200);
  // "01234567890" is eleven characters, so it is refused and the old password still works.
  EXPECT_NE(shortOne.Body().find("Admin password must be at least 12 characters"), std::string::npos);
  EXPECT_TRUE(st->CheckAdmin(kPassword));

  // Four three-byte characters are twelve bytes; spaces are kept.
  const std::string next = " \xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac ";
  auto changed = Post("/password", "password=" + http::PercentEncode(next));
  // A successful change answers 401 with a fresh Basic challenge so the browser asks for the new
  // password, and the initial-password file is deleted.
  ExpectPlain(changed, 401, "Password changed. Sign in again.");
  EXPECT_EQ(changed.Get("WWW-Authenticate"), "Basic realm=\"Lanternwick Admin\"");
  EXPECT_FALSE(platform::StatPath(srv.InitialPasswordPath));
  EXPECT_TRUE(st->CheckAdmin(next));
  EXPECT_EQ(Do("GET", "/").Status(), 401);  // the old password
  EXPECT_EQ(Do("GET", "/", "", {}, "192.0.2.7:4242", basic(kAdmin, next)).Status(), 200);

  // With the file already gone, a change still succeeds.
  ExpectPlain(Do("POST", "/password", "password=another+long+one", {}, "192.0.2.7:4242", basic(kAdmin, next)), 401,
              "Password changed. Sign in again.");
  ExpectPlain(Do("GET", "/password", "", {}, "192.0.2.7:4242", basic(kAdmin, "another long one")), 405,
              "POST required");
}

TEST_F(ConsoleTest, StatusDocument) {
  // Three users are created directly in the store, so the status document reports 3.
  for (std::string name : {"a", "b", "c"}) ASSERT_TRUE(st->UpsertUser(name, "pw", name, {}, 0, 0, false, true));
  auto r = Do("GET", "/api/status");
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Body(), "{\"sftp_root\":\"/srv/data \\u003c\\u0026\\u003e\",\"status\":\"ok\",\"users\":3}\n");
  EXPECT_EQ(Do("GET", "/api/status", "", {}, "192.0.2.1:1", std::string()).Status(), 401);
}

// The secret the enrolment page shows.
std::string shownSecret(const std::string& body) {
  std::smatch m;
  // The first run of 32 base32 characters on the page is taken as the secret.
  EXPECT_TRUE(std::regex_search(body, m, std::regex("[A-Z2-7]{32}")));
  return m.empty() ? "" : m[0].str();
}
std::string enrollCookie(const http::Response& r) {
  std::smatch m;
  const std::string v(r.Get("Set-Cookie"));
  // The enrolment cookie must match exactly: path /mfa/, 600 seconds, HttpOnly, Secure and
  // SameSite=Strict. The returned value is ready to send as a Cookie header.
  EXPECT_TRUE(std::regex_search(
      v, m, std::regex("^lanternwick_mfa_enroll=([A-Za-z0-9_-]{32}); Path=/mfa/; Max-Age=600; HttpOnly; Secure; "
                       "SameSite=Strict$")))
      << v;
  return m.empty() ? "" : "lanternwick_mfa_enroll=" + m[1].str();
}

TEST_F(ConsoleTest, EnrolmentConfirmAndDisable) {
  ExpectPlain(Do("GET", "/mfa/setup"), 405, "POST required");
  auto first = Post("/mfa/setup", "");
  ASSERT_EQ(first.Status(), 200);
  EXPECT_NE(first.Body().find("data:image/png;base64,"), std::string::npos);
  const std::string firstSecret = shownSecret(first.Body());
  const std::string firstCookie = enrollCookie(first);

  // A wrong code consumes the enrolment; the right one then fails too.
  EXPECT_NE(Post("/mfa/enable", "code=000000", {{"Cookie", firstCookie}}).Body().find(
                "Invalid setup code. Start MFA setup again."),
            std::string::npos);
  EXPECT_NE(Post("/mfa/enable", "code=" + codeAt(firstSecret, unixTime), {{"Cookie", firstCookie}})
                .Body()
                .find("Invalid setup code. Start MFA setup again."),
            std::string::npos);
  EXPECT_NE(Post("/mfa/enable", "code=123456").Body().find("Start MFA setup again."), std::string::npos);
  EXPECT_FALSE(st->AdminMFA().enabled);

  auto second = Post("/mfa/setup", "");
  const std::string secret = shownSecret(second.Body());
  // The '+' signs decode to spaces around the code, and those are trimmed.
  auto enabled = Post("/mfa/enable", "code=+" + codeAt(secret, unixTime) + "+", {{"Cookie", enrollCookie(second)}});
  ASSERT_EQ(enabled.Status(), 200);
  EXPECT_EQ(st->AdminMFA().secret, secret);
  std::vector<std::string> codes;
  const std::regex code("[A-Z0-9_-]{6}-[A-Z0-9_-]{6}");
  for (auto it = std::sregex_iterator(enabled.Body().begin(), enabled.Body().end(), code);
       it != std::sregex_iterator(); ++it) {
    codes.push_back(it->str());
  }
  // Enabling returns ten fresh recovery codes, each two groups of six characters.
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(Rows("admin MFA enabled").size(), 1u);

  // Now the gate is shut; a recovery code both opens it and disables MFA.
  EXPECT_EQ(Do("GET", "/").Status(), 401);
  const http::Header session = SignInMFA(codes[0]);
  EXPECT_NE(Post("/mfa/setup", "", {session}).Body().find("MFA is already enabled."), std::string::npos);
  // Code 0 was used up when signing in, so it cannot disable MFA; code 1 can.
  EXPECT_NE(Post("/mfa/disable", "code=" + codes[0], {session})
                .Body()
                .find("A valid authentication or recovery code is required to disable MFA."),
            std::string::npos);
  auto off = Post("/mfa/disable", "code=" + codes[1], {session});
  EXPECT_EQ(off.Status(), 303);
  EXPECT_FALSE(st->AdminMFA().enabled);
  EXPECT_EQ(Rows("admin MFA disabled").size(), 1u);

  // Enabled again later, the old session no longer passes.
  EnableMFA();
  // Sessions made before MFA was disabled do not pass once MFA is enabled again.
  EXPECT_EQ(Do("GET", "/", "", {session}).Status(), 401);
}

}  // namespace
}  // namespace lanternwick::admin
