// Whole-file reads and writes by path, for the program's own files (state,
// backups, configuration, TLS material). Files inside users' folders go
// through ConfinedDir instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.h"
#include "platform/result.h"

namespace lanternwick::platform {

// The whole file. A missing file fails with sysErrno ENOENT.
Result<std::string> ReadFile(const std::filesystem::path& p);
// Truncates and writes in place; mode applies when the file is created.
Result<> WriteFile(const std::filesystem::path& p, std::string_view bytes, mode_t mode = 0600);
// Writes p + ".tmp" (created with mode, or truncated), flushes it to disk
// with fdatasync, then renames it over p. A crash leaves the old or the new
// file, never a torn one. On failure the temporary file is removed.
Result<> WriteFileAtomic(const std::filesystem::path& p, std::string_view bytes, mode_t mode = 0600);
// Creates p and every missing parent with mode; an existing folder is fine.
Result<> MakeDirs(const std::filesystem::path& p, mode_t mode = 0700);
// Status of p following symbolic links; ENOENT when missing (a dangling
// link counts as missing). LstatPath describes a final link itself.
Result<FileInfo> StatPath(const std::filesystem::path& p);
Result<FileInfo> LstatPath(const std::filesystem::path& p);
// Entries of a folder (no "." or ".."), links described, not followed.
Result<std::vector<FileInfo>> ListDir(const std::filesystem::path& p);
Result<> RemoveFile(const std::filesystem::path& p);
Result<> Chmod(const std::filesystem::path& p, mode_t mode);
// Writes all of bytes to an open file, retrying short writes; name is for
// the error text only.
Result<> WriteAll(int fd, std::string_view bytes, std::string_view name);
// Positioned I/O on an open file, leaving its file position alone; name is
// for the error text only. ReadAt fills buf until it is full or the file
// ends and returns the count (0 at or past the end). WriteAt writes all of
// bytes at offset (at the end when the file was opened with O_APPEND).
// Offsets or ends beyond the largest file offset fail with EINVAL.
Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset, std::string_view name);
Result<> WriteAt(int fd, std::string_view bytes, std::uint64_t offset, std::string_view name);
// Cuts or extends an open file to size bytes.
Result<> TruncateFd(int fd, std::uint64_t size, std::string_view name);
// Sets the permission bits of an open file (not an O_PATH descriptor).
Result<> ChmodFd(int fd, mode_t mode, std::string_view name);
// p made absolute against the working directory, lexically cleaned.
Result<std::filesystem::path> Absolute(const std::filesystem::path& p);

}  // namespace lanternwick::platform
