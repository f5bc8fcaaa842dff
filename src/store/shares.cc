#include <cstdint>
#include <limits>
#include <utility>

#include "store/compare.h"
#include "store/store.h"

namespace lanternwick::store {

namespace {

// Drops the oldest records beyond cap; the list is oldest first.
template <class T>
void keepNewest(std::vector<T>& list, std::size_t cap) {
  if (list.size() <= cap) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

bool shareValid(const Share& s, const platform::Time& t) {
  return !s.Revoked && t.Before(s.ExpiresAt);
}

bool requestValid(const UploadRequest& r, const platform::Time& t) {
  return r.UsedAt.IsZero() && t.Before(r.ExpiresAt);
}

}  // namespace

Result<Share> Store::CreateShare(std::string_view username, std::string_view fileName,
                                 std::chrono::nanoseconds lifetime) {
  auto token = randomPassword();  // drawn before mu is taken
  if (!token) return std::move(token).error();
  Share s;
  s.Token = std::move(*token);
  s.Username = username;
  s.FileName = fileName;
  s.CreatedAt = now();
  s.ExpiresAt = platform::AddLocal(s.CreatedAt, lifetime);

  std::unique_lock lock(mu);
  db.Shares.push_back(s);
  keepNewest(db.Shares, kMaxShares);  // valid or not, the oldest go
  if (auto r = saveLocked(); !r) return std::move(r).error();
  return s;
}

std::optional<Share> Store::ShareByToken(std::string_view token) const {
  std::shared_lock lock(mu);
  const platform::Time t = now();
  for (const Share& s : db.Shares) {
    if (constantTimeEqual(s.Token, token) && shareValid(s, t)) return s;
  }
  return std::nullopt;
}

void Store::RecordShareDownload(std::string_view token) {
  std::unique_lock lock(mu);
  for (Share& s : db.Shares) {
    if (constantTimeEqual(s.Token, token)) {
      // An edited file may hold any count; stop at the top, never overflow.
      if (s.Downloads < std::numeric_limits<std::int64_t>::max()) ++s.Downloads;
      break;
    }
  }
  (void)saveLocked();  // saved even when no share matched; failures are not reported
}

Result<UploadRequest> Store::CreateUploadRequest(std::string_view username,
                                                 std::chrono::nanoseconds lifetime) {
  auto token = randomPassword();
  if (!token) return std::move(token).error();
  UploadRequest r;
  r.Token = std::move(*token);
  r.Username = username;
  r.CreatedAt = now();
  r.ExpiresAt = platform::AddLocal(r.CreatedAt, lifetime);

  std::unique_lock lock(mu);
  db.UploadRequests.push_back(r);
  keepNewest(db.UploadRequests, kMaxUploadRequests);
  if (auto saved = saveLocked(); !saved) return std::move(saved).error();
  return r;
}

std::optional<UploadRequest> Store::UploadRequestByToken(std::string_view token) const {
  std::shared_lock lock(mu);
  const platform::Time t = now();
  for (const UploadRequest& r : db.UploadRequests) {
    if (constantTimeEqual(r.Token, token) && requestValid(r, t)) return r;
  }
  return std::nullopt;
}

bool Store::CompleteUploadRequest(std::string_view token, std::string_view storedFileName) {
  // Test and mark under one exclusive hold, so a request completes once.
  std::unique_lock lock(mu);
  const platform::Time t = now();
  for (UploadRequest& r : db.UploadRequests) {
    if (!constantTimeEqual(r.Token, token) || !requestValid(r, t)) continue;
    r.UsedAt = t;
    r.UploadedFile = storedFileName;
    (void)saveLocked();  // not reported: the file has arrived either way
    return true;
  }
  return false;
}

}  // namespace lanternwick::store
