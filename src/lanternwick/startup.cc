#include "lanternwick/startup.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lanternwick/config.h"
#include "lanternwick/credentials.h"
#include "lanternwick/options.h"
#include "lanternwick/step_error.h"
#include "lanternwick/tls_cert.h"
#include "platform/files.h"
#include "platform/log.h"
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

// Starts the SFTP service, the console and the portal on tasks of their own
// and waits for the first of them to stop. The services are not built yet,
// so start-up ends here with success.
int startServices(const Config& /*cfg*/, const fs::path& /*dataDir*/, store::Store& /*st*/) {
  return 0;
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

  return startServices(cfg, dataDir, *opened->store);
}

}  // namespace lanternwick::app
