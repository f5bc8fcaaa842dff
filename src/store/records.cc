/*
 * Turns the whole store Database into one JSON object and back. EncodeDatabase writes the
 * top-level fields through one writer per record kind, leaving out optional fields that are empty
 * or zero; DecodeDatabase parses the text and walks each object's keys, dispatching them by
 * KeyMatches to the same field names, so what one writes the other reads. The two sides agree on
 * how absence is kept: users and events remember null versus empty through the usersNull and
 * eventsNull flags, while shares and upload requests are simply omitted when empty. A key that
 * matches no branch is skipped, and the first field that fails to read aborts the whole decode.
 */
#include "store/records.h"

#include <utility>

#include "platform/json.h"

namespace lanternwick::store {
namespace {

using platform::Fail;
using platform::Json;
using platform::JsonWriter;
using platform::KeyMatches;

// JSON keys of the state file, in the order each record writes them.
namespace key {
// Each record writer and reader uses these same constants, so renaming one changes the format of
// the state file on both sides at once.
constexpr std::string_view kAdminHash = "admin_hash";
constexpr std::string_view kAdminTOTPSecret = "admin_totp_secret";
constexpr std::string_view kAdminRecoveryHashes = "admin_recovery_hashes";
constexpr std::string_view kUsers = "users";
constexpr std::string_view kEvents = "events";
constexpr std::string_view kSettings = "settings";
constexpr std::string_view kShares = "shares";
constexpr std::string_view kUploadRequests = "upload_requests";

constexpr std::string_view kUsername = "username";
constexpr std::string_view kPasswordHash = "password_hash";
constexpr std::string_view kAuthorizedKeys = "authorized_keys";
constexpr std::string_view kRoot = "root";
constexpr std::string_view kMaxUploadMB = "max_upload_mb";
constexpr std::string_view kQuotaMB = "quota_mb";
constexpr std::string_view kReadOnly = "read_only";
constexpr std::string_view kEnabled = "enabled";
constexpr std::string_view kCreatedAt = "created_at";

constexpr std::string_view kDefaultMaxUploadMB = "default_max_upload_mb";
constexpr std::string_view kDefaultQuotaMB = "default_quota_mb";
constexpr std::string_view kAllowedExtensions = "allowed_extensions";
constexpr std::string_view kBlockedExtensions = "blocked_extensions";

constexpr std::string_view kTime = "time";
constexpr std::string_view kAction = "action";
constexpr std::string_view kPath = "path";
constexpr std::string_view kRemote = "remote";
constexpr std::string_view kResult = "result";

constexpr std::string_view kToken = "token";
constexpr std::string_view kFileName = "file_name";
constexpr std::string_view kExpiresAt = "expires_at";
constexpr std::string_view kDownloads = "downloads";
constexpr std::string_view kRevoked = "revoked";
constexpr std::string_view kUsedAt = "used_at";
constexpr std::string_view kUploadedFile = "uploaded_file";
}  // namespace key

// ---- writing ----

void stringList(JsonWriter& w, std::string_view k, const std::vector<std::string>& list) {
  // An empty list leaves its key out entirely; on reading, a missing key keeps whatever the record
  // started with, and stringListField turns a null back into an empty list.
  if (list.empty()) return;
  w.Key(k);
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeUser(JsonWriter& w, const User& u) {
  w.BeginObject();
  w.Key(key::kUsername);
  w.String(u.Username);
  w.Key(key::kPasswordHash);
  w.String(u.PasswordHash);
  stringList(w, key::kAuthorizedKeys, u.AuthorizedKeys);
  w.Key(key::kRoot);
  w.String(u.Root);
  // A zero limit is written as no key at all, so only set limits appear in the file.
  if (u.MaxUploadMB != 0) {
    w.Key(key::kMaxUploadMB);
    w.Int(u.MaxUploadMB);
  }
  if (u.QuotaMB != 0) {
    w.Key(key::kQuotaMB);
    w.Int(u.QuotaMB);
  }
  w.Key(key::kReadOnly);
  w.Bool(u.ReadOnly);
  w.Key(key::kEnabled);
  w.Bool(u.Enabled);
  w.Key(key::kCreatedAt);
  w.TimeValue(u.CreatedAt);
  w.EndObject();
}

void writeEvent(JsonWriter& w, const AuditEvent& e) {
  w.BeginObject();
  w.Key(key::kTime);
  w.TimeValue(e.Time);
  w.Key(key::kUsername);
  w.String(e.Username);
  w.Key(key::kAction);
  w.String(e.Action);
  // Path and Remote are written only when non-empty; the sign-in events from the server, for one,
  // carry no path.
  if (!e.Path.empty()) {
    w.Key(key::kPath);
    w.String(e.Path);
  }
  if (!e.Remote.empty()) {
    w.Key(key::kRemote);
    w.String(e.Remote);
  }
  w.Key(key::kResult);
  w.String(e.Result);
  w.EndObject();
}

void writeSettings(JsonWriter& w, const Settings& s) {
  w.BeginObject();
  w.Key(key::kDefaultMaxUploadMB);
  w.Int(s.DefaultMaxUploadMB);
  w.Key(key::kDefaultQuotaMB);
  w.Int(s.DefaultQuotaMB);
  stringList(w, key::kAllowedExtensions, s.AllowedExtensions);
  stringList(w, key::kBlockedExtensions, s.BlockedExtensions);
  w.EndObject();
}

void writeShare(JsonWriter& w, const Share& s) {
  w.BeginObject();
  w.Key(key::kToken);
  w.String(s.Token);
  w.Key(key::kUsername);
  w.String(s.Username);
  w.Key(key::kFileName);
  w.String(s.FileName);
  w.Key(key::kCreatedAt);
  w.TimeValue(s.CreatedAt);
  w.Key(key::kExpiresAt);
  w.TimeValue(s.ExpiresAt);
  w.Key(key::kDownloads);
  w.Int(s.Downloads);
  w.Key(key::kRevoked);
  w.Bool(s.Revoked);
  w.EndObject();
}

void writeUploadRequest(JsonWriter& w, const UploadRequest& r) {
  w.BeginObject();
  w.Key(key::kToken);
  w.String(r.Token);
  w.Key(key::kUsername);
  w.String(r.Username);
  w.Key(key::kCreatedAt);
  w.TimeValue(r.CreatedAt);
  w.Key(key::kExpiresAt);
  w.TimeValue(r.ExpiresAt);
  w.Key(key::kUsedAt);
  w.TimeValue(r.UsedAt);
  if (!r.UploadedFile.empty()) {
    w.Key(key::kUploadedFile);
    w.String(r.UploadedFile);
  }
  w.EndObject();
}

// A list that is null while it never held an element, [] once emptied.
template <class T, class Write>
void nullableList(JsonWriter& w, std::string_view k, const std::vector<T>& list, bool isNull,
                  Write write) {
  w.Key(k);
  // isNull only counts while the list is empty: a flag left true beside elements still writes them
  // as an array.
  if (list.empty() && isNull) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& x : list) write(w, x);
  w.EndArray();
}

// Shares and upload requests have no null flag: an empty list and a list never set both leave the
// key out, and both read back as the Database's initial list.
template <class T, class Write>
void omittedList(JsonWriter& w, std::string_view k, const std::vector<T>& list, Write write) {
  if (list.empty()) return;
  w.Key(k);
  w.BeginArray();
  for (const auto& x : list) write(w, x);
  w.EndArray();
}

// ---- reading ----

const char* kindName(const Json& v) {
  // Names the JSON kind for error text only; anything not listed, null included, reads as value,
  // though each caller here deals with null before reaching typeError.
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

// For example a string where the users list belongs gives "json: cannot read string into users
// (want list)".
platform::Error typeError(const Json& v, std::string_view what, std::string_view want) {
  return Fail("json: cannot read " + std::string(kindName(v)) + " into " + std::string(what) +
              " (want " + std::string(want) + ")");
}

// Runs one platform reader with the bare key; only when it fails, runs it
// again with the full field name so the error says where ("users.enabled").
// The readers change nothing when they fail, so the second run is harmless,
// and the common path builds no strings.
template <class Out>
Result<> field(Result<> (*read)(const Json&, Out&, std::string_view), const Json& v, Out& out,
               std::string_view record, std::string_view k) {
  // Top-level fields have no record name, so the bare key already says where the error lies and
  // the reader runs once.
  if (record.empty()) return read(v, out, k);
  if (read(v, out, k)) return {};
  return read(v, out, std::string(record) + "." + std::string(k));
}

// A list of strings where null empties the list, as a repeated key's null
// must undo what the earlier key set.
Result<> stringListField(const Json& v, std::vector<std::string>& out, std::string_view record,
                         std::string_view k) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return field(platform::ReadStringList, v, out, record, k);
}

// A list of records; each element is an object or null (a zero record).
template <class T, class ReadOne>
Result<> recordList(const Json& v, std::vector<T>& out, bool* isNull, std::string_view what,
                    ReadOne readOne) {
  // A null list empties the target and, for users and events, records that it was null so
  // EncodeDatabase writes null again.
  if (v.is_null()) {
    out.clear();
    if (isNull != nullptr) *isNull = true;
    return {};
  }
  if (!v.is_array()) return typeError(v, what, "list");
  // Read into a fresh vector and moved over only when every element succeeds, so a failure leaves
  // out as it was.
  std::vector<T> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    // Value-initialised per element, so a null element yields a default record and each object
    // starts from defaults rather than from the previous element's values.
    T rec{};
    if (!e.is_null()) {
      if (!e.is_object()) return typeError(e, what, "object");
      if (auto r = readOne(e, rec); !r) return r;
    }
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  // A list that was read, even an empty [], clears the null flag, so it is written back as [].
  if (isNull != nullptr) *isNull = false;
  return {};
}

Result<> readUser(const Json& obj, User& u) {
  constexpr std::string_view rec = key::kUsers;
  // Keys are taken in the order the object yields them; a key matching no branch leaves r at its
  // default and is skipped, while the first failing field ends the read of this record.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<> r;
    if (KeyMatches(k, key::kUsername)) r = field(platform::ReadString, v, u.Username, rec, key::kUsername);
    else if (KeyMatches(k, key::kPasswordHash)) r = field(platform::ReadString, v, u.PasswordHash, rec, key::kPasswordHash);
    else if (KeyMatches(k, key::kAuthorizedKeys)) r = stringListField(v, u.AuthorizedKeys, rec, key::kAuthorizedKeys);
    else if (KeyMatches(k, key::kRoot)) r = field(platform::ReadString, v, u.Root, rec, key::kRoot);
    else if (KeyMatches(k, key::kMaxUploadMB)) r = field(platform::ReadInt, v, u.MaxUploadMB, rec, key::kMaxUploadMB);
    else if (KeyMatches(k, key::kQuotaMB)) r = field(platform::ReadInt, v, u.QuotaMB, rec, key::kQuotaMB);
    else if (KeyMatches(k, key::kReadOnly)) r = field(platform::ReadBool, v, u.ReadOnly, rec, key::kReadOnly);
    else if (KeyMatches(k, key::kEnabled)) r = field(platform::ReadBool, v, u.Enabled, rec, key::kEnabled);
    else if (KeyMatches(k, key::kCreatedAt)) r = field(platform::ReadTime, v, u.CreatedAt, rec, key::kCreatedAt);
    if (!r) return r;
  }
  return {};
}

Result<> readEvent(const Json& obj, AuditEvent& e) {
  constexpr std::string_view rec = key::kEvents;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<> r;
    // A stored time is kept as read; only new events get their time from Store::Audit.
    if (KeyMatches(k, key::kTime)) r = field(platform::ReadTime, v, e.Time, rec, key::kTime);
    else if (KeyMatches(k, key::kUsername)) r = field(platform::ReadString, v, e.Username, rec, key::kUsername);
    else if (KeyMatches(k, key::kAction)) r = field(platform::ReadString, v, e.Action, rec, key::kAction);
    else if (KeyMatches(k, key::kPath)) r = field(platform::ReadString, v, e.Path, rec, key::kPath);
    else if (KeyMatches(k, key::kRemote)) r = field(platform::ReadString, v, e.Remote, rec, key::kRemote);
    else if (KeyMatches(k, key::kResult)) r = field(platform::ReadString, v, e.Result, rec, key::kResult);
    if (!r) return r;
  }
  return {};
}

Result<> readSettings(const Json& obj, Settings& s) {
  constexpr std::string_view rec = key::kSettings;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<> r;
    // A settings object need not name every field: those it leaves out keep the values db.Settings
    // already had.
    if (KeyMatches(k, key::kDefaultMaxUploadMB)) r = field(platform::ReadInt, v, s.DefaultMaxUploadMB, rec, key::kDefaultMaxUploadMB);
    else if (KeyMatches(k, key::kDefaultQuotaMB)) r = field(platform::ReadInt, v, s.DefaultQuotaMB, rec, key::kDefaultQuotaMB);
    else if (KeyMatches(k, key::kAllowedExtensions)) r = stringListField(v, s.AllowedExtensions, rec, key::kAllowedExtensions);
    else if (KeyMatches(k, key::kBlockedExtensions)) r = stringListField(v, s.BlockedExtensions, rec, key::kBlockedExtensions);
    if (!r) return r;
  }
  return {};
}

Result<> readShare(const Json& obj, Share& s) {
  constexpr std::string_view rec = key::kShares;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<> r;
    // Share records carry no used-at or uploaded-file keys; those belong to readUploadRequest, and
    // here they are skipped.
    if (KeyMatches(k, key::kToken)) r = field(platform::ReadString, v, s.Token, rec, key::kToken);
    else if (KeyMatches(k, key::kUsername)) r = field(platform::ReadString, v, s.Username, rec, key::kUsername);
    else if (KeyMatches(k, key::kFileName)) r = field(platform::ReadString, v, s.FileName, rec, key::kFileName);
    else if (KeyMatches(k, key::kCreatedAt)) r = field(platform::ReadTime, v, s.CreatedAt, rec, key::kCreatedAt);
    else if (KeyMatches(k, key::kExpiresAt)) r = field(platform::ReadTime, v, s.ExpiresAt, rec, key::kExpiresAt);
    else if (KeyMatches(k, key::kDownloads)) r = field(platform::ReadInt, v, s.Downloads, rec, key::kDownloads);
    else if (KeyMatches(k, key::kRevoked)) r = field(platform::ReadBool, v, s.Revoked, rec, key::kRevoked);
    if (!r) return r;
  }
  return {};
}

Result<> readUploadRequest(const Json& obj, UploadRequest& u) {
  constexpr std::string_view rec = key::kUploadRequests;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<> r;
    // UsedAt and UploadedFile are read like the rest; EncodeDatabase writes UsedAt every time but
    // UploadedFile only when set.
    if (KeyMatches(k, key::kToken)) r = field(platform::ReadString, v, u.Token, rec, key::kToken);
    else if (KeyMatches(k, key::kUsername)) r = field(platform::ReadString, v, u.Username, rec, key::kUsername);
    else if (KeyMatches(k, key::kCreatedAt)) r = field(platform::ReadTime, v, u.CreatedAt, rec, key::kCreatedAt);
    else if (KeyMatches(k, key::kExpiresAt)) r = field(platform::ReadTime, v, u.ExpiresAt, rec, key::kExpiresAt);
    else if (KeyMatches(k, key::kUsedAt)) r = field(platform::ReadTime, v, u.UsedAt, rec, key::kUsedAt);
    else if (KeyMatches(k, key::kUploadedFile)) r = field(platform::ReadString, v, u.UploadedFile, rec, key::kUploadedFile);
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::string EncodeDatabase(const Database& db) {
  JsonWriter w;
  // Generous per-record sizes: growing a multi-megabyte string copies it.
  w.Out().reserve(1024 + db.Users.size() * 600 + db.Events.size() * 320 +
                  db.Shares.size() * 360 + db.UploadRequests.size() * 360);
  w.BeginObject();
  w.Key(key::kAdminHash);
  w.String(db.AdminHash);
  // The TOTP secret is left out when empty, and reading a file without it keeps the Database's
  // initial secret.
  if (!db.AdminTOTPSecret.empty()) {
    w.Key(key::kAdminTOTPSecret);
    w.String(db.AdminTOTPSecret);
  }
  stringList(w, key::kAdminRecoveryHashes, db.AdminRecoveryHashes);
  // Users and events are always written, as null or a list; settings always as an object; shares
  // and upload requests only when they hold something.
  nullableList(w, key::kUsers, db.Users, db.usersNull, writeUser);
  nullableList(w, key::kEvents, db.Events, db.eventsNull, writeEvent);
  w.Key(key::kSettings);
  writeSettings(w, db.Settings);
  omittedList(w, key::kShares, db.Shares, writeShare);
  omittedList(w, key::kUploadRequests, db.UploadRequests, writeUploadRequest);
  w.EndObject();
  return w.Take();
}

Result<Database> DecodeDatabase(std::string_view bytes) {
  // A parse failure is returned as the parser's own error.
  auto parsed = platform::ParseJson(bytes);
  if (!parsed) return std::move(parsed).error();
  const Json& top = *parsed;
  Database db;
  if (top.is_null()) return db;  // null reads as the zero state
  if (!top.is_object()) return typeError(top, "state", "object");

  for (auto it = top.begin(); it != top.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<> r;
    if (KeyMatches(k, key::kAdminHash)) {
      // An empty record name makes field report a failure under the bare key, such as admin_hash.
      r = field(platform::ReadString, v, db.AdminHash, "", key::kAdminHash);
    } else if (KeyMatches(k, key::kAdminTOTPSecret)) {
      r = field(platform::ReadString, v, db.AdminTOTPSecret, "", key::kAdminTOTPSecret);
    } else if (KeyMatches(k, key::kAdminRecoveryHashes)) {
      r = stringListField(v, db.AdminRecoveryHashes, "", key::kAdminRecoveryHashes);
    } else if (KeyMatches(k, key::kUsers)) {
      r = recordList(v, db.Users, &db.usersNull, key::kUsers, readUser);
    } else if (KeyMatches(k, key::kEvents)) {
      r = recordList(v, db.Events, &db.eventsNull, key::kEvents, readEvent);
    } else if (KeyMatches(k, key::kSettings)) {
      // A repeated "settings" reads onto what the earlier one set.
      if (v.is_object()) {
        // Merged into the current settings; a null settings value skips both branches, leaves r
        // successful and changes nothing, unlike a null list, which empties its list.
        r = readSettings(v, db.Settings);
      } else if (!v.is_null()) {
        r = typeError(v, key::kSettings, "object");
      }
    } else if (KeyMatches(k, key::kShares)) {
      // No flag pointer: these lists are omitted from output when empty, so a null and an empty
      // array both read back as an empty list.
      r = recordList(v, db.Shares, nullptr, key::kShares, readShare);
    } else if (KeyMatches(k, key::kUploadRequests)) {
      r = recordList(v, db.UploadRequests, nullptr, key::kUploadRequests, readUploadRequest);
    }
    // The first failing key ends the decode; nothing of the partly built db is returned.
    if (!r) return std::move(r).error();
  }
  return db;
}

}  // namespace lanternwick::store
