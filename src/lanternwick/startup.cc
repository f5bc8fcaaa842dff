#include "lanternwick/startup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/server.h"
#include "lanternwick/config.h"
#include "lanternwick/credentials.h"
#include "lanternwick/options.h"
#include "lanternwick/step_error.h"
#include "lanternwick/tls_cert.h"
#include "platform/files.h"
#include "platform/log.h"
#include "sftpserver/server.h"
#include "store/store.h"

namespace lanternwick::app {
namespace {

namespace fs = std::filesystem;

constexpr int kExitFailure = 1;

void writeOut(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int fatal(const platform::Error& e) {
  platform::LogLine(e.message);
  return kExitFailure;
}

// The first errors of the services, in the order they came. Each service
// puts at most one error, and there is room for all three, so a service
// never waits on the main thread.
class ErrorQueue {
 public:
  explicit ErrorQueue(std::size_t capacity) : capacity(capacity) {}
  void Put(platform::Error e) {
    {
      std::lock_guard lock(mu);
      if (errors.size() == capacity) return;  // cannot happen with one error per service
      errors.push_back(std::move(e));
    }
    ready.notify_one();
  }
  platform::Error Take() {
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return !errors.empty(); });
    platform::Error e = std::move(errors.front());
    errors.pop_front();
    return e;
  }

 private:
  std::mutex mu;
  std::condition_variable ready;
  std::deque<platform::Error> errors;  // guarded by mu
  const std::size_t capacity;
};

constexpr std::size_t kServiceCount = 3;  // SFTP, console, portal

// Runs one service on a thread of its own. Its log line is written first,
// on the calling thread, so the line is there even when binding fails and
// the lines of all services come in the order they were started, before
// any service's error. ListenAndServe's return is always the error that
// ended the service.
template <class Serve>
void startService(ErrorQueue& errors, std::string_view line, Serve serve) {
  platform::LogLine(line);
  std::thread([&errors, serve = std::move(serve)]() mutable {
    auto r = serve();
    errors.Put(r ? platform::Fail("service stopped") : std::move(r).error());
  }).detach();
}

// Starts the services, each on a thread of its own, and waits for the first
// of them to stop. The servers and the store are shared with those threads
// for the life of the process, so they are never destroyed: the first error
// is logged and the process ends at once, without stopping the others.
[[noreturn]] void startServices(const Config& cfg, const fs::path& dataDir, store::Store& st) {
  auto* sftp = new sftpserver::Server();  // lives until the process ends
  sftp->Address = cfg.SFTPAddress;
  sftp->HostKeyPath = (dataDir / "ssh_host_ed25519_key").string();
  sftp->DataRoot = (dataDir / "files").string();
  sftp->Store = &st;

  auto* console = new admin::Server();
  console->Address = cfg.AdminAddress;
  console->AdminUser = cfg.AdminUser;
  console->DataRoot = dataDir.string();
  console->Store = &st;
  console->TLSCert = cfg.TLSCert;
  console->TLSKey = cfg.TLSKey;
  console->InitialPasswordPath = (dataDir / kInitialPasswordFile).string();

  auto* errors = new ErrorQueue(kServiceCount);
  startService(*errors, "SFTP listening on " + cfg.SFTPAddress, [sftp] { return sftp->ListenAndServe(); });
  startService(*errors, "Admin listening on https://" + cfg.AdminAddress,
               [console] { return console->ListenAndServe(); });
  // The portal ("User portal listening on https://...") starts here.

  const platform::Error first = errors->Take();
  platform::LogLine(first.message);
  std::fflush(nullptr);
  // Other threads still serve and use the store: leave without running
  // destructors or exit handlers under them.
  std::_Exit(kExitFailure);
}

}  // namespace

int Run(int argc, const char* const* argv) {
  const std::string_view program = argc > 0 ? argv[0] : "lanternwick";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedOptions parsed = ParseOptions(program, args);
  if (parsed.exitStatus) {
    writeOut(stderr, parsed.stderrText);
    return *parsed.exitStatus;
  }
  const Options& opts = parsed.options;
  if (opts.version) {
    writeOut(stdout, "Lanternwick " + std::string(kVersion) + "\n");
    return 0;
  }

  const fs::path configPath = opts.configPath;
  auto loaded = LoadConfig(configPath);
  if (!loaded) return fatal(loaded.error());
  Config cfg = *std::move(loaded);

  // <data> is resolved once; the record keeps the text as configured.
  auto data = platform::Absolute(cfg.DataDirectory);
  if (!data) return fatal(StepError("resolve data directory", cfg.DataDirectory, data.error()));
  const fs::path dataDir = *data;

  const fs::path filesDir = dataDir / "files";
  if (auto r = platform::MakeDirs(filesDir, 0700); !r) {
    return fatal(StepError("create data directory", filesDir, r.error()));
  }

  // Paths the file gives are kept as written, relative ones included.
  if (cfg.TLSCert.empty()) cfg.TLSCert = (dataDir / "admin-cert.pem").string();
  if (cfg.TLSKey.empty()) cfg.TLSKey = (dataDir / "admin-key.pem").string();
  if (auto r = SaveConfig(configPath, cfg); !r) return fatal(r.error());

  if (auto r = ensureTLSCertificate(cfg.TLSCert, cfg.TLSKey); !r) return fatal(r.error());

  const fs::path statePath = dataDir / "state.json";
  auto opened = store::Store::Open(statePath);
  // The store's errors name the file concerned (state, temporary or backup).
  if (!opened) return fatal(platform::Fail("open state store: " + opened.error().message));

  // Only the start that created the state file gets a password back.
  if (!opened->initialPassword.empty()) {
    if (auto r = writeInitialCredentials(dataDir, cfg.AdminUser, opened->initialPassword); !r) {
      return fatal(r.error());
    }
    writeOut(stdout, InitialCredentialsBanner(cfg.AdminAddress, dataDir / kInitialPasswordFile));
  }

  // The store is shared with the services for the life of the process.
  startServices(cfg, dataDir, *opened->store.release());
}

}  // namespace lanternwick::app
