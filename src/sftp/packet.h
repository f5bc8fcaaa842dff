// The SFTP wire format: big-endian integers and length-prefixed strings in
// packets framed by a 4-byte length. Reader checks every length before it
// moves, and a refused read leaves its position where it was; Writer appends
// to a string and patches the frame length when the packet is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "sftp/handlers.h"

namespace lanternwick::sftp {

// Longest packet body we accept (the 4-byte length word not counted), as in
// OpenSSH: a client cannot make us hold more than this for one request.
inline constexpr std::uint32_t kMaxPacket = 256 * 1024;
// Longest READ answer and WRITE payload we offer: a packet minus room for
// its header, as OpenSSH advertises.
inline constexpr std::uint32_t kMaxReadLength = kMaxPacket - 1024;
inline constexpr std::uint32_t kMaxPath = 8192;  // bytes of one path
inline constexpr std::uint32_t kMaxName = 1024;  // bytes of an extension name

// Packet types.
enum : std::uint8_t {
  kFxpInit = 1, kFxpVersion = 2, kFxpOpen = 3, kFxpClose = 4, kFxpRead = 5, kFxpWrite = 6,
  kFxpLstat = 7, kFxpFstat = 8, kFxpSetstat = 9, kFxpFsetstat = 10, kFxpOpendir = 11,
  kFxpReaddir = 12, kFxpRemove = 13, kFxpMkdir = 14, kFxpRmdir = 15, kFxpRealpath = 16,
  kFxpStat = 17, kFxpRename = 18, kFxpReadlink = 19, kFxpSymlink = 20,
  kFxpStatus = 101, kFxpHandle = 102, kFxpData = 103, kFxpName = 104, kFxpAttrs = 105,
  kFxpExtended = 200, kFxpExtendedReply = 201,
};

inline std::uint32_t loadBe32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 |
         std::uint32_t{u[3]};
}

// One whole packet body off the front of inbox; nullopt while incomplete.
// Fails on a length of 0 or over kMaxPacket.
Result<std::optional<std::string>> nextPacket(std::string& inbox);

class Reader {
 public:
  explicit Reader(std::string_view body) : rest(body) {}
  Result<std::uint8_t> U8();
  Result<std::uint32_t> U32();
  Result<std::uint64_t> U64();
  // A string of at most maxLen bytes.
  Result<std::string_view> String(std::uint32_t maxLen);
  // A string of at most maxLen bytes with no NUL inside.
  Result<std::string_view> Path(std::uint32_t maxLen = kMaxPath);
  // Attributes as open, setstat, fsetstat and mkdir carry them; extended
  // pairs are read and dropped.
  Result<Attrs> ReadAttrs();
  std::size_t Left() const { return rest.size(); }

 private:
  std::string_view rest;
};

class Writer {
 public:
  // Starts a packet of type at the end of out; Finish sets its length.
  Writer(std::string& out, std::uint8_t type);
  void U8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void String(std::string_view s);
  void WriteAttrs(const Attrs& a);
  void Finish();

 private:
  std::string& out;
  std::size_t start;
};

}  // namespace lanternwick::sftp
