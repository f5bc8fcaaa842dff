// The four handler roles an SFTP request server calls (file reader, file
// writer, command handler, lister) and the records passed between them. The
// request server knows nothing of users, audit or policy: a service plugs
// those in by implementing Handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_dir.h"
#include "platform/result.h"

namespace lanternwick::sftp {

using platform::Error;
using platform::FileInfo;
using platform::Result;

// Open flags (pflags) as the client sends them.
inline constexpr std::uint32_t kFxfRead = 0x01;
inline constexpr std::uint32_t kFxfWrite = 0x02;
inline constexpr std::uint32_t kFxfAppend = 0x04;
inline constexpr std::uint32_t kFxfCreat = 0x08;
inline constexpr std::uint32_t kFxfTrunc = 0x10;
inline constexpr std::uint32_t kFxfExcl = 0x20;

// Attribute flags and the attributes a client may send with open or setstat.
inline constexpr std::uint32_t kAttrSize = 0x01;
inline constexpr std::uint32_t kAttrUidGid = 0x02;
inline constexpr std::uint32_t kAttrPermissions = 0x04;
inline constexpr std::uint32_t kAttrAcModTime = 0x08;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;

struct Attrs {
  std::uint32_t flags = 0;  // which of the fields below were sent
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t permissions = 0;
  std::uint32_t atime = 0, mtime = 0;
};

// What the request server hands to a handler. Paths are absolute and
// lexically clean against "/", except for "Symlink", whose filepath is the
// link's target text exactly as the client sent it.
struct Request {
  std::string method;    // "Get", "Put", "Setstat", "Rename", "Remove", "Mkdir",
                         // "Rmdir", "Symlink", "Link", "List", "Stat", "Readlink"
  std::string filepath;  // the request path
  std::string target;    // "Rename", "Link", "Symlink": the second path, else ""
  std::uint32_t pflags = 0;  // "Get", "Put": the client's open flags (kFxf...)
  Attrs attrs;               // "Get", "Put", "Setstat": the client's attributes
};

// An opened operating-system file, read and written at offsets the client
// names. Closed when destroyed. Calls come from one thread at a time.
class File {
 public:
  virtual ~File() = default;
  // Up to buf.size() bytes at offset; 0 means end of file.
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::uint64_t offset) = 0;
  // All of data at offset (at the end when the file was opened to append).
  virtual Result<> WriteAt(std::string_view data, std::uint64_t offset) = 0;
};

// An ordered list of entries, paged by the request server.
class Lister {
 public:
  struct Page {
    std::size_t count = 0;  // entries copied into the buffer
    bool end = false;       // no entries follow these
  };
  virtual ~Lister() = default;
  // Copies entries from offset (entries already sent) into buf, as many as
  // fit; end is set when fewer than buf.size() were copied.
  virtual Page ListAt(std::span<FileInfo> buf, std::uint64_t offset) = 0;
};

// A lister over a list it holds.
class VectorLister final : public Lister {
 public:
  explicit VectorLister(std::vector<FileInfo> entries) : entries(std::move(entries)) {}
  Page ListAt(std::span<FileInfo> buf, std::uint64_t offset) override;

 private:
  std::vector<FileInfo> entries;
};

// The four roles. Errors become status packets through sftpStatus.
class Handlers {
 public:
  virtual ~Handlers() = default;
  virtual Result<std::unique_ptr<File>> Fileread(const Request& r) = 0;
  virtual Result<std::unique_ptr<File>> Filewrite(const Request& r) = 0;
  virtual Result<> Filecmd(const Request& r) = 0;
  // "List": the folder's entries; "Stat": one entry describing the path;
  // "Readlink": one entry whose name is the link's target text.
  virtual Result<std::unique_ptr<Lister>> Filelist(const Request& r) = 0;
};

// SFTP status codes.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusEOF = 1;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;
inline constexpr std::uint32_t kStatusPermissionDenied = 3;
inline constexpr std::uint32_t kStatusFailure = 4;
inline constexpr std::uint32_t kStatusBadMessage = 5;
inline constexpr std::uint32_t kStatusOpUnsupported = 8;

// ENOENT → no such file; EACCES or EPERM → permission denied; else failure.
// Refusals of our own (sysErrno 0) are failures.
std::uint32_t sftpStatus(const Error& e);

}  // namespace lanternwick::sftp
