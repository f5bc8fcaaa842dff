// Server is the administration console: an HTTPS application for the one
// administrator, behind HTTP Basic credentials (with an attempt limiter) and,
// once enabled, a second factor (TOTP or a recovery code) that opens an
// in-memory MFA session carried in a cookie. Its pages manage accounts, the
// transfer policy, the administrator's password and second factor, and show
// the audit log.
//
// Ownership and locking: the public fields are set before ListenAndServe (or
// Handler) and only read afterwards. Store is shared with the other services
// and locks itself. limiter locks itself. mfaMu guards mfaSessions and
// mfaEnrollments and is held for one map operation at a time, never while
// the store, the limiter or the network is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "admin/page.h"
#include "http/handler.h"
#include "http/router.h"
#include "platform/result.h"
#include "security/limiter.h"
#include "store/store.h"

namespace lanternwick::admin {

using platform::Result;

// The realm of the Basic challenge, and the challenge itself.
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"Lanternwick Admin\"";
inline constexpr std::string_view kMFACookie = "lanternwick_admin_mfa";
inline constexpr std::string_view kEnrollCookie = "lanternwick_mfa_enroll";

class Server {
 public:
  using WallClock = std::chrono::system_clock;

  std::string Address;              // host:port to listen on
  std::string AdminUser;            // the Basic user name and our audit rows' Username
  std::string DataRoot;             // the data directory; only the status answer shows it
  store::Store* Store = nullptr;    // shared, not owned
  std::string TLSCert, TLSKey;      // PEM files
  std::string InitialPasswordPath;  // removed by a password change; may be empty

  // Clocks, replaceable by tests: wall time for MFA sessions and TOTP steps,
  // the monotonic clock for the limiter.
  std::function<WallClock::time_point()> now = WallClock::now;
  security::Limiter::NowFn limiterNow = security::Limiter::Clock::now;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the limiter and the MFA tables, builds the handler chain and
  // serves HTTPS on Address until the listener fails; returns that error.
  Result<> ListenAndServe();
  // The same handler chain without the network, for tests: security headers,
  // the same-origin guard, the router, the Basic check and the MFA gate.
  // Resets the limiter and both MFA tables.
  http::Handler Handler();

 private:
  // The sign-in chain.
  http::Handler passwordAuth(http::Handler next);
  http::Handler auth(http::Handler next);
  bool validMFASession(const http::Request& req);
  bool verifyCode(std::string_view code);
  void verifyMFA(http::Request& req, http::Response& resp);
  void auditMFA(const http::Request& req, std::string_view result);

  // Pages.
  pageData page(std::string message);
  void render(http::Response& resp, const pageData& data);
  void renderMFAChallenge(http::Response& resp, std::string_view message);
  void dashboard(http::Request& req, http::Response& resp);
  void users(http::Request& req, http::Response& resp);
  void deleteUser(http::Request& req, http::Response& resp);
  void settings(http::Request& req, http::Response& resp);

  // Password and status.
  void changePassword(http::Request& req, http::Response& resp);
  void status(http::Request& req, http::Response& resp);

  // Second factor enrolment.
  void setupMFA(http::Request& req, http::Response& resp);
  void enableMFA(http::Request& req, http::Response& resp);
  void disableMFA(http::Request& req, http::Response& resp);

  std::int64_t unixNow();

  std::unique_ptr<security::Limiter> limiter;
  http::Router router;

  std::mutex mfaMu;
  std::map<std::string, WallClock::time_point, std::less<>> mfaSessions;  // guarded by mfaMu
  std::map<std::string, std::string, std::less<>> mfaEnrollments;         // guarded by mfaMu
};

}  // namespace lanternwick::admin
