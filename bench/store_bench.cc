// What one state change costs at the largest state the caps allow (2000
// events, 5000 shares, 5000 upload requests, 200 accounts), beside a peer:
// the same records written with nlohmann's own indented dump, and the bare
// file work (temporary file, fdatasync, rename) that any durable save pays.
//
//   build/bench/store_bench [--benchmark_filter=...]
// Set LANTERNWICK_BENCH_DIR to measure on another file system (default /tmp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/files.h"
#include "store/records.h"
#include "store/store.h"

namespace {

using namespace lanternwick;
namespace fs = std::filesystem;

// Builds the state at the caps once per benchmark. It has 200 users, each with one key line, and
// 2000 events whose user cycles through the 200 names and whose path cycles through four quarters.
// It also has 5000 shares and 5000 upload requests spread over the same users. Every timestamp
// comes from a single Now() reading.
store::Database fullDatabase() {
  store::Database db;
  const platform::Time t = platform::Now();
  // A fixed hash-shaped string, reused below as each user's password hash, so every user line
  // carries the same length of text.
  db.AdminHash = "$2a$10$abcdefghijklmnopqrstuuWc6Wy9M2a0bX3QoSxwS2xg6mZ9Mdc1W";
  for (int i = 0; i < 200; ++i) {
    db.Users.push_back({"user" + std::to_string(i), db.AdminHash,
                        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx0ZXN0a2V5bWF0ZXJpYWwxMjM0NTY3ODkw user@host"},
                        "user" + std::to_string(i), 0, 0, false, true, t});
  }
  for (int i = 0; i < 2000; ++i) {
    // The path holds "&", "<" and ">" and the remote port runs from 40000 to 41999, so no two
    // events are identical.
    db.Events.push_back({t, "user" + std::to_string(i % 200), "write",
                         "/reports/2024/q" + std::to_string(i % 4) + "/summary & notes <draft>.pdf",
                         "127.0.0.1:" + std::to_string(40000 + i), "ok"});
  }
  for (int i = 0; i < 5000; ++i) {
    // Adding i to 1000000000000000000 gives a 19-digit suffix, for example
    // "tok1000000000000000000" for i = 0. Each share's download count is its index.
    db.Shares.push_back({"tok" + std::to_string(1000000000000000000LL + i), "user" + std::to_string(i % 200),
                         "file-" + std::to_string(i) + ".bin", t, t, i, false});
    db.UploadRequests.push_back({"req" + std::to_string(1000000000000000000LL + i),
                                 "user" + std::to_string(i % 200), t, t, platform::Time{}, ""});
  }
  db.usersNull = db.eventsNull = false;
  return db;
}

// Writes the same records as an ordered_json tree. Insertion order is kept, so the dump lists keys
// in the order written here. Times pass through FormatRFC3339Nano, and settings are two constants
// rather than values from db.
nlohmann::ordered_json peerJson(const store::Database& db) {
  using J = nlohmann::ordered_json;
  auto time = [](const platform::Time& t) { return platform::FormatRFC3339Nano(t); };
  J root;
  root["admin_hash"] = db.AdminHash;
  J users = J::array();
  for (const auto& u : db.Users) {
    // Seven fields per user; the two numeric fields that fullDatabase sets to 0 are not written.
    users.push_back({{"username", u.Username}, {"password_hash", u.PasswordHash},
                     {"authorized_keys", u.AuthorizedKeys}, {"root", u.Root},
                     {"read_only", u.ReadOnly}, {"enabled", u.Enabled}, {"created_at", time(u.CreatedAt)}});
  }
  root["users"] = std::move(users);
  J events = J::array();
  for (const auto& e : db.Events) {
    events.push_back({{"time", time(e.Time)}, {"username", e.Username}, {"action", e.Action},
                      {"path", e.Path}, {"remote", e.Remote}, {"result", e.Result}});
  }
  root["events"] = std::move(events);
  root["settings"] = {{"default_max_upload_mb", 100}, {"default_quota_mb", 1024}};
  J shares = J::array();
  for (const auto& s : db.Shares) {
    shares.push_back({{"token", s.Token}, {"username", s.Username}, {"file_name", s.FileName},
                      {"created_at", time(s.CreatedAt)}, {"expires_at", time(s.ExpiresAt)},
                      {"downloads", s.Downloads}, {"revoked", s.Revoked}});
  }
  root["shares"] = std::move(shares);
  J reqs = J::array();
  for (const auto& r : db.UploadRequests) {
    reqs.push_back({{"token", r.Token}, {"username", r.Username}, {"created_at", time(r.CreatedAt)},
                    {"expires_at", time(r.ExpiresAt)}, {"used_at", time(r.UsedAt)}});
  }
  root["upload_requests"] = std::move(reqs);
  return root;
}

// Uses LANTERNWICK_BENCH_DIR, or /tmp when it is unset, and removes any leftover folder first so
// each run starts empty. These std::filesystem calls throw on failure, since no error_code is
// passed.
fs::path benchDir(const char* name) {
  const char* base = std::getenv("LANTERNWICK_BENCH_DIR");
  fs::path dir = fs::path(base ? base : "/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_EncodeState(benchmark::State& st) {
  // Built before the loop, so only encoding is timed.
  const store::Database db = fullDatabase();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = store::EncodeDatabase(db);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // file_bytes is the size of the last output; throughput counts that size once per iteration.
  st.counters["file_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}
BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond);

// Peer: the same records through nlohmann (build the tree, dump(2)); no
// extra escaping, so it does less than the state file needs.
void BM_EncodeState_PeerNlohmann(benchmark::State& st) {
  const store::Database db = fullDatabase();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string out = peerJson(db).dump(2);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["file_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}
BENCHMARK(BM_EncodeState_PeerNlohmann)->Unit(benchmark::kMillisecond);

void BM_DecodeState(benchmark::State& st) {
  // Encoded once; each iteration decodes the same text.
  const std::string text = store::EncodeDatabase(fullDatabase());
  for (auto _ : st) {
    auto db = store::DecodeDatabase(text);
    if (!db) st.SkipWithError(db.error().message.c_str());
    benchmark::DoNotOptimize(db);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * st.iterations());
}
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond);

// Peer: parsing alone, without reading the values into records.
void BM_DecodeState_PeerNlohmannParse(benchmark::State& st) {
  const std::string text = store::EncodeDatabase(fullDatabase());
  for (auto _ : st) {
    // Parses the output of EncodeDatabase, so both decode benchmarks read identical bytes.
    auto j = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * st.iterations());
}
BENCHMARK(BM_DecodeState_PeerNlohmannParse)->Unit(benchmark::kMillisecond);

// One audit event at the caps: serialise, write state.json.tmp, fdatasync,
// rename, write the backup, list and prune the backup folder.
void BM_AuditAtCaps(benchmark::State& st) {
  const fs::path dir = benchDir("lanternwick-bench-audit");
  const std::string text = store::EncodeDatabase(fullDatabase());
  (void)platform::WriteFile(dir / "state.json", text);
  auto opened = store::Store::Open(dir / "state.json");
  if (!opened) {
    st.SkipWithError(opened.error().message.c_str());
    return;
  }
  for (auto _ : st) {
    // Each iteration audits through the same open store, so the timing covers whatever Audit
    // writes to disk each time.
    opened->store->Audit({{}, "bench", "write", "/a/b.txt", "127.0.0.1:1", "ok"});
  }
  fs::remove_all(dir);
}
// Wall-clock timing, because time spent blocked on the disk sync does not count as CPU time of the
// benchmark thread.
BENCHMARK(BM_AuditAtCaps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer floor: the same bytes through the bare durable write alone.
void BM_AuditAtCaps_PeerBareDurableWrite(benchmark::State& st) {
  const fs::path dir = benchDir("lanternwick-bench-write");
  const std::string text = store::EncodeDatabase(fullDatabase());
  for (auto _ : st) {
    // The same encoded bytes on every pass. The loop stops at the first failure and reports its
    // message.
    if (auto r = platform::WriteFileAtomic(dir / "state.json", text); !r) {
      st.SkipWithError(r.error().message.c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_AuditAtCaps_PeerBareDurableWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies main, which handles flags such as --benchmark_filter and runs every benchmark
// registered above.
BENCHMARK_MAIN();
