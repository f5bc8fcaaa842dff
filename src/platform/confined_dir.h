// ConfinedDir holds an open descriptor of one folder and reaches everything
// beneath it through openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): the
// kernel refuses "..", absolute names and symbolic links that lead out, and
// follows links that stay inside. Changes (mkdir, remove, rename) open the
// parent that way and act on the last name alone. No name given here is ever
// joined into a path string and opened.
//
// Names are relative, "/"-separated; "" and "." mean the folder itself.
// Escapes come back as errors whose sysErrno is EXDEV (the kernel's answer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

// What the file system says about one entry, without the OS struct.
struct FileInfo {
  std::string name;          // last element only (listing) or as asked (stat)
  std::int64_t size = 0;
  std::uint32_t mode = 0;    // permission bits (0777 part) of the entry
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  std::int64_t mtimeSec = 0; // modification time, Unix seconds
  std::int32_t mtimeNsec = 0;
};

class ConfinedDir {
 public:
  // Opens dir (which must exist and be a folder) as the confinement root.
  static Result<ConfinedDir> Open(const std::filesystem::path& dir);

  // Opens rel beneath the folder with open(2) flags; mode applies with O_CREAT.
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0600) const;
  // A confined handle on the sub-folder rel (which must exist).
  Result<ConfinedDir> OpenDir(std::string_view rel) const;
  // Creates one folder; EEXIST when it is there.
  Result<> MakeDir(std::string_view rel, mode_t mode = 0700) const;
  // Creates rel and every missing parent; an existing folder is no error.
  Result<> MakeDirAll(std::string_view rel, mode_t mode = 0700) const;
  // Removes a file, a symbolic link (not its target) or an empty folder.
  Result<> Remove(std::string_view rel) const;
  // Renames within the folder, replacing a file at `to`.
  Result<> Rename(std::string_view from, std::string_view to) const;
  // Status following links that stay inside; Lstat describes a link itself.
  Result<FileInfo> Stat(std::string_view rel) const;
  Result<FileInfo> Lstat(std::string_view rel) const;
  // The entries of the folder rel, without "." and "..", in no set order;
  // links are described, not followed.
  Result<std::vector<FileInfo>> List(std::string_view rel) const;
  // Sets the permission bits of rel (following links that stay inside).
  Result<> Chmod(std::string_view rel, mode_t mode) const;

  int Fd() const { return dir.Get(); }

 private:
  explicit ConfinedDir(UniqueFd fd) : dir(std::move(fd)) {}
  UniqueFd dir;  // O_PATH | O_DIRECTORY
};

}  // namespace lanternwick::platform
