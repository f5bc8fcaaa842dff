// How entries look in NAME and ATTRS replies: attributes with the file-type
// bits in the permissions, and the "ls -l" long name some clients (FileZilla)
// read the entry type from.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "sftp/handlers.h"

namespace lanternwick::sftp {

// Size, uid/gid 0, permissions with type bits, atime = mtime.
Attrs AttrsOf(const FileInfo& fi);
// "-rw-------    1 0        0            1234 Jan  2 15:04 name": the time of
// day within six months of now, the year otherwise; the local zone.
std::string LongName(const FileInfo& fi, std::int64_t nowSec);

}  // namespace lanternwick::sftp
