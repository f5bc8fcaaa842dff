/*
 * Maps errno values to SFTP status codes and pages a vector of entries into caller buffers.
 */
#include "sftp/handlers.h"

#include <algorithm>
#include <cerrno>

namespace lanternwick::sftp {

std::uint32_t sftpStatus(const Error& e) {
  switch (e.sysErrno) {
    case ENOENT: return kStatusNoSuchFile;
    case EACCES:
    case EPERM: return kStatusPermissionDenied;
    default: return kStatusFailure;
  }
}

// Copies at most buf.size() entries, starting at offset. End is flagged only on a short page, so
// 10 entries read 5 at a time need a third, empty call to report the end.
Lister::Page VectorLister::ListAt(std::span<FileInfo> buf, std::uint64_t offset) {
  if (offset >= entries.size()) return {0, true};
  const std::size_t from = static_cast<std::size_t>(offset);
  const std::size_t n = std::min(buf.size(), entries.size() - from);
  std::copy_n(entries.begin() + static_cast<std::ptrdiff_t>(from), n, buf.begin());
  return {n, n < buf.size()};
}

}  // namespace lanternwick::sftp
