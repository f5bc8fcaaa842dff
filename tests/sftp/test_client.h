// A test-side SFTP client: builds request packets byte by byte, feeds them to
// a RequestServer and decodes every reply it leaves in Pending().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/handlers.h"
#include "sftp/packet.h"
#include "sftp/request_server.h"

namespace lanternwick::sftptest {

using sftp::Attrs;

// Appends fields to a packet body; Frame() puts the length word in front.
struct Enc {
  std::string b;
  Enc& U8(std::uint8_t v) { b.push_back(static_cast<char>(v)); return *this; }
  Enc& U32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Enc& U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v >> 32)).U32(static_cast<std::uint32_t>(v)); }
  Enc& Str(std::string_view s) { U32(static_cast<std::uint32_t>(s.size())); b.append(s); return *this; }
  Enc& Attr(const Attrs& a) {
    U32(a.flags);
    if (a.flags & sftp::kAttrSize) U64(a.size);
    if (a.flags & sftp::kAttrUidGid) U32(a.uid).U32(a.gid);
    if (a.flags & sftp::kAttrPermissions) U32(a.permissions);
    if (a.flags & sftp::kAttrAcModTime) U32(a.atime).U32(a.mtime);
    return *this;
  }
  std::string Frame() const { Enc e; e.U32(static_cast<std::uint32_t>(b.size())); return e.b + b; }
};

inline Enc Req(std::uint8_t type, std::uint32_t id) { return std::move(Enc{}.U8(type).U32(id)); }
inline std::string InitPacket() { return Enc{}.U8(sftp::kFxpInit).U32(3).Frame(); }

struct NameEntry {
  std::string name, longName;
  Attrs attrs;
};

struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t code = 0;  // STATUS
  std::string msg;         // STATUS
  std::string handle;      // HANDLE
  std::string data;        // DATA
  std::vector<NameEntry> names;  // NAME
  Attrs attrs;                   // ATTRS
  std::uint32_t version = 0;     // VERSION
  std::vector<std::pair<std::string, std::string>> extensions;  // VERSION
  std::vector<std::uint64_t> limits;                            // EXTENDED_REPLY
};

// Every whole reply in bytes; a malformed one fails the test.
inline std::vector<Reply> DecodeReplies(std::string_view bytes) {
  std::vector<Reply> out;
  std::string inbox(bytes);
  for (;;) {
    auto next = sftp::nextPacket(inbox);
    if (!next) { ADD_FAILURE() << "bad reply frame"; return out; }
    if (!*next) break;
    const std::string body = **next;
    sftp::Reader r(body);
    Reply rep;
    rep.type = *r.U8();
    bool ok = true;
    auto str = [&] {
      auto s = r.String(sftp::kMaxPacket);
      if (!s) { ok = false; return std::string(); }
      return std::string(*s);
    };
    auto u32 = [&] {
      auto v = r.U32();
      if (!v) { ok = false; return std::uint32_t{0}; }
      return *v;
    };
    if (rep.type == sftp::kFxpVersion) {
      rep.version = u32();
      while (ok && r.Left() > 0) {
        std::string k = str();
        std::string v = str();
        rep.extensions.emplace_back(k, v);
      }
    } else {
      rep.id = u32();
      switch (rep.type) {
        case sftp::kFxpStatus: rep.code = u32(); rep.msg = str(); str(); break;
        case sftp::kFxpHandle: rep.handle = str(); break;
        case sftp::kFxpData: rep.data = str(); break;
        case sftp::kFxpAttrs: {
          auto a = r.ReadAttrs();
          ok = ok && a;
          if (a) rep.attrs = *a;
          break;
        }
        case sftp::kFxpName: {
          const std::uint32_t n = u32();
          for (std::uint32_t i = 0; ok && i < n; ++i) {
            NameEntry e;
            e.name = str();
            e.longName = str();
            auto a = r.ReadAttrs();
            ok = ok && a;
            if (a) e.attrs = *a;
            rep.names.push_back(e);
          }
          break;
        }
        case sftp::kFxpExtendedReply:
          while (ok && r.Left() >= 8) rep.limits.push_back(*r.U64());
          break;
        default: ADD_FAILURE() << "unexpected reply type " << int{rep.type};
      }
    }
    if (!ok || r.Left() != 0) ADD_FAILURE() << "bad reply body of type " << int{rep.type};
    out.push_back(std::move(rep));
  }
  if (!inbox.empty()) ADD_FAILURE() << "reply cut short";
  return out;
}

// Drives one RequestServer through its byte interface.
class Client {
 public:
  explicit Client(sftp::Handlers& h) : server(h) {}

  // Offers bytes (all must be taken) and returns the replies they caused.
  std::vector<Reply> Send(std::string_view bytes) {
    const std::size_t n = server.Receive(bytes);
    EXPECT_EQ(n, bytes.size());
    return Drain();
  }
  std::vector<Reply> Drain() {
    const std::string_view p = server.Pending();
    auto out = DecodeReplies(p);
    server.Consumed(p.size());
    return out;
  }
  // One request, one reply.
  Reply Call(const Enc& e) {
    auto replies = Send(e.Frame());
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return Reply{};
    EXPECT_EQ(replies[0].id, lastId);
    return replies[0];
  }
  std::uint32_t Id() { return ++lastId; }
  Reply Init() {
    auto r = Send(InitPacket());
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Reply{} : r[0];
  }

  Reply Open(std::string_view path, std::uint32_t pflags, const Attrs& a = {}) {
    return Call(Req(sftp::kFxpOpen, Id()).Str(path).U32(pflags).Attr(a));
  }
  Reply Close(std::string_view handle) { return Call(Req(sftp::kFxpClose, Id()).Str(handle)); }
  Reply Read(std::string_view handle, std::uint64_t off, std::uint32_t len) {
    return Call(Req(sftp::kFxpRead, Id()).Str(handle).U64(off).U32(len));
  }
  Reply Write(std::string_view handle, std::uint64_t off, std::string_view data) {
    return Call(Req(sftp::kFxpWrite, Id()).Str(handle).U64(off).Str(data));
  }
  Reply PathOp(std::uint8_t type, std::string_view path) { return Call(Req(type, Id()).Str(path)); }
  Reply Setstat(std::string_view path, const Attrs& a) {
    return Call(Req(sftp::kFxpSetstat, Id()).Str(path).Attr(a));
  }
  Reply Fsetstat(std::string_view handle, const Attrs& a) {
    return Call(Req(sftp::kFxpFsetstat, Id()).Str(handle).Attr(a));
  }
  Reply Mkdir(std::string_view path) { return Call(Req(sftp::kFxpMkdir, Id()).Str(path).Attr({})); }
  Reply Rename(std::string_view from, std::string_view to) {
    return Call(Req(sftp::kFxpRename, Id()).Str(from).Str(to));
  }
  Reply Readdir(std::string_view handle) { return Call(Req(sftp::kFxpReaddir, Id()).Str(handle)); }
  // Every entry of a folder, READDIR after READDIR until EOF.
  std::vector<NameEntry> ListAll(std::string_view path, std::uint32_t* pages = nullptr) {
    std::vector<NameEntry> all;
    Reply h = PathOp(sftp::kFxpOpendir, path);
    EXPECT_EQ(h.type, sftp::kFxpHandle) << h.msg;
    if (h.type != sftp::kFxpHandle) return all;
    for (int guard = 0; guard < 100000; ++guard) {
      Reply r = Readdir(h.handle);
      if (r.type == sftp::kFxpStatus) {
        EXPECT_EQ(r.code, sftp::kStatusEOF) << r.msg;
        break;
      }
      if (pages) ++*pages;
      all.insert(all.end(), r.names.begin(), r.names.end());
    }
    Close(h.handle);
    return all;
  }

  sftp::RequestServer server;
  std::uint32_t lastId = 0;
};

}  // namespace lanternwick::sftptest
