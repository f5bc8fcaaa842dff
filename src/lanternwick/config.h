// Config is the configuration file's record. Start-up owns the only one: it
// lays the file over the defaults, completes the TLS paths and writes the
// whole record back; the services receive the values they need as fields of
// their server objects and never see the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::app {

struct Config {
  std::string ProductName = "Lanternwick";
  std::string SFTPAddress = ":2022";
  std::string AdminAddress = "127.0.0.1:8080";
  std::string PortalAddress = "127.0.0.1:8443";
  std::string DataDirectory = "./data";  // relative to the working directory
  std::string AdminUser = "admin";
  std::string TLSCert;  // empty: <data>/admin-cert.pem, filled at start-up
  std::string TLSKey;   // empty: <data>/admin-key.pem, filled at start-up

  bool operator==(const Config&) const = default;
};

// Lays the JSON text over cfg. A missing key or null keeps the field, keys
// match without regard to case, unknown keys are ignored. Invalid JSON (an
// empty text included), a top level that is neither an object nor null, or a
// value of the wrong type is an error; cfg may then be partly changed.
platform::Result<> OverlayConfig(std::string_view bytes, Config& cfg);

// The whole record, eight keys in a fixed order, two-space indent, no
// newline after the closing brace.
std::string EncodeConfig(const Config& cfg);

// Reads the file at path over the defaults. A missing file is created with
// the defaults (mode 0600). Errors are whole log lines naming the file.
platform::Result<Config> LoadConfig(const std::filesystem::path& path);

// Writes the record in place: truncated, not atomic; mode 0600 when created.
platform::Result<> SaveConfig(const std::filesystem::path& path, const Config& cfg);

}  // namespace lanternwick::app
