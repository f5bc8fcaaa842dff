// The first start's administrator credentials: a file in the data directory
// holding the generated password, and the banner that tells the operator
// where it is. The password is never printed or logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::app {

inline constexpr std::string_view kInitialPasswordFile = "initial-admin-password.txt";

// Writes "Username: %s\nPassword: %s\n" to <dataDir>/initial-admin-password.txt
// through a handle confined to dataDir, so a link named like the file that
// leads out of it fails instead of being followed. The file is created or
// truncated and left with mode 0600 even when it existed with wider bits.
platform::Result<> writeInitialCredentials(const std::filesystem::path& dataDir,
                                           std::string_view username,
                                           std::string_view password);

// The six lines printed after the file was written; storedAt is its
// absolute path.
std::string InitialCredentialsBanner(std::string_view adminAddress,
                                     const std::filesystem::path& storedAt);

}  // namespace lanternwick::app
