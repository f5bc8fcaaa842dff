// The console's two pages drawn from their templates: the console page from
// a pageData record and the MFA challenge page from a message. Each call
// compiles its template afresh; every inserted value is escaped for HTML,
// except the QR image's data: URI, which is inserted as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/records.h"

namespace lanternwick::admin {

using platform::Result;

struct pageData {
  std::vector<store::User> Users;
  std::vector<store::AuditEvent> Events;
  std::string Error;  // shown in the highlighted box; empty for none
  store::Settings Settings;
  bool MFAEnabled = false;
  std::string MFASecret;                    // enrolment page only: base32
  std::string MFAQRCode;                    // enrolment page only: "data:image/png;base64,..."
  std::vector<std::string> RecoveryCodes;   // confirmation page only
};

// The console page's HTML; the error is the template parser's text.
Result<std::string> renderIndex(const pageData& data, std::string_view tmpl);
// The challenge page's HTML with the message (empty for none).
Result<std::string> renderMFAChallengePage(std::string_view message, std::string_view tmpl);

}  // namespace lanternwick::admin
