/*
 * Tests for the admin page renderer. Each test fills a pageData by hand and renders it through
 * renderIndex with the real kIndexTemplate, or through renderMFAChallengePage with kMFATemplate.
 * The HTML is then checked with plain substring searches, match counts and a small parser that
 * turns a table row into its cells. The helpers at the top build users, audit events and times, so
 * each case changes only the field it tests. The tests cover escaping of every field taken from
 * input, the MFA panel's separate states, table contents and the policy form. They also check
 * template-wide rules: no scripts, every form posts, only the QR URI goes in unescaped, and a
 * template that fails to parse returns an error.
 */
#include "admin/page.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "admin/templates.h"
#include "platform/clock.h"

namespace lanternwick::admin {
namespace {

// Hostile text and what it must become on the page: all five characters
// that can end a text run or a quoted attribute value are replaced.
constexpr std::string_view kHostile = R"(<script>alert("x")</script>'&amp;)";
// The input's "&amp;" comes out as "&amp;amp;": every ampersand is escaped, including one that
// already starts an entity, so the text shows exactly as it was typed.
constexpr std::string_view kHostileEscaped =
    "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&apos;&amp;amp;";

// Used only as an opaque image source; the tests check that it reaches the page byte for byte.
constexpr std::string_view kQR = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==";

// A string that fails to parse is reported with its text, and a default Time is returned so the
// test keeps running.
platform::Time at(std::string_view rfc3339) {
  auto t = platform::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : platform::Time{};
}

// An enabled user with only name and root set; every other field keeps store::User's default
// unless a test overrides it.
store::User user(std::string name, std::string root) {
  store::User u;
  u.Username = std::move(name);
  u.Root = std::move(root);
  u.Enabled = true;
  return u;
}

// t defaults to a value-initialised Time, for tests that never look at the time column.
store::AuditEvent event(std::string user, std::string action, std::string path,
                        std::string remote, std::string result, platform::Time t = {}) {
  store::AuditEvent e;
  e.Time = t;
  e.Username = std::move(user);
  e.Action = std::move(action);
  e.Path = std::move(path);
  e.Remote = std::move(remote);
  e.Result = std::move(result);
  return e;
}

// On a render error the message is reported and an empty string is returned, so every later find
// in the test simply fails.
std::string renderPage(const pageData& d) {
  auto html = renderIndex(d, kIndexTemplate);
  EXPECT_TRUE(html) << html.error().message;
  return html ? *html : std::string();
}

// Counts matches, stepping one past each start so that overlapping matches count too: "aa" in
// "aaa" gives 2.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The cells' text of the table row that contains marker, tags removed and
// <br> read as a line break.
std::vector<std::string> rowCells(std::string_view html, std::string_view marker) {
  // A missing marker gives no cells, so the caller's comparison fails against an empty list.
  const auto at = html.find(marker);
  if (at == std::string_view::npos) return {};
  // The row runs from the nearest "<tr" before the marker to the next "</tr>" after it, so the
  // marker may sit in any cell or attribute of that row.
  const auto begin = html.rfind("<tr", at);
  const auto end = html.find("</tr>", at);
  std::string_view row = html.substr(begin, end - begin);
  std::vector<std::string> cells;
  for (auto p = row.find("<td"); p != std::string_view::npos; p = row.find("<td", p + 1)) {
    // Cell text starts after the '>' of the opening tag, so attributes such as colspan are not
    // part of the text.
    const auto open = row.find('>', p) + 1;
    std::string_view inner = row.substr(open, row.find("</td>", open) - open);
    std::string text;
    bool inTag = false;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // The "<br>" check runs before the tag state is set, so a newline is added and the tag
      // itself is then dropped: "1 MB/file<br>Default total" reads as "1 MB/file\nDefault total".
      if (inner.substr(i, 4) == "<br>") text += '\n';
      if (inner[i] == '<') inTag = true;
      if (!inTag) text += inner[i];
      if (inner[i] == '>') inTag = false;
    }
    cells.push_back(text);
  }
  return cells;
}

// Each case puts the raw text into one field. A count below places means a raw copy or a missing
// field; a count above means the value also shows up somewhere unexpected.
TEST(RenderIndex, EscapesHostileTextWhereverItAppears) {
  struct Case {
    const char* name;
    std::function<void(pageData&)> set;
    std::size_t places;  // how often the value is shown
  };
  const std::string h(kHostile);
  const std::vector<Case> cases = {
      {"username", [&](pageData& d) { d.Users.push_back(user(h, "r")); }, 2},  // cell and hidden field
      {"root", [&](pageData& d) { d.Users.push_back(user("u", h)); }, 1},
      {"error", [&](pageData& d) { d.Error = h; }, 1},
      {"audit user", [&](pageData& d) { d.Events.push_back(event(h, "a", "p", "r", "ok")); }, 1},
      {"audit action", [&](pageData& d) { d.Events.push_back(event("u", h, "p", "r", "ok")); }, 1},
      {"audit path", [&](pageData& d) { d.Events.push_back(event("u", "a", h, "r", "ok")); }, 1},
      {"audit remote", [&](pageData& d) { d.Events.push_back(event("u", "a", "p", h, "ok")); }, 1},
      {"audit result", [&](pageData& d) { d.Events.push_back(event("u", "a", "p", "r", h)); }, 1},
      {"allowed list", [&](pageData& d) { d.Settings.AllowedExtensions = {h}; }, 1},
      {"blocked list", [&](pageData& d) { d.Settings.BlockedExtensions = {h}; }, 1},
      {"secret", [&](pageData& d) { d.MFASecret = h; }, 1},
      {"recovery code", [&](pageData& d) { d.RecoveryCodes = {h}; }, 1},
  };
  for (const Case& c : cases) {
    pageData d;
    c.set(d);
    const std::string html = renderPage(d);
    EXPECT_EQ(count(html, kHostileEscaped), c.places) << c.name;
    // Any unescaped fragment of the input, anywhere on the page, fails the case.
    EXPECT_EQ(html.find("<script"), std::string::npos) << c.name;
    EXPECT_EQ(html.find("alert(\""), std::string::npos) << c.name;
    EXPECT_EQ(html.find("</script>'"), std::string::npos) << c.name;
  }
}

// A double quote in a name would end the hidden field's value attribute and start new attributes;
// the quote must stay inside value as &quot;.
TEST(RenderIndex, HiddenDeleteFieldCarriesTheEscapedName) {
  pageData d;
  d.Users.push_back(user(R"(a" autofocus onfocus="x)", "r"));
  const std::string html = renderPage(d);
  EXPECT_NE(html.find(R"(name="username" value="a&quot; autofocus onfocus=&quot;x")"),
            std::string::npos);
  EXPECT_EQ(html.find("onfocus=\"x"), std::string::npos);
}

// The image source must appear exactly as given, with the fixed alt text next to it.
TEST(RenderIndex, QRImageURIIsInsertedAsItIs) {
  pageData d;
  d.MFASecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  d.MFAQRCode = std::string(kQR);
  const std::string html = renderPage(d);
  EXPECT_NE(html.find("src=\"" + std::string(kQR) + "\""), std::string::npos);
  EXPECT_NE(html.find(R"(alt="Lanternwick MFA QR code")"), std::string::npos);
}

// Each case sets the three MFA inputs and lists strings that must appear and strings that must
// not; the form actions stand for the disable, enable and setup forms.
TEST(RenderIndex, MFAPanelShowsOneStateAtATime) {
  struct Case {
    const char* name;
    bool enabled;
    std::string secret, qr;
    std::vector<std::string> shown, hidden;
  };
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const std::string disable = R"(action="/mfa/disable")", enable = R"(action="/mfa/enable")",
                    setup = R"(action="/mfa/setup")", image = "<img", scan = "Scan this QR code";
  // With a secret but no QR URI, enrolment shows the secret and the confirm form but no image or
  // scan prompt; with neither, only the setup form is shown.
  const std::vector<Case> cases = {
      {"enabled", true, "", "",
       {"Authenticator MFA is enabled.", disable, "Disable MFA",
        R"(placeholder="Authentication or recovery code")"},
       {enable, setup, image}},
      // A secret left over from an enrolment does not hide the enabled state.
      {"enabled with secret", true, secret, std::string(kQR), {disable}, {enable, setup, image, secret}},
      {"enrolling", false, secret, std::string(kQR),
       {enable, secret, image, scan, "Enable MFA", R"(pattern="[0-9]{6}")",
        "Add a manual account in your authenticator app using this secret:",
        "Enter the 6-digit code to confirm setup"},
       {disable, setup}},
      {"enrolling without image", false, secret, "", {enable, secret}, {image, scan, disable, setup}},
      {"off", false, "", "", {setup, "Start MFA setup"}, {enable, disable, image}},
  };
  for (const Case& c : cases) {
    pageData d;
    d.MFAEnabled = c.enabled;
    d.MFASecret = c.secret;
    d.MFAQRCode = c.qr;
    const std::string html = renderPage(d);
    for (const auto& s : c.shown) EXPECT_NE(html.find(s), std::string::npos) << c.name << ": " << s;
    for (const auto& s : c.hidden) EXPECT_EQ(html.find(s), std::string::npos) << c.name << ": " << s;
  }
}

// The heading and codes appear only when RecoveryCodes is non-empty; the codes are joined by
// newlines inside one <pre>, so each sits on its own line.
TEST(RenderIndex, RecoveryCodesOnePerLineOnlyWhenGiven) {
  constexpr std::string_view kHeading = "Save these recovery codes now. They will not be shown again.";
  pageData d;
  d.MFAEnabled = true;
  EXPECT_EQ(renderPage(d).find(kHeading), std::string::npos);

  d.RecoveryCodes = {"ABCDEF-GHIJKL", "MNOPQR-ST_UVW"};
  const std::string html = renderPage(d);
  EXPECT_NE(html.find("<strong>" + std::string(kHeading) + "</strong>"), std::string::npos);
  EXPECT_NE(html.find("<pre>ABCDEF-GHIJKL\nMNOPQR-ST_UVW</pre>"), std::string::npos);
}

// colspan 6 matches the six cells of a user row (name, root, limits, access, status, delete) and
// of an audit row (time, user, action, path, remote, result).
TEST(RenderIndex, EmptyTablesHaveOneSpanningRow) {
  const std::string empty = renderPage(pageData{});
  EXPECT_NE(empty.find(R"(colspan="6">No SFTP users yet.</td>)"), std::string::npos);
  EXPECT_NE(empty.find(R"(colspan="6">No activity yet.</td>)"), std::string::npos);

  pageData d;
  d.Users.push_back(user("alice", "customers/alice"));
  d.Events.push_back(event("alice", "login", "", "127.0.0.1:5000", "accepted"));
  const std::string full = renderPage(d);
  EXPECT_EQ(full.find("No SFTP users yet."), std::string::npos);
  EXPECT_EQ(full.find("No activity yet."), std::string::npos);
}

// A limit of 0 shows as Default and any other value is shown in MB; the two limits share one cell,
// split by <br>. The last case expects the largest int64 printed in full.
TEST(RenderIndex, UserRowsShowLimitsAccessAndStatus) {
  struct Case {
    std::int64_t upload, quota;
    bool readOnly, enabled;
    std::string limits, access, status;
  };
  const std::vector<Case> cases = {
      {0, 0, false, true, "Default/file\nDefault total", "Read/write", "Enabled"},
      {250, 0, true, false, "250 MB/file\nDefault total", "Read only", "Disabled"},
      {0, 10240, false, false, "Default/file\n10240 MB total", "Read/write", "Disabled"},
      {1, 9223372036854775807, true, true, "1 MB/file\n9223372036854775807 MB total", "Read only",
       "Enabled"},
  };
  for (const Case& c : cases) {
    store::User u = user("bob.smith", "customers/bob");
    u.MaxUploadMB = c.upload;
    u.QuotaMB = c.quota;
    u.ReadOnly = c.readOnly;
    u.Enabled = c.enabled;
    pageData d;
    d.Users.push_back(u);
    const std::string html = renderPage(d);
    const std::vector<std::string> want = {"bob.smith", "customers/bob", c.limits, c.access, c.status, "Delete"};
    // The hidden delete field is a tag inside the last cell, so that cell reads only "Delete" once
    // tags are stripped.
    EXPECT_EQ(rowCells(html, "bob.smith"), want) << c.limits;
  }
}

// The column shows the clock reading the timestamp was written with, not UTC: the first two cases
// are the same instant yet show different times. Fractions of a second are cut off rather than
// rounded, and year 1 still prints four digits.
TEST(RenderIndex, AuditTimeIsTheWallClockTheRowCarries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-16T05:29:30+05:30", "2024-03-16 05:29:30"},  // 2024-03-15 23:59:30 UTC
      {"2024-03-15T16:59:30-07:00", "2024-03-15 16:59:30"},  // the same instant
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05"},
      {"2023-12-31T23:00:00.999999999+00:00", "2023-12-31 23:00:00"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
  };
  for (const auto& [in, want] : cases) {
    pageData d;
    // A bracketed IPv6 remote address with its port is shown unchanged.
    d.Events.push_back(event("carol", "upload", "/in/a.pdf", "[2001:db8::1]:50022", "ok", at(in)));
    const std::vector<std::string> cells = {want, "carol", "upload", "/in/a.pdf", "[2001:db8::1]:50022", "ok"};
    EXPECT_EQ(rowCells(renderPage(d), "carol"), cells) << in;
  }
}

// The numbers go into value attributes next to required min="1", and each extension list is joined
// with ", ".
TEST(RenderIndex, PolicyFormStartsWithTheStoredSettings) {
  pageData d;
  d.Settings.DefaultMaxUploadMB = 512;
  d.Settings.DefaultQuotaMB = 10240;
  d.Settings.AllowedExtensions = {"pdf", "docx", "zip"};
  d.Settings.BlockedExtensions = {"exe"};
  std::string html = renderPage(d);
  EXPECT_NE(html.find(R"(name="default_max_upload_mb" type="number" required min="1" value="512")"), std::string::npos);
  EXPECT_NE(html.find(R"(name="default_quota_mb" type="number" required min="1" value="10240")"), std::string::npos);
  EXPECT_NE(html.find(R"(value="pdf, docx, zip")"), std::string::npos);
  EXPECT_NE(html.find(R"(value="exe")"), std::string::npos);

  // An empty list leaves value empty while the placeholder still shows an example of the format.
  d.Settings.AllowedExtensions.clear();
  html = renderPage(d);
  EXPECT_NE(html.find(R"(placeholder="pdf, docx, zip" value="")"), std::string::npos);
}

// The alert box is present only when Error is non-empty.
TEST(RenderIndex, ErrorBoxOnlyWithAMessage) {
  pageData d;
  EXPECT_EQ(renderPage(d).find("role=\"alert\""), std::string::npos);
  d.Error = "Invalid username";
  EXPECT_NE(renderPage(d).find(R"(<div class="alert" role="alert">Invalid username</div>)"),
            std::string::npos);
}

// The challenge page always shows its fixed text and the verify form; a message adds a paragraph,
// and raw text in the message is escaped exactly once.
TEST(RenderMFAChallengePage, MessageOnlyWhenGiven) {
  auto plain = renderMFAChallengePage("", kMFATemplate);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_NE(plain->find("<title>Lanternwick MFA</title>"), std::string::npos);
  EXPECT_NE(plain->find("Enter the 6-digit code from your authenticator app or one unused recovery code."),
            std::string::npos);
  EXPECT_NE(plain->find(R"(action="/mfa/verify")"), std::string::npos);
  EXPECT_EQ(plain->find("role=\"alert\""), std::string::npos);

  auto msg = renderMFAChallengePage("Invalid authentication or recovery code.", kMFATemplate);
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_NE(msg->find(">Invalid authentication or recovery code.</p>"), std::string::npos);

  auto hostile = renderMFAChallengePage(kHostile, kMFATemplate);
  ASSERT_TRUE(hostile) << hostile.error().message;
  EXPECT_EQ(count(*hostile, kHostileEscaped), 1u);
  EXPECT_EQ(hostile->find("<script"), std::string::npos);
}

// Both pages must work under a policy that allows no script and nothing from
// elsewhere, and every form must post so codes and passwords stay out of URLs.
TEST(Templates, SelfContainedAndEveryFormPosts) {
  pageData d;
  d.Users.push_back(user("alice", "a"));
  d.MFASecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  d.MFAQRCode = std::string(kQR);
  pageData on;
  on.MFAEnabled = true;
  auto challenge = renderMFAChallengePage("x", kMFATemplate);
  ASSERT_TRUE(challenge);
  // Together the four renderings show the enrolment panel with its image, the enabled panel, the
  // setup panel and the challenge page, so every conditional section gets searched.
  for (const std::string& html : {renderPage(d), renderPage(on), renderPage(pageData{}), *challenge}) {
    // Any of these strings anywhere fails the test, even in visible text, because the check is a
    // plain substring search.
    for (std::string_view bad : {"<script", "<link", "<iframe", "http:", "https:", "url(", "@import"}) {
      EXPECT_EQ(html.find(bad), std::string::npos) << bad;
    }
    // Whitespace, then "on" and letters, then "=" matches inline event-handler attributes such as
    // onclick=.
    EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+=)"))) << "inline handler";
    std::size_t forms = 0;
    // Each form's opening tag, up to its first '>', must carry method="post"; the count check
    // stops the loop from passing on a page that has no forms.
    for (auto p = html.find("<form"); p != std::string::npos; p = html.find("<form", p + 1)) {
      const std::string_view tag = std::string_view(html).substr(p, html.find('>', p) - p);
      EXPECT_NE(tag.find(R"(method="post")"), std::string_view::npos) << tag;
      ++forms;
    }
    EXPECT_GT(forms, 0u);
  }
}

// kainjow leaves {{{x}}} and {{&x}} unescaped; only the QR URI, which the
// server makes itself, may be inserted that way.
TEST(Templates, OnlyTheQRImageIsUnescaped) {
  // Matches both raw forms, triple braces and {{& }}, with optional spaces; the name ends up in
  // group 1 or group 2.
  const std::regex raw(R"(\{\{\{\s*([^}]*?)\s*\}\}\}|\{\{&\s*([^}]*?)\s*\}\})");
  std::vector<std::string> names;
  for (std::string_view t : {kIndexTemplate, kMFATemplate}) {
    const std::string s(t);
    for (std::sregex_iterator it(s.begin(), s.end(), raw), end; it != end; ++it) {
      names.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
  }
  // Across both templates there is exactly one raw insertion, and it is mfaQRCode.
  EXPECT_EQ(names, std::vector<std::string>{"mfaQRCode"});
}

// An unclosed section and a stray closing tag both fail to parse, and the error passed back names
// the tag.
TEST(Render, BrokenTemplateGivesTheParserError) {
  auto page = renderIndex(pageData{}, "<p>{{#users}}</p>");
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message.find("users"), std::string::npos) << page.error().message;

  auto challenge = renderMFAChallengePage("m", "{{/error}}");
  ASSERT_FALSE(challenge);
  EXPECT_NE(challenge.error().message.find("error"), std::string::npos) << challenge.error().message;
}

}  // namespace
}  // namespace lanternwick::admin
