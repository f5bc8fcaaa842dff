// Helpers that ConfinedDir and the path-based file functions share: turning
// a struct stat into a FileInfo and reading the entries of an open folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

FileInfo InfoFromStat(std::string name, const struct stat& st);

// The entries of the folder open (for reading, not O_PATH) on fd, without "."
// and ".."; links are described, not followed. Entries removed while we read
// are left out. name is the folder as errors should show it.
Result<std::vector<FileInfo>> ReadDirEntries(UniqueFd fd, std::string_view name);

}  // namespace lanternwick::platform
