/*
 * The console's request handling. Handler builds the chain: security headers and a same-origin
 * guard around a router whose every route first passes passwordAuth (attempt limiter, then Basic
 * credentials) and, except /mfa/verify, the MFA gate in auth. Page handlers read forms through
 * readForm, call the store, then either redirect with 303 to "/" or redraw the console through
 * page and render with an error message. MFA state lives in two maps under mfaMu: enrolment
 * secrets keyed by a cookie token from setupMFA until enableMFA takes them, and session tokens
 * with expiry times that verifyMFA adds and validMFASession checks. Handler must run before
 * serving, since it creates the limiter and clears both maps.
 */
#include "admin/server.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "admin/mfa_codes.h"
#include "admin/qr.h"
#include "admin/templates.h"
#include "admin/validate.h"
#include "http/basic_auth.h"
#include "http/cookies.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "platform/files.h"
#include "platform/json.h"
#include "security/same_origin.h"
#include "store/compare.h"

namespace lanternwick::admin {
namespace {

using namespace std::chrono_literals;

// Passed to security::Limiter as its attempt count, window and key count; passwordAuth keys it by
// client host.
constexpr std::int64_t kLimiterAttempts = 10;
constexpr auto kLimiterWindow = 15min;
constexpr std::int64_t kLimiterKeys = 4096;

// Server-side session life; kMFASessionMaxAge is the cookie's max-age in seconds, 8 * 60 * 60 =
// 28800, so cookie and session both last eight hours.
constexpr auto kMFASessionLife = 8h;
constexpr std::int64_t kMFASessionMaxAge = 8 * 60 * 60;
// 10 * 60 = 600 seconds for the enrolment cookie; the server's enrolment entry is removed only by
// enableMFA or Handler.
constexpr std::int64_t kEnrollMaxAge = 10 * 60;
constexpr int kRecoveryCodes = 10;
// Only blocks new names: with 100 accounts, an existing one can still be edited.
constexpr std::size_t kMaxUsers = 100;  // accounts the console creates
constexpr std::string_view kIssuer = "Lanternwick";

// A console form is a few fields; a body beyond this is refused as a form
// that cannot be parsed.
constexpr std::uint64_t kMaxFormBytes = 10 << 20;

constexpr std::string_view kPostRequired = "POST required";

// The form fields of a URL-encoded or multipart body, followed by those of
// the query, so a field the body lacks is taken from the query string.
Result<http::Values> readForm(http::Request& req) {
  // Anything that is not multipart/form-data, including a missing or unparseable Content-Type,
  // goes to req.ReadForm below.
  const std::string_view type = req.Header("Content-Type");
  auto media = http::ParseMediaType(type);
  if (media && media->type == "multipart/form-data") {
    http::MultipartLimits limits;
    limits.maxFieldBytes = kMaxFormBytes;
    http::FormCollector collector(limits);
    // Both the whole body and each field are capped at 10 << 20 = 10485760 bytes.
    if (auto r = req.ReadMultipart(kMaxFormBytes, collector, limits); !r) return r.error();
    http::Values values = std::move(collector.form.values);
    // A query string that does not parse fails the whole form, even when the body was read.
    auto query = http::ParseURLEncoded(req.RawQuery());
    if (!query) return query.error();
    values.Append(*query);
    return values;
  }
  return req.ReadForm(kMaxFormBytes);
}

// One of the console's own audit rows: always under the administrator's name.
store::AuditEvent adminEvent(std::string_view user, std::string_view action, std::string remote,
                             std::string_view result) {
  // Path is left at its default; the console's rows name no file.
  store::AuditEvent e;
  e.Username = std::string(user);
  e.Action = std::string(action);
  e.Remote = std::move(remote);
  e.Result = std::string(result);
  return e;
}

// Returns void so handlers can write "return methodNotAllowed(resp);".
void methodNotAllowed(http::Response& resp) { resp.Error(405, kPostRequired); }

void setCookie(http::Response& resp, std::string_view name, std::string value, std::string path,
               std::int64_t maxAge) {
  // Tokens are URL-safe base64, which a cookie value always carries.
  (void)resp.SetCookie(http::SetCookie{.name = std::string(name),
                                       .value = std::move(value),
                                       .path = std::move(path),
                                       .maxAge = maxAge});
}

}  // namespace

// Derived from now(), so a test clock also moves the TOTP time steps.
std::int64_t Server::unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

http::Handler Server::Handler() {
  // A fresh limiter on every call: earlier attempt counts are dropped.
  limiter = std::make_unique<security::Limiter>(kLimiterAttempts, kLimiterWindow, kLimiterKeys, limiterNow);
  {
    std::lock_guard lock(mfaMu);
    mfaSessions.clear();
    mfaEnrollments.clear();
  }
  // Each route calls a member function on this, so the Server must outlive every handler built
  // here.
  auto route = [this](void (Server::*h)(http::Request&, http::Response&)) -> http::Handler {
    return [this, h](http::Request& req, http::Response& resp) { (this->*h)(req, resp); };
  };
  // Replaced, not added to, so calling Handler twice registers each path once.
  router = http::Router();
  // "/mfa/verify" is the one route the MFA gate does not guard: it is
  // where a second factor is given.
  router.Handle("/mfa/verify", passwordAuth(route(&Server::verifyMFA)));
  // Wrapped as passwordAuth(auth(h)): the Basic check and limiter always run before the MFA gate.
  const std::pair<const char*, void (Server::*)(http::Request&, http::Response&)> gated[] = {
      {"/", &Server::dashboard},           {"/users", &Server::users},
      {"/users/delete", &Server::deleteUser}, {"/settings", &Server::settings},
      {"/password", &Server::changePassword}, {"/api/status", &Server::status},
      {"/mfa/setup", &Server::setupMFA},   {"/mfa/enable", &Server::enableMFA},
      {"/mfa/disable", &Server::disableMFA},
  };
  for (const auto& [path, h] : gated) router.Handle(path, passwordAuth(auth(route(h))));
  // Outermost layers: headers are added to every answer, then the same-origin check runs before
  // routing.
  return security::SecurityHeaders(std::string(security::kConsoleContentSecurityPolicy),
                                   security::RequireSameOrigin(router.AsHandler()));
}

Result<> Server::ListenAndServe() {
  http::Handler handler = Handler();
  http::Settings settings;
  settings.address = Address;
  settings.certPath = TLSCert;
  settings.keyPath = TLSKey;
  // Header, request, write and idle timeouts, and a 1 << 20 = 1 MiB header cap.
  settings.headerTimeout = 5s;
  settings.requestTimeout = 30s;
  settings.writeTimeout = 30s;
  settings.idleTimeout = 60s;
  settings.maxHeaderBytes = 1 << 20;
  http::Server server(settings);
  return server.ListenAndServe(std::move(handler));
}

// ---- The sign-in chain ----

http::Handler Server::passwordAuth(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& resp) {
    // Every request counts, with or without credentials, before any check.
    const std::string key = http::ClientHost(req);
    // Checked before the credentials, so even a correct password is refused while the client host
    // is over its limit.
    if (!limiter->Allow(key)) {
      resp.Error(429, "Too many authentication attempts. Try again later.");
      return;
    }
    const auto creds = http::ParseBasic(req.Header("Authorization"));
    // The password is checked only once the user name matched.
    if (!creds || !store::constantTimeEqual(creds->user, AdminUser) || !Store->CheckAdmin(creds->password)) {
      // The challenge makes a browser ask for credentials again.
      resp.Set("WWW-Authenticate", kBasicChallenge);
      resp.Error(401, "Authentication required");
      return;
    }
    // A success clears the host's count, so earlier misses do not lock out a signed-in
    // administrator.
    limiter->Reset(key);
    next(req, resp);
  };
}

http::Handler Server::auth(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& resp) {
    // The store is asked on each request, so enabling or disabling MFA takes effect at once.
    if (!Store->AdminMFA().enabled || validMFASession(req)) {
      next(req, resp);
      return;
    }
    // No WWW-Authenticate here: a browser shows the page, not a prompt.
    renderMFAChallenge(resp, "");
  };
}

bool Server::validMFASession(const http::Request& req) {
  const auto token = req.Cookie(kMFACookie);
  if (!token) return false;
  // Time is read before the lock so mfaMu covers only the map lookup.
  const auto t = now();
  std::lock_guard lock(mfaMu);
  const auto it = mfaSessions.find(*token);
  // Valid strictly before expiry: a request at the exact expiry time is refused.
  if (it != mfaSessions.end() && t < it->second) return true;
  if (it != mfaSessions.end()) mfaSessions.erase(it);  // expired sessions go when presented
  return false;
}

// False whenever MFA is off, so verifyMFA and disableMFA both reject every code then.
bool Server::verifyCode(std::string_view code) {
  const auto mfa = Store->AdminMFA();
  if (!mfa.enabled) return false;
  code = trimWhiteSpace(code);
  if (totpValid(mfa.secret, code, unixNow())) return true;
  // Tried only after the TOTP check fails; the store's consume call decides whether the recovery
  // code is spent.
  return Store->ConsumeAdminRecoveryHash(recoveryHash(code));
}

void Server::auditMFA(const http::Request& req, std::string_view result) {
  Store->Audit(adminEvent(AdminUser, "admin MFA", req.RemoteAddr(), result));
}

void Server::verifyMFA(http::Request& req, http::Response& resp) {
  // A GET only shows the challenge; it counts toward no attempt except the limiter's.
  if (req.Method() == "GET") {
    renderMFAChallenge(resp, "");
    return;
  }
  if (req.Method() != "POST") return methodNotAllowed(resp);
  const auto form = readForm(req);
  // An unparseable form gives an empty code, which fails verification and is audited as denied.
  const std::string code = form ? form->First("code") : "";
  if (!verifyCode(code)) {
    auditMFA(req, "denied");
    renderMFAChallenge(resp, "Invalid authentication or recovery code.");
    return;
  }
  auto token = randomToken(32);
  if (!token) {
    resp.Error(500, "Unable to create session");
    return;
  }
  {
    std::lock_guard lock(mfaMu);
    // Overwrites any entry with the same token; the expiry is eight hours from now().
    mfaSessions[*token] = now() + kMFASessionLife;
  }
  // Path "/" so the cookie reaches every gated route.
  setCookie(resp, kMFACookie, *token, "/", kMFASessionMaxAge);
  auditMFA(req, "accepted");
  // 303 makes the browser follow with a GET of the console.
  resp.Redirect(303, "/");
}

// ---- Pages ----

pageData Server::page(std::string message) {
  // Rebuilt from the store on each call; the 100 is passed to the store's event query.
  pageData d;
  d.MFAEnabled = Store->AdminMFA().enabled;
  d.Users = Store->Users();
  d.Events = Store->Events(100);
  d.Error = std::move(message);
  d.Settings = Store->Settings();
  return d;
}

// A drawn page with its status, or 500 with the template's error.
static void sendPage(http::Response& resp, int status, Result<std::string> html) {
  // A template error becomes a 500 carrying the parser's text.
  if (!html) {
    resp.Error(500, html.error().message);
    return;
  }
  resp.SetStatus(status);
  resp.Set("Content-Type", "text/html; charset=utf-8");
  resp.SetBody(std::move(*html));
}

void Server::render(http::Response& resp, const pageData& data) {
  sendPage(resp, 200, renderIndex(data, kIndexTemplate));
}

void Server::renderMFAChallenge(http::Response& resp, std::string_view message) {
  // The challenge page is always a 401, on GET as on a failed POST.
  sendPage(resp, 401, renderMFAChallengePage(message, kMFATemplate));
}

void Server::dashboard(http::Request& req, http::Response& resp) {
  // Any path other than exactly "/" reaching this handler gets a 404.
  if (req.Path() != "/") {
    http::NotFound(req, resp);
    return;
  }
  render(resp, page(""));
}

void Server::users(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  const auto form = readForm(req);
  if (!form) {
    resp.Error(400, "invalid form");
    return;
  }
  // The name is trimmed before validation; the password is passed untrimmed.
  const std::string username(trimWhiteSpace(form->First("username")));
  if (!validUsername(username)) return render(resp, page("Invalid username"));

  const auto existing = Store->Users();
  bool isNew = true;
  // A name already present makes this an update, exempt from the account limit.
  for (const auto& u : existing) {
    if (u.Username == username) isNew = false;
  }
  if (isNew && existing.size() >= kMaxUsers) {
    return render(resp, page("At most " + std::to_string(kMaxUsers) + " users are supported"));
  }

  auto root = cleanRoot(form->First("root"));
  if (!root) return render(resp, page(root.error().message));
  auto keys = validateAuthorizedKeys(form->First("authorized_keys"));
  if (!keys) return render(resp, page(keys.error().message));

  const std::int64_t maxUpload = parseUserLimit(form->First("max_upload_mb"));
  const std::int64_t quota = parseUserLimit(form->First("quota_mb"));
  // Zero is accepted; the console page shows a zero limit as the default.
  if (maxUpload < 0 || quota < 0) return render(resp, page("User limits cannot be negative"));

  // Only the value "on" counts; an unchecked box sends nothing and gives false.
  if (auto r = Store->UpsertUser(username, form->First("password"), *root, std::move(*keys), maxUpload, quota,
                                 form->First("read_only") == "on", form->First("enabled") == "on");
      !r) {
    return render(resp, page(r.error().message));
  }
  resp.Redirect(303, "/");
}

void Server::deleteUser(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  // A form that does not parse deletes whatever name could be read: none.
  const auto form = readForm(req);
  (void)Store->DeleteUser(form ? form->First("username") : "");
  // Redirects whatever DeleteUser returned.
  resp.Redirect(303, "/");
}

void Server::settings(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  const auto form = readForm(req);
  if (!form) {
    resp.Error(400, "Invalid request");
    return;
  }
  const auto maxUpload = parseDefaultLimit(form->First("default_max_upload_mb"));
  const auto quota = parseDefaultLimit(form->First("default_quota_mb"));
  // Unlike per-user limits, defaults must be at least 1: a value of 0 is refused here.
  if (!maxUpload || !quota || *maxUpload < 1 || *quota < 1) {
    return render(resp, page("Default limits must be whole numbers of at least 1 MB"));
  }
  store::Settings s;
  s.DefaultMaxUploadMB = *maxUpload;
  s.DefaultQuotaMB = *quota;
  s.AllowedExtensions = normalizeExtensions(form->First("allowed_extensions"));
  s.BlockedExtensions = normalizeExtensions(form->First("blocked_extensions"));
  // A store failure is a 500, not a message on the page.
  if (auto r = Store->SetSettings(std::move(s)); !r) {
    resp.Error(500, r.error().message);
    return;
  }
  resp.Redirect(303, "/");
}

// ---- Password and status ----

void Server::changePassword(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  // A form that does not parse leaves the password empty, which is too short.
  const auto form = readForm(req);
  const std::string password = form ? form->First("password") : "";
  // size() counts bytes, so 12 bytes of multibyte UTF-8 pass with fewer than 12 characters.
  if (password.size() < 12) return render(resp, page("Admin password must be at least 12 characters"));
  if (auto r = Store->SetAdminPassword(password); !r) {
    resp.Error(500, r.error().message);
    return;
  }
  if (!InitialPasswordPath.empty()) {
    // Removed only after the new password is stored; a file already gone (ENOENT) is not an error.
    if (auto r = platform::RemoveFile(InitialPasswordPath); !r && r.error().sysErrno != ENOENT) {
      resp.Error(500, "Password changed, but the initial credential file could not be removed.");
      return;
    }
  }
  // A 401 with the challenge makes the browser ask for the new password.
  resp.Set("WWW-Authenticate", kBasicChallenge);
  resp.Error(401, "Password changed. Sign in again.");
}

void Server::status(http::Request&, http::Response& resp) {
  // Built by hand; only DataRoot needs escaping, e.g.
  // {"sftp_root":"/srv/data","status":"ok","users":3}.
  std::string body = "{\"sftp_root\":";
  platform::AppendJsonString(body, DataRoot);
  body += ",\"status\":\"ok\",\"users\":";
  body += std::to_string(Store->Users().size());
  body += "}\n";
  resp.SetStatus(200);
  resp.Set("Content-Type", "application/json");
  resp.SetBody(std::move(body));
}

// ---- Second factor enrolment ----

void Server::setupMFA(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  // A new secret is never issued while a factor is enabled.
  if (Store->AdminMFA().enabled) return render(resp, page("MFA is already enabled."));
  auto secret = newTOTPSecret();
  // The secret's error is carried into uri so one check covers both steps.
  auto uri = secret ? totpKeyURI(kIssuer, AdminUser, *secret) : Result<std::string>(secret.error());
  if (!uri) {
    resp.Error(500, "Unable to create MFA secret");
    return;
  }
  auto token = randomToken(24);
  if (!token) {
    resp.Error(500, "Unable to create enrollment");
    return;
  }
  {
    std::lock_guard lock(mfaMu);
    // Each setup adds a new entry; earlier unused ones stay.
    mfaEnrollments[*token] = *secret;
  }
  // Path "/mfa/" sends the cookie only to the MFA routes, such as /mfa/enable, for 600 seconds.
  setCookie(resp, kEnrollCookie, *token, "/mfa/", kEnrollMaxAge);
  pageData d = page("");
  d.MFASecret = *secret;
  // Without an image the page still shows the secret as text.
  if (auto qr = qrDataURI(*uri)) d.MFAQRCode = std::move(*qr);
  render(resp, d);
}

void Server::enableMFA(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  const auto token = req.Cookie(kEnrollCookie);
  // A missing or expired enrolment cookie means no secret to check against.
  if (!token) return render(resp, page("Start MFA setup again."));
  std::string secret;
  {
    // One attempt consumes the enrolment, right code or wrong.
    std::lock_guard lock(mfaMu);
    if (auto it = mfaEnrollments.find(*token); it != mfaEnrollments.end()) {
      secret = std::move(it->second);
      mfaEnrollments.erase(it);
    }
  }
  const auto form = readForm(req);
  const std::string_view code = form ? trimWhiteSpace(form->First("code")) : std::string_view{};
  // secret is empty when the token was unknown or already used.
  if (secret.empty() || !totpValid(secret, code, unixNow())) {
    return render(resp, page("Invalid setup code. Start MFA setup again."));
  }
  std::vector<std::string> codes, hashes;
  // Only hashes are stored; the plain codes are shown once on the page drawn below.
  for (int i = 0; i < kRecoveryCodes; ++i) {
    auto c = newRecoveryCode();
    if (!c) {
      resp.Error(500, "Unable to create recovery codes");
      return;
    }
    hashes.push_back(recoveryHash(*c));
    codes.push_back(std::move(*c));
  }
  if (auto r = Store->SetAdminMFA(secret, std::move(hashes)); !r) {
    resp.Error(500, r.error().message);
    return;
  }
  // Remote is left empty here, unlike the rows auditMFA writes.
  Store->Audit(adminEvent(AdminUser, "admin MFA enabled", "", "accepted"));
  pageData d = page("");
  d.RecoveryCodes = std::move(codes);
  render(resp, d);
}

void Server::disableMFA(http::Request& req, http::Response& resp) {
  if (req.Method() != "POST") return methodNotAllowed(resp);
  const auto form = readForm(req);
  if (!verifyCode(form ? form->First("code") : "")) {
    return render(resp, page("A valid authentication or recovery code is required to disable MFA."));
  }
  // An empty secret with no recovery hashes turns MFA off in the store.
  if (auto r = Store->SetAdminMFA("", {}); !r) {
    resp.Error(500, r.error().message);
    return;
  }
  {
    std::lock_guard lock(mfaMu);
    mfaSessions.clear();  // every MFA session ends with the factor
  }
  Store->Audit(adminEvent(AdminUser, "admin MFA disabled", "", "accepted"));
  resp.Redirect(303, "/");
}

}  // namespace lanternwick::admin
