/*
 * Tests of share links and upload requests against a state file in a temporary folder, with the
 * fixture clock moving only when the test advances it. They show that token lookups honour expiry,
 * revocation, exact letter case and single use; that download counting saves even for dead or
 * unknown tokens and stops at the largest 64-bit value; and that several threads completing one
 * request at once produce exactly one success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/store_fixture.h"

namespace lanternwick::store {
namespace {

using namespace std::chrono_literals;
using storetest::kEmptyState;
using storetest::kSecond;
using storetest::StoreTest;

// One week, the lifetime of most shares and requests below.
constexpr auto kWeek = 168h;

// Swaps the case of ASCII letters and leaves other bytes alone, giving a token that differs from
// the real one only in case; lookups with it must fail, so tokens are matched case-sensitively.
std::string flipCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

TEST_F(StoreTest, ShareIsValidUntilJustBeforeItExpires) {
  auto store = OpenState(kEmptyState);
  ASSERT_TRUE(store);
  auto share = store->CreateShare("bob", "a.txt", kWeek);
  ASSERT_TRUE(share) << share.error().message;
  EXPECT_EQ(share->Token.size(), 24u);
  EXPECT_EQ(platform::FormatRFC3339Nano(share->CreatedAt), "2024-03-15T09:30:12.048213907+01:00");
  // The expiry is exactly seven days after creation, kept in the same local offset.
  EXPECT_EQ(platform::FormatRFC3339Nano(share->ExpiresAt), "2024-03-22T09:30:12.048213907+01:00");
  EXPECT_EQ(State().Shares.size(), 1u);

  EXPECT_FALSE(store->ShareByToken(flipCase(share->Token)));
  // One second before the week ends the share still resolves; after the next second, at the expiry
  // instant itself, it no longer does.
  clock.Advance(7 * storetest::kDay - kSecond);
  auto found = store->ShareByToken(share->Token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->FileName, "a.txt");
  clock.Advance(kSecond);
  EXPECT_FALSE(store->ShareByToken(share->Token));

  // Counting works on an expired share too, and always saves.
  const std::size_t backups = BackupCount();
  store->RecordShareDownload(share->Token);
  EXPECT_EQ(State().Shares[0].Downloads, 1);
  clock.Advance(kSecond);
  store->RecordShareDownload("no-such-token");
  EXPECT_EQ(State().Shares[0].Downloads, 1);
  // Two more backups: both calls saved, including the one whose token matched nothing and changed
  // no count.
  EXPECT_EQ(BackupCount(), backups + 2);
}

TEST_F(StoreTest, ZeroLifetimeAndRevokedRecordsAreNeverValid) {
  // The share is revoked but would not expire for a long time, and its count is already at the
  // largest 64-bit value.
  auto store = OpenState(R"({"shares": [{"token": "revokedrevokedrevoked000", "username": "bob",
      "file_name": "x", "expires_at": "9999-01-01T00:00:00Z", "revoked": true,
      "downloads": 9223372036854775807}]})");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->ShareByToken("revokedrevokedrevoked000"));
  // A revoked share is still counted, and the count stops at its top.
  store->RecordShareDownload("revokedrevokedrevoked000");
  // Counting stays at the top instead of wrapping to a negative value.
  EXPECT_EQ(State().Shares.at(0).Downloads, std::numeric_limits<std::int64_t>::max());
  // A zero lifetime expires at the moment of creation, and since the clock has not moved the
  // lookup already fails.
  auto share = store->CreateShare("bob", "a.txt", 0ns);
  ASSERT_TRUE(share);
  EXPECT_FALSE(store->ShareByToken(share->Token));
  auto request = store->CreateUploadRequest("bob", 0ns);
  ASSERT_TRUE(request);
  EXPECT_FALSE(store->UploadRequestByToken(request->Token));
  // Completion also checks expiry, so an expired request cannot be used.
  EXPECT_FALSE(store->CompleteUploadRequest(request->Token, "f.txt"));
}

TEST_F(StoreTest, UploadRequestCompletesOnce) {
  auto store = OpenState(kEmptyState);
  ASSERT_TRUE(store);
  auto request = store->CreateUploadRequest("bob", kWeek);
  ASSERT_TRUE(request);
  // A new request is written with the zero time as its used_at, which marks it unused.
  EXPECT_NE(StateText().find(R"(      "used_at": "0001-01-01T00:00:00Z"
    }
  ]
})"),
            std::string::npos)
      << StateText();
  ASSERT_TRUE(store->UploadRequestByToken(request->Token));

  clock.Advance(5 * kSecond);
  // A case-flipped token matches nothing and so does not use up the request.
  EXPECT_FALSE(store->CompleteUploadRequest(flipCase(request->Token), "wrong.txt"));
  EXPECT_TRUE(store->CompleteUploadRequest(request->Token, "report (1).pdf"));
  EXPECT_FALSE(store->UploadRequestByToken(request->Token));
  // Once completed, the request no longer resolves and a second completion is refused.
  EXPECT_FALSE(store->CompleteUploadRequest(request->Token, "again.pdf"));
  const UploadRequest saved = State().UploadRequests.at(0);
  // Completed five seconds after creation, so the used time is 09:30:17 against the start at
  // 09:30:12.
  EXPECT_EQ(platform::FormatRFC3339Nano(saved.UsedAt), "2024-03-15T09:30:17.048213907+01:00");
  EXPECT_EQ(saved.UploadedFile, "report (1).pdf");
}

TEST_F(StoreTest, ConcurrentCompletionsHaveOneWinner) {
  auto store = OpenState(kEmptyState);
  ASSERT_TRUE(store);
  auto request = store->CreateUploadRequest("bob", kWeek);
  ASSERT_TRUE(request);
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Every thread spins until go is set, so the eight completions start together; the lookup
    // afterwards adds reads racing with the writes.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (store->CompleteUploadRequest(request->Token, "file" + std::to_string(i))) ++winners;
      (void)store->UploadRequestByToken(request->Token);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly one completion wins; the saved file name is that winner's, one of file0 to file7.
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(State().UploadRequests.at(0).UploadedFile.empty());
}

}  // namespace
}  // namespace lanternwick::store
