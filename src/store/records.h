// The records of the state and their JSON form in state.json.
//
// Records are plain values; a copy shares nothing with the original. The
// state file writes each record's keys in field order and omits the keys
// noted below when they are empty. Reading matches keys without regard to
// letter case, ignores unknown keys, leaves a field at its zero value for a
// missing key or null, and fails on a value of the wrong JSON type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace lanternwick::store {

using platform::Result;
using platform::Time;

struct User {
  std::string Username;
  std::string PasswordHash;                 // bcrypt, "$2a$10$..."
  std::vector<std::string> AuthorizedKeys;  // omitted when empty
  std::string Root;                         // under <data>/files
  std::int64_t MaxUploadMB = 0;             // 0: the default applies; omitted when 0
  std::int64_t QuotaMB = 0;                 // 0: the default applies; omitted when 0
  bool ReadOnly = false;
  bool Enabled = false;
  Time CreatedAt;
};

struct Settings {
  std::int64_t DefaultMaxUploadMB = 0;
  std::int64_t DefaultQuotaMB = 0;
  std::vector<std::string> AllowedExtensions;  // omitted when empty
  std::vector<std::string> BlockedExtensions;  // omitted when empty
};

struct AuditEvent {
  platform::Time Time;  // set by the store when it records the event
  std::string Username;
  std::string Action;
  std::string Path;    // omitted when empty
  std::string Remote;  // omitted when empty
  std::string Result;
};

struct Share {
  std::string Token;
  std::string Username;
  std::string FileName;
  platform::Time CreatedAt;
  platform::Time ExpiresAt;
  std::int64_t Downloads = 0;
  bool Revoked = false;
};

struct UploadRequest {
  std::string Token;
  std::string Username;
  platform::Time CreatedAt;
  platform::Time ExpiresAt;
  platform::Time UsedAt;     // the zero time until used; always written
  std::string UploadedFile;  // omitted when empty
};

struct Database {
  std::string AdminHash;
  std::string AdminTOTPSecret;                   // omitted when empty; empty: MFA off
  std::vector<std::string> AdminRecoveryHashes;  // omitted when empty
  std::vector<User> Users;
  std::vector<AuditEvent> Events;  // oldest first
  store::Settings Settings;
  std::vector<Share> Shares;                  // oldest first; omitted when empty
  std::vector<UploadRequest> UploadRequests;  // oldest first; omitted when empty

  // "users" and "events" are written null while the list has never held an
  // element, and [] once it held some that were all removed. A file's []
  // reads back as not null, its null or a missing key as null.
  bool usersNull = true;
  bool eventsNull = true;
};

// The state file text of db: two-space indent, no newline at the end.
std::string EncodeDatabase(const Database& db);
// Reads state file text. A top-level null is an empty state; the error names
// the field, e.g. "json: cannot read number into users.enabled (want bool)".
Result<Database> DecodeDatabase(std::string_view bytes);

}  // namespace lanternwick::store
