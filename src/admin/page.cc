#include "admin/page.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <kainjow/mustache.hpp>

#include "platform/clock.h"

namespace lanternwick::admin {
namespace {

namespace mstch = kainjow::mustache;

// The view is built here, as plain strings and flags, so the templates only
// insert values and test flags. kainjow counts an empty string as true in a
// section, so every condition the templates test is a real bool.

// "2024-03-15 09:30:12", in the offset the time carries: the row shows the
// wall clock at which the store recorded it, not the viewer's.
std::string eventTime(const platform::Time& t) {
  const platform::Civil c = platform::ToCivil(t);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month,
                              c.day, c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string limitText(std::int64_t mb, std::string_view unit, std::string_view whenDefault) {
  if (mb == 0) return std::string(whenDefault);
  return std::to_string(mb) + " MB" + std::string(unit);
}

std::string joinList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

mstch::data userView(const store::User& u) {
  mstch::data v;
  v.set("name", u.Username);
  v.set("root", u.Root);
  v.set("uploadLimit", limitText(u.MaxUploadMB, "/file", "Default/file"));
  v.set("quotaLimit", limitText(u.QuotaMB, " total", "Default total"));
  v.set("access", std::string(u.ReadOnly ? "Read only" : "Read/write"));
  v.set("enabled", u.Enabled);
  return v;
}

mstch::data eventView(const store::AuditEvent& e) {
  mstch::data v;
  v.set("time", eventTime(e.Time));
  v.set("user", e.Username);
  v.set("action", e.Action);
  v.set("path", e.Path);
  v.set("remote", e.Remote);
  v.set("result", e.Result);
  return v;
}

mstch::data indexView(const pageData& d) {
  mstch::data users(mstch::data::type::list);
  for (const store::User& u : d.Users) users.push_back(userView(u));
  mstch::data events(mstch::data::type::list);
  for (const store::AuditEvent& e : d.Events) events.push_back(eventView(e));

  mstch::data v;
  v.set("error", d.Error);
  v.set("hasError", !d.Error.empty());
  v.set("users", users);
  v.set("events", events);
  v.set("defaultMaxUploadMB", std::to_string(d.Settings.DefaultMaxUploadMB));
  v.set("defaultQuotaMB", std::to_string(d.Settings.DefaultQuotaMB));
  v.set("allowedExtensions", joinList(d.Settings.AllowedExtensions, ", "));
  v.set("blockedExtensions", joinList(d.Settings.BlockedExtensions, ", "));
  // Exactly one of the three panel states holds; enabled wins over a
  // leftover secret.
  const bool enrolling = !d.MFAEnabled && !d.MFASecret.empty();
  v.set("mfaEnabled", d.MFAEnabled);
  v.set("mfaEnrolling", enrolling);
  v.set("mfaOff", !d.MFAEnabled && !enrolling);
  v.set("mfaSecret", d.MFASecret);
  v.set("hasQRCode", enrolling && !d.MFAQRCode.empty());
  v.set("mfaQRCode", d.MFAQRCode);
  v.set("hasRecoveryCodes", !d.RecoveryCodes.empty());
  v.set("recoveryCodes", joinList(d.RecoveryCodes, "\n"));
  return v;
}

mstch::data challengeView(std::string_view message) {
  mstch::data v;
  v.set("error", std::string(message));
  v.set("hasError", !message.empty());
  return v;
}

// Compiles tmpl afresh and renders the view made by makeView. A template
// that does not compile gives the parser's text as the error; kainjow's
// exceptions (memory, in practice) are stopped here too.
template <class MakeView>
Result<std::string> renderTemplate(std::string_view tmpl, MakeView makeView) {
  try {
    mstch::mustache m{std::string(tmpl)};
    if (!m.is_valid()) return platform::Fail(m.error_message());
    std::string out = m.render(makeView());
    if (!m.is_valid()) return platform::Fail(m.error_message());  // set by a failing partial
    return out;
  } catch (const std::exception& e) {
    return platform::Fail(std::string("template: ") + e.what());
  }
}

}  // namespace

Result<std::string> renderIndex(const pageData& data, std::string_view tmpl) {
  return renderTemplate(tmpl, [&] { return indexView(data); });
}

Result<std::string> renderMFAChallengePage(std::string_view message, std::string_view tmpl) {
  return renderTemplate(tmpl, [&] { return challengeView(message); });
}

}  // namespace lanternwick::admin
