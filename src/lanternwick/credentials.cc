/*
 * Writes the first start's administrator credentials into the data directory and builds the banner
 * that announces where they are. The file is opened through a ConfinedDir handle on the data
 * directory, forced to mode 0600 and then filled with the username and password lines. Each
 * failure becomes a StepError naming the full path. The banner carries the admin address and the
 * stored path, never the password.
 */
#include "lanternwick/credentials.h"

#include <fcntl.h>

#include "lanternwick/step_error.h"
#include "platform/confined_dir.h"
#include "platform/files.h"

namespace lanternwick::app {
namespace {

using platform::Result;

constexpr std::string_view kRule = "====================================================";

}  // namespace

Result<> writeInitialCredentials(const std::filesystem::path& dataDir, std::string_view username,
                                 std::string_view password) {
  std::string content = "Username: ";
  content += username;
  content += "\nPassword: ";
  content += password;
  content += "\n";

  // path only feeds error text and the chmod message; the open itself goes through root by the
  // bare file name.
  const auto path = dataDir / kInitialPasswordFile;
  auto root = platform::ConfinedDir::Open(dataDir);
  if (!root) return StepError("write initial credentials", path, root.error());
  auto file = root->OpenFile(kInitialPasswordFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) return StepError("write initial credentials", path, file.error());
  // The creation mode only applies to a new file; narrow an older one too.
  if (auto c = platform::ChmodFd(file->Get(), 0600, path.native()); !c) {
    return StepError("write initial credentials", path, c.error());
  }
  // O_TRUNC emptied the file at open, so a longer earlier content leaves no tail behind.
  if (auto w = platform::WriteAll(file->Get(), content, path.native()); !w) {
    return StepError("write initial credentials", path, w.error());
  }
  return {};
}

std::string InitialCredentialsBanner(std::string_view adminAddress,
                                     const std::filesystem::path& storedAt) {
  std::string b;
  b += kRule;
  b += "\nLanternwick initial administrator credentials created\n";
  b += "URL:      https://";
  b += adminAddress;
  b += "\nStored at: ";
  b += storedAt.string();
  b += "\nChange this password immediately after signing in.\n";
  b += kRule;
  b += "\n";
  return b;
}

}  // namespace lanternwick::app
