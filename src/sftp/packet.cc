/*
 * Parses and builds SFTP packets over byte strings. nextPacket cuts whole frames off a growing
 * input buffer. Reader walks one body, and each getter checks the remaining length before
 * consuming anything. Writer appends a frame to an output string and leaves a 4-byte length
 * placeholder that Finish fills in, so every field must be written between construction and
 * Finish.
 */
#include "sftp/packet.h"

namespace lanternwick::sftp {

using platform::Fail;

Result<std::optional<std::string>> nextPacket(std::string& inbox) {
  // Fewer than four bytes means the length word itself is incomplete, so the caller waits for more
  // input.
  if (inbox.size() < 4) return std::optional<std::string>();
  const std::uint32_t len = loadBe32(inbox.data());
  // The length is judged before the body is complete, so a bad frame fails as soon as its header
  // has arrived.
  if (len == 0 || len > kMaxPacket) return Fail("bad packet length");
  if (inbox.size() - 4 < len) return std::optional<std::string>();
  std::string body = inbox.substr(4, len);
  // Only a whole frame is removed. After the empty results above, inbox is left untouched.
  inbox.erase(0, 4 + std::size_t{len});
  return std::optional<std::string>(std::move(body));
}

Result<std::uint8_t> Reader::U8() {
  if (rest.empty()) return Fail("packet too short");
  const auto v = static_cast<std::uint8_t>(rest[0]);
  rest.remove_prefix(1);
  return v;
}

Result<std::uint32_t> Reader::U32() {
  if (rest.size() < 4) return Fail("packet too short");
  const std::uint32_t v = loadBe32(rest.data());
  rest.remove_prefix(4);
  return v;
}

Result<std::uint64_t> Reader::U64() {
  if (rest.size() < 8) return Fail("packet too short");
  // The high word comes first, matching the order in which Writer::U64 emits the two halves.
  const std::uint64_t v = std::uint64_t{loadBe32(rest.data())} << 32 | loadBe32(rest.data() + 4);
  rest.remove_prefix(8);
  return v;
}

Result<std::string_view> Reader::String(std::uint32_t maxLen) {
  if (rest.size() < 4) return Fail("packet too short");
  const std::uint32_t n = loadBe32(rest.data());
  // The limit is checked before availability, so an oversized length is refused even when that
  // many bytes are present.
  if (n > maxLen) return Fail("string too long");
  if (rest.size() - 4 < n) return Fail("packet too short");  // no wrap-around
  const std::string_view s = rest.substr(4, n);
  rest.remove_prefix(4 + std::size_t{n});
  return s;
}

Result<std::string_view> Reader::Path(std::uint32_t maxLen) {
  if (rest.size() < 4) return Fail("packet too short");
  const std::uint32_t n = loadBe32(rest.data());
  if (n > maxLen) return Fail("path too long");
  if (rest.size() - 4 < n) return Fail("packet too short");
  const std::string_view s = rest.substr(4, n);
  // A NUL would cut the path short at any C-string system call. The refusal leaves rest unmoved.
  if (s.find('\0') != std::string_view::npos) return Fail("bad path");
  rest.remove_prefix(4 + std::size_t{n});  // only on success
  return s;
}

Result<Attrs> Reader::ReadAttrs() {
  // Kept so that a failure in any field rewinds the reader to before the flags word, leaving
  // nothing consumed.
  const std::string_view start = rest;
  auto fail = [&](Error e) {
    rest = start;
    return e;
  };
  Attrs a;
  auto flags = U32();
  if (!flags) return fail(flags.error());
  a.flags = *flags;
  // Fields follow in the order of their flag bits. An unset bit means the field is absent from the
  // wire and stays 0.
  if (a.flags & kAttrSize) {
    auto v = U64();
    if (!v) return fail(v.error());
    a.size = *v;
  }
  if (a.flags & kAttrUidGid) {
    auto uid = U32();
    if (!uid) return fail(uid.error());
    auto gid = U32();
    if (!gid) return fail(gid.error());
    a.uid = *uid;
    a.gid = *gid;
  }
  if (a.flags & kAttrPermissions) {
    auto v = U32();
    if (!v) return fail(v.error());
    a.permissions = *v;
  }
  if (a.flags & kAttrAcModTime) {
    auto at = U32();
    if (!at) return fail(at.error());
    auto mt = U32();
    if (!mt) return fail(mt.error());
    a.atime = *at;
    a.mtime = *mt;
  }
  if (a.flags & kAttrExtended) {
    auto count = U32();
    if (!count) return fail(count.error());
    // Each pair takes at least 8 bytes, so a huge count ends at the packet's end.
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto type = String(kMaxPacket);
      if (!type) return fail(type.error());
      auto data = String(kMaxPacket);
      if (!data) return fail(data.error());
    }
  }
  return a;
}

Writer::Writer(std::string& out, std::uint8_t type) : out(out), start(out.size()) {
  // Placeholder for the frame length, overwritten by Finish.
  out.append(4, '\0');
  U8(type);
}

void Writer::U32(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void Writer::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  U32(static_cast<std::uint32_t>(v));
}

void Writer::String(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void Writer::WriteAttrs(const Attrs& a) {
  // The extended bit is dropped because no extended pairs are written after the fields.
  const std::uint32_t flags = a.flags & ~kAttrExtended;
  U32(flags);
  if (flags & kAttrSize) U64(a.size);
  if (flags & kAttrUidGid) {
    U32(a.uid);
    U32(a.gid);
  }
  if (flags & kAttrPermissions) U32(a.permissions);
  if (flags & kAttrAcModTime) {
    U32(a.atime);
    U32(a.mtime);
  }
}

void Writer::Finish() {
  // Counts everything after the length word, including the type byte: a packet holding only its
  // type and a U32 id gets length 5.
  const auto len = static_cast<std::uint32_t>(out.size() - start - 4);
  out[start] = static_cast<char>(len >> 24);
  out[start + 1] = static_cast<char>(len >> 16);
  out[start + 2] = static_cast<char>(len >> 8);
  out[start + 3] = static_cast<char>(len);
}

}  // namespace lanternwick::sftp
