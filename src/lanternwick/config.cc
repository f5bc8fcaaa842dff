/*
 * Reads and writes the configuration record as a JSON object through one table that pairs each key
 * with a Config string member, so parsing and encoding stay in step. LoadConfig lays an existing
 * file over the defaults, or writes the defaults when the file is missing. SaveConfig writes the
 * encoded record with mode 0600. Failures from the file calls are wrapped by StepError with the
 * step and the path.
 */
#include "lanternwick/config.h"

#include <cerrno>

#include "lanternwick/step_error.h"
#include "platform/files.h"
#include "platform/json.h"

namespace lanternwick::app {
namespace {

using platform::Result;

// One row per key, in the order the file is written.
struct Field {
  std::string_view tag;
  // A pointer to member, applied as cfg.*member, lets a single loop read or write every field.
  std::string Config::*member;
};
constexpr Field kFields[] = {
    {"product_name", &Config::ProductName},
    {"sftp_address", &Config::SFTPAddress},
    {"admin_address", &Config::AdminAddress},
    {"portal_address", &Config::PortalAddress},
    {"data_directory", &Config::DataDirectory},
    {"admin_user", &Config::AdminUser},
    {"tls_cert", &Config::TLSCert},
    {"tls_key", &Config::TLSKey},
};

}  // namespace

Result<> OverlayConfig(std::string_view bytes, Config& cfg) {
  auto doc = platform::ParseJson(bytes);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};  // "null" sets nothing, as an absent key does
  if (!doc->is_object()) {
    const std::string kind = doc->is_boolean() ? "bool" : doc->type_name();
    return platform::Fail("json: cannot read " + kind + " into config (want object)");
  }
  // Keys are applied in the file's order, so of two spellings of one key the
  // later wins.
  for (const auto& [key, value] : doc->items()) {
    for (const Field& f : kFields) {
      if (!platform::KeyMatches(key, f.tag)) continue;
      // A value of the wrong type returns at once, so fields applied from earlier keys stay
      // changed.
      if (auto r = platform::ReadString(value, cfg.*f.member, f.tag); !r) return r;
      // Only the first matching row is used; a key that matches no row is skipped.
      break;
    }
  }
  return {};
}

std::string EncodeConfig(const Config& cfg) {
  platform::JsonWriter w;
  w.BeginObject();
  for (const Field& f : kFields) {
    w.Key(f.tag);
    w.String(cfg.*f.member);
  }
  w.EndObject();
  return w.Take();
}

Result<Config> LoadConfig(const std::filesystem::path& path) {
  Config cfg;
  auto bytes = platform::ReadFile(path);
  if (!bytes) {
    // Only a missing file (ENOENT) falls back to the defaults; any other read failure ends
    // loading.
    if (bytes.error().sysErrno != ENOENT) return StepError("load config", path, bytes.error());
    // The defaults are written out so the file exists on the next start; SaveConfig has already
    // wrapped its error.
    if (auto w = SaveConfig(path, cfg); !w) return w.error();
    return cfg;
  }
  if (auto r = OverlayConfig(*bytes, cfg); !r) return StepError("load config", path, r.error());
  return cfg;
}

Result<> SaveConfig(const std::filesystem::path& path, const Config& cfg) {
  if (auto w = platform::WriteFile(path, EncodeConfig(cfg), 0600); !w) {
    return StepError("write config", path, w.error());
  }
  return {};
}

}  // namespace lanternwick::app
