/*
 * Drives RequestServer through sftptest::Client against FakeHandlers, an in-memory Handlers
 * implementation that records every Request it gets. Client::Init performs the version handshake.
 * Each request is then framed, fed in with Receive, and replies are read from Pending and released
 * with Consumed. The tests cover version and extensions, malformed input that puts the server into
 * a failed state, and the mapping of packet types to handler methods with cleaned paths. They also
 * cover open flags, error status codes, handle lifetime and limits, directory paging and output
 * backpressure.
 */
#include "sftp/request_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sftp/test_client.h"

namespace lanternwick::sftp {
namespace {

using namespace std::string_literals;
using sftptest::Client;
using sftptest::Enc;
using sftptest::Reply;
using sftptest::Req;

// Handlers that record every request and keep files in memory. A path in
// fail answers with that error; "/big" holds listing entries.
class FakeHandlers : public Handlers {
 public:
  // MemFile refers to the FakeHandlers and to a string held in files. openFiles counts live
  // MemFiles, so tests can check that the server destroys every File it opened.
  struct MemFile : File {
    MemFile(FakeHandlers& h, std::string& bytes) : h(h), bytes(bytes) { ++h.openFiles; }
    ~MemFile() override { --h.openFiles; }
    // lastReadLen records the buffer size the server offered, which shows whether huge read
    // lengths were clamped. An offset at or past the end returns 0 bytes.
    Result<std::size_t> ReadAt(std::span<char> buf, std::uint64_t off) override {
      ++h.reads;
      h.lastReadLen = buf.size();
      if (off >= bytes.size()) return std::size_t{0};
      const std::size_t n = std::min(buf.size(), bytes.size() - off);
      bytes.copy(buf.data(), n, off);
      return n;
    }
    // A write past the end first grows the string, filling the gap with NUL bytes, then overwrites
    // the range.
    Result<> WriteAt(std::string_view data, std::uint64_t off) override {
      if (bytes.size() < off + data.size()) bytes.resize(off + data.size());
      bytes.replace(off, data.size(), data);
      return {};
    }
    FakeHandlers& h;
    std::string& bytes;
  };

  // Both opens share open(), so Get and Put differ only in the method of the recorded Request.
  Result<std::unique_ptr<File>> Fileread(const Request& r) override { return open(r); }
  Result<std::unique_ptr<File>> Filewrite(const Request& r) override { return open(r); }
  // The request is recorded before the fail lookup, so failing requests still show up in requests.
  Result<> Filecmd(const Request& r) override {
    requests.push_back(r);
    if (auto it = fail.find(r.filepath); it != fail.end()) return it->second;
    return {};
  }
  Result<std::unique_ptr<Lister>> Filelist(const Request& r) override {
    requests.push_back(r);
    if (auto it = fail.find(r.filepath); it != fail.end()) return it->second;
    std::vector<FileInfo> entries;
    // "List" yields listSize entries named e0, e1 and so on, each with mode 0600 and size equal to
    // its index. Any other method returns one entry for the path itself, with mode 0640 and the
    // current size of its content in files.
    if (r.method == "List") {
      for (std::size_t i = 0; i < listSize; ++i) {
        FileInfo fi;
        fi.name = "e" + std::to_string(i);
        fi.isRegular = true;
        fi.mode = 0600;
        fi.size = static_cast<std::int64_t>(i);
        entries.push_back(fi);
      }
    } else {
      FileInfo fi;
      fi.name = r.filepath;
      fi.isRegular = true;
      fi.mode = 0640;
      fi.size = static_cast<std::int64_t>(files[r.filepath].size());
      fi.mtimeSec = 1000;
      entries.push_back(fi);
    }
    return std::unique_ptr<Lister>(std::make_unique<VectorLister>(std::move(entries)));
  }

  Result<std::unique_ptr<File>> open(const Request& r) {
    requests.push_back(r);
    if (auto it = fail.find(r.filepath); it != fail.end()) return it->second;
    // files[r.filepath] inserts an empty string for an unknown path. std::map references stay
    // valid across later insertions, so MemFile can keep pointing at it.
    return std::unique_ptr<File>(std::make_unique<MemFile>(*this, files[r.filepath]));
  }

  std::vector<Request> requests;
  // Any handler call for a path in fail returns that Error instead of doing its work.
  std::map<std::string, Error> fail;
  std::map<std::string, std::string> files;
  std::size_t listSize = 0;
  int openFiles = 0;
  int reads = 0;
  std::size_t lastReadLen = 0;
};

class RequestServerTest : public testing::Test {
 protected:
  // h is declared before c, so it is constructed before the Client that takes it and destroyed
  // after it.
  RequestServerTest() : c(h) {}
  // Every TEST_F body starts after a successful version handshake.
  void SetUp() override {
    Reply v = c.Init();
    ASSERT_EQ(v.type, kFxpVersion);
  }
  FakeHandlers h;
  Client c;
};

// The server answers with version 3 and exactly these four extensions, in this order.
TEST(RequestServerInit, VersionAndExtensions) {
  FakeHandlers h;
  Client c(h);
  Reply v = c.Init();
  EXPECT_EQ(v.type, kFxpVersion);
  EXPECT_EQ(v.version, 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"posix-rename@openssh.com", "1"},
      {"hardlink@openssh.com", "1"},
      {"statvfs@openssh.com", "2"},
      {"limits@openssh.com", "1"}};
  EXPECT_EQ(v.extensions, want);
  EXPECT_FALSE(c.server.Failed());
}

// A request before init fails the server, gets no reply and reaches no handler. Afterwards,
// Receive reports every offered byte as taken but produces no output.
TEST(RequestServerInit, NothingBeforeInit) {
  FakeHandlers h;
  Client c(h);
  auto replies = c.Send(Req(kFxpStat, 1).Str("/").Frame());
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(c.server.Failed());
  EXPECT_TRUE(h.requests.empty());
  // Once failed, everything offered is taken and dropped.
  EXPECT_EQ(c.server.Receive(sftptest::InitPacket()), sftptest::InitPacket().size());
  EXPECT_TRUE(c.server.Pending().empty());
}

// Each row uses a fresh server after init. Any of these framing or field errors fails the whole
// session without a reply or a handler call. An unknown request type behaves differently and gets
// a status reply, as UnsupportedRequests shows.
TEST(RequestServerInit, MalformedFrames) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"zero_length", "\0\0\0\0"s},
      {"over_cap", "\0\x04\0\1"s},
      {"init_without_version", Enc{}.U8(kFxpInit).Frame()},
      {"second_init", sftptest::InitPacket()},  // after the first
      {"no_id", Enc{}.U8(kFxpStat).U8(0).Frame()},
      {"path_cut", Req(kFxpStat, 1).U32(10).Frame()},
      {"path_with_nul", Req(kFxpStat, 1).Str("a\0b"s).Frame()},
      {"path_too_long", Req(kFxpStat, 1).Str(std::string(kMaxPath + 1, 'a')).Frame()},
      {"open_without_attrs", Req(kFxpOpen, 1).Str("/a").U32(kFxfRead).Frame()},
      {"read_without_length", Req(kFxpRead, 1).Str("12345678").U64(0).Frame()},
      {"handle_over_cap", Req(kFxpClose, 1).Str(std::string(257, 'h')).Frame()},
  };
  for (const Case& k : cases) {
    FakeHandlers h;
    Client c(h);
    c.Init();
    auto replies = c.Send(k.bytes);
    EXPECT_TRUE(c.server.Failed()) << k.name;
    EXPECT_TRUE(replies.empty()) << k.name;
    EXPECT_TRUE(h.requests.empty()) << k.name;
  }
}

// The same requests cut at every byte give the same replies.
TEST(RequestServerInit, SameRepliesAtEveryCut) {
  // Four packets give four replies: the version, then realpath, stat and mkdir in that order.
  const std::string wire = sftptest::InitPacket() + Req(kFxpRealpath, 1).Str("a/../b").Frame() +
                           Req(kFxpStat, 2).Str("x").Frame() +
                           Req(kFxpMkdir, 3).Str("d").Attr({}).Frame();
  // The wire is split into three Sends at every first cut and at every seventh byte after it. The
  // replies must not depend on where the splits fall.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= wire.size(); cut2 += 7) {
      FakeHandlers h;
      Client c(h);
      auto replies = c.Send(wire.substr(0, cut));
      auto more = c.Send(wire.substr(cut, cut2 - cut));
      replies.insert(replies.end(), more.begin(), more.end());
      more = c.Send(wire.substr(cut2));
      replies.insert(replies.end(), more.begin(), more.end());
      ASSERT_EQ(replies.size(), 4u) << "cut at " << cut << "," << cut2;
      EXPECT_EQ(replies[1].names.at(0).name, "/b");
      EXPECT_EQ(replies[2].type, kFxpAttrs);
      EXPECT_EQ(replies[3].code, kStatusOk);
      EXPECT_FALSE(c.server.Failed());
    }
  }
}

// Paths reach the handlers cleaned to absolute form: "a/b" becomes "/a/b", ".." above the root is
// dropped, and trailing "/" and "." are removed. Backslashes stay as ordinary characters. A
// symlink's target text is passed on unchanged while the link path is cleaned. Lstat becomes
// "Stat", posix-rename becomes "Rename", hardlink becomes "Link" and opendir becomes "List".
TEST_F(RequestServerTest, RequestsReachHandlersAsMethods) {
  struct Case {
    const char* name;
    std::string packet;
    const char* method;
    const char* path;
    const char* target;
  };
  const Case cases[] = {
      {"setstat", Req(kFxpSetstat, 9).Str("a/b").Attr({}).Frame(), "Setstat", "/a/b", ""},
      {"rename", Req(kFxpRename, 9).Str("x").Str("../y").Frame(), "Rename", "/x", "/y"},
      {"posix_rename",
       Req(kFxpExtended, 9).Str("posix-rename@openssh.com").Str("/x/.").Str("y//z").Frame(),
       "Rename", "/x", "/y/z"},
      {"remove", Req(kFxpRemove, 9).Str("/../f").Frame(), "Remove", "/f", ""},
      {"mkdir", Req(kFxpMkdir, 9).Str("d/").Attr({}).Frame(), "Mkdir", "/d", ""},
      {"rmdir", Req(kFxpRmdir, 9).Str("./d").Frame(), "Rmdir", "/d", ""},
      {"symlink_keeps_target_text", Req(kFxpSymlink, 9).Str("../../etc").Str("l/../ln").Frame(),
       "Symlink", "../../etc", "/ln"},
      {"hardlink", Req(kFxpExtended, 9).Str("hardlink@openssh.com").Str("a").Str("b").Frame(),
       "Link", "/a", "/b"},
      {"stat", Req(kFxpStat, 9).Str("").Frame(), "Stat", "/", ""},
      {"lstat", Req(kFxpLstat, 9).Str("a\\b").Frame(), "Stat", "/a\\b", ""},
      {"readlink", Req(kFxpReadlink, 9).Str("l").Frame(), "Readlink", "/l", ""},
      {"opendir", Req(kFxpOpendir, 9).Str(".").Frame(), "List", "/", ""},
  };
  for (const Case& k : cases) {
    // Cleared so that each row sees only the request it sent.
    h.requests.clear();
    auto replies = c.Send(k.packet);
    ASSERT_EQ(replies.size(), 1u) << k.name;
    EXPECT_EQ(replies[0].id, 9u) << k.name;
    ASSERT_EQ(h.requests.size(), 1u) << k.name;
    EXPECT_EQ(h.requests[0].method, k.method) << k.name;
    EXPECT_EQ(h.requests[0].filepath, k.path) << k.name;
    EXPECT_EQ(h.requests[0].target, k.target) << k.name;
  }
  EXPECT_FALSE(c.server.Failed());
}

// Read alone opens as "Get", while any of write, append, create or truncate opens as "Put". No
// flags, or excl alone, is refused before any handler runs. The Attrs sent with the open reach the
// handler in the Request.
TEST_F(RequestServerTest, OpenFlagsChooseTheHandler) {
  struct Case {
    const char* name;
    std::uint32_t pflags;
    const char* method;  // nullptr: refused
  };
  const Case cases[] = {
      {"read", kFxfRead, "Get"},
      {"write", kFxfWrite, "Put"},
      {"read_write", kFxfRead | kFxfWrite, "Put"},
      {"append", kFxfAppend, "Put"},
      {"create", kFxfCreat, "Put"},
      {"truncate", kFxfTrunc, "Put"},
      {"upload", kFxfWrite | kFxfCreat | kFxfTrunc, "Put"},
      {"none", 0, nullptr},
      {"excl_only", kFxfExcl, nullptr},
  };
  for (const Case& k : cases) {
    h.requests.clear();
    Attrs a;
    a.flags = kAttrPermissions;
    a.permissions = 0644;
    Reply r = c.Open("f", k.pflags, a);
    if (k.method == nullptr) {
      EXPECT_EQ(r.type, kFxpStatus) << k.name;
      EXPECT_EQ(r.code, kStatusFailure) << k.name;
      EXPECT_EQ(r.msg, "bad file flags") << k.name;
      EXPECT_TRUE(h.requests.empty()) << k.name;
      continue;
    }
    ASSERT_EQ(r.type, kFxpHandle) << k.name;
    ASSERT_EQ(h.requests.size(), 1u) << k.name;
    EXPECT_EQ(h.requests[0].method, k.method) << k.name;
    EXPECT_EQ(h.requests[0].filepath, "/f") << k.name;
    EXPECT_EQ(h.requests[0].pflags, k.pflags) << k.name;
    EXPECT_EQ(h.requests[0].attrs.permissions, 0644u) << k.name;
    // Each handle is closed so that openFiles is back at 0 after the loop.
    EXPECT_EQ(c.Close(r.handle).code, kStatusOk);
  }
  EXPECT_EQ(h.openFiles, 0);
}

// ENOENT maps to NoSuchFile, and EACCES and EPERM map to PermissionDenied. The platform::Fail
// error and the EXDEV error both map to Failure, even when the text reads "permission denied", so
// the code and not the message picks the status. The message reaches the client unchanged.
TEST_F(RequestServerTest, ErrorsMapToStatusCodes) {
  h.fail["/missing"] = platform::FailErrno(ENOENT, "open", "missing");
  h.fail["/locked"] = platform::FailErrno(EACCES, "open", "locked");
  h.fail["/perm"] = platform::FailErrno(EPERM, "open", "perm");
  h.fail["/ours"] = platform::Fail("permission denied");
  h.fail["/escape"] = Error{"open escape: path escapes from the folder", EXDEV};
  struct Case {
    const char* path;
    std::uint32_t code;
    const char* msg;
  };
  const Case cases[] = {
      {"/missing", kStatusNoSuchFile, "open missing: no such file or directory"},
      {"/locked", kStatusPermissionDenied, "open locked: permission denied"},
      {"/perm", kStatusPermissionDenied, "open perm: operation not permitted"},
      {"/ours", kStatusFailure, "permission denied"},
      {"/escape", kStatusFailure, "open escape: path escapes from the folder"},
  };
  for (const Case& k : cases) {
    // Stat, remove and opendir share the mapping, and the open below checks only the code.
    for (std::uint8_t type : {kFxpStat, kFxpRemove, kFxpOpendir}) {
      Reply r = c.PathOp(type, k.path);
      EXPECT_EQ(r.type, kFxpStatus) << k.path;
      EXPECT_EQ(r.code, k.code) << k.path;
      EXPECT_EQ(r.msg, k.msg) << k.path;
    }
    Reply r = c.Open(k.path, kFxfRead);
    EXPECT_EQ(r.code, k.code) << k.path;
  }
}

// An unknown type 99, and extended requests for statvfs or fsync, get OpUnsupported. They reach no
// handler and do not fail the session.
TEST_F(RequestServerTest, UnsupportedRequests) {
  for (const Enc& e : {Req(99, c.Id()), Req(kFxpExtended, c.Id()).Str("statvfs@openssh.com").Str("/"),
                       Req(kFxpExtended, c.Id()).Str("fsync@openssh.com").Str("12345678")}) {
    Reply r = c.Send(e.Frame()).at(0);
    EXPECT_EQ(r.type, kFxpStatus);
    EXPECT_EQ(r.code, kStatusOpUnsupported);
  }
  EXPECT_TRUE(h.requests.empty());
  EXPECT_FALSE(c.server.Failed());
}

TEST_F(RequestServerTest, Limits) {
  Reply r = c.Call(Req(kFxpExtended, c.Id()).Str("limits@openssh.com"));
  EXPECT_EQ(r.type, kFxpExtendedReply);
  // The limits reply lists the packet cap, the read length cap twice and the handle cap, in that
  // order.
  const std::vector<std::uint64_t> want = {kMaxPacket, kMaxReadLength, kMaxReadLength,
                                           RequestServer::kMaxHandles};
  EXPECT_EQ(r.limits, want);
}

// Realpath is answered by the server alone. "a/./b//c/.." becomes "/a/b", and ".." never climbs
// above "/".
TEST_F(RequestServerTest, RealpathCleans) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"}, {".", "/"}, {"..", "/"}, {"/../../x", "/x"}, {"a/./b//c/..", "/a/b"},
      {"a\\..\\b", "/a\\..\\b"}};
  for (const auto& [in, want] : cases) {
    Reply r = c.PathOp(kFxpRealpath, in);
    ASSERT_EQ(r.names.size(), 1u) << in;
    EXPECT_EQ(r.names[0].name, want) << in;
  }
  EXPECT_TRUE(h.requests.empty());
}

// Handles are 8 bytes long. Writes at offsets 0 and 5 build "hello world", and a write-only handle
// refuses reads. Reading at offset 11, the size, gives EOF, and so does offset ~0ull, where adding
// the length would overflow.
TEST_F(RequestServerTest, ReadWriteAndEOF) {
  Reply f = c.Open("f", kFxfWrite | kFxfCreat | kFxfTrunc);
  ASSERT_EQ(f.type, kFxpHandle);
  EXPECT_EQ(f.handle.size(), 8u);
  EXPECT_EQ(c.Write(f.handle, 0, "hello").code, kStatusOk);
  EXPECT_EQ(c.Write(f.handle, 5, " world").code, kStatusOk);
  // Opened for writing only: no reads through it.
  EXPECT_EQ(c.Read(f.handle, 0, 5).code, kStatusFailure);
  EXPECT_EQ(c.Close(f.handle).code, kStatusOk);
  EXPECT_EQ(h.files["/f"], "hello world");

  Reply g = c.Open("/f", kFxfRead);
  ASSERT_EQ(g.type, kFxpHandle);
  EXPECT_EQ(c.Read(g.handle, 6, 100).data, "world");
  Reply eof = c.Read(g.handle, 11, 100);
  EXPECT_EQ(eof.type, kFxpStatus);
  EXPECT_EQ(eof.code, kStatusEOF);
  EXPECT_EQ(c.Read(g.handle, ~0ull, 100).code, kStatusEOF);
  EXPECT_EQ(c.Write(g.handle, 0, "x").code, kStatusFailure);  // opened for reading only
  EXPECT_EQ(h.files["/f"], "hello world");

  // A huge length is clamped before any buffer is made for it.
  h.files["/f"] = std::string(kMaxReadLength + 5000, 'z');
  Reply big = c.Read(g.handle, 0, 0xffffffffu);
  EXPECT_EQ(big.data.size(), kMaxReadLength);
  EXPECT_EQ(h.lastReadLen, kMaxReadLength);

  // Fstat goes to the handler as a Stat of the handle's path. The reply's permissions include the
  // regular-file type bits.
  Reply st = c.Call(Req(kFxpFstat, c.Id()).Str(g.handle));
  EXPECT_EQ(st.type, kFxpAttrs);
  EXPECT_EQ(st.attrs.size, kMaxReadLength + 5000);
  EXPECT_EQ(st.attrs.permissions, 0100640u);
  EXPECT_EQ(h.requests.back().method, "Stat");
  EXPECT_EQ(h.requests.back().filepath, "/f");

  Attrs sz;
  sz.flags = kAttrSize;
  sz.size = 3;
  // Fsetstat is forwarded as a Setstat on the handle's path, with the attrs and their flags passed
  // through unchanged.
  EXPECT_EQ(c.Fsetstat(g.handle, sz).code, kStatusOk);
  EXPECT_EQ(h.requests.back().method, "Setstat");
  EXPECT_EQ(h.requests.back().filepath, "/f");
  EXPECT_EQ(h.requests.back().attrs.size, 3u);
  EXPECT_EQ(h.requests.back().attrs.flags, kAttrSize);
  EXPECT_EQ(c.Close(g.handle).code, kStatusOk);
  EXPECT_EQ(h.openFiles, 0);
}

// An open with both read and write allows both operations through one handle.
TEST_F(RequestServerTest, ReadAndWriteOpenMayRead) {
  h.files["/f"] = "abc";
  Reply f = c.Open("f", kFxfRead | kFxfWrite);
  ASSERT_EQ(f.type, kFxpHandle);
  EXPECT_EQ(c.Read(f.handle, 0, 10).data, "abc");
  EXPECT_EQ(c.Write(f.handle, 1, "X").code, kStatusOk);
  EXPECT_EQ(h.files["/f"], "aXc");
}

TEST_F(RequestServerTest, StaleAndUnknownHandles) {
  Reply f = c.Open("f", kFxfWrite);
  ASSERT_EQ(f.type, kFxpHandle);
  Reply d = c.PathOp(kFxpOpendir, "/");
  ASSERT_EQ(d.type, kFxpHandle);
  std::string other = f.handle;
  other[7] ^= 1;  // same slot, another serial
  // Wrong lengths, a foreign byte pattern and a handle differing only in its last byte must all be
  // rejected.
  const std::string unknown[] = {"", "1234567", "123456789", "\xff\xff\xff\xff\0\0\0\1"s, other};
  for (const std::string& bad : unknown) {
    // Every request type that takes a handle answers "invalid handle" with a failure status rather
    // than failing the session.
    for (const Enc& e : {Req(kFxpClose, c.Id()).Str(bad), Req(kFxpRead, c.Id()).Str(bad).U64(0).U32(1),
                         Req(kFxpWrite, c.Id()).Str(bad).U64(0).Str("x"),
                         Req(kFxpFstat, c.Id()).Str(bad), Req(kFxpFsetstat, c.Id()).Str(bad).Attr({}),
                         Req(kFxpReaddir, c.Id()).Str(bad)}) {
      auto r = c.Send(e.Frame());
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].code, kStatusFailure);
      EXPECT_EQ(r[0].msg, "invalid handle");
    }
  }
  // A file handle is no folder handle and the other way round.
  EXPECT_EQ(c.Readdir(f.handle).msg, "invalid handle");
  EXPECT_EQ(c.Read(d.handle, 0, 1).msg, "invalid handle");
  // Closed handles are stale, also once their slot is used again.
  EXPECT_EQ(c.Close(f.handle).code, kStatusOk);
  EXPECT_EQ(c.Close(f.handle).msg, "invalid handle");
  // The reopened file may reuse the freed slot, but its handle differs, so the closed one stays
  // invalid and the write through it does not touch /f.
  Reply again = c.Open("g", kFxfWrite);
  ASSERT_EQ(again.type, kFxpHandle);
  EXPECT_NE(again.handle, f.handle);
  EXPECT_EQ(c.Write(f.handle, 0, "x").msg, "invalid handle");
  EXPECT_TRUE(h.files["/f"].empty());
  EXPECT_FALSE(c.server.Failed());
}

TEST_F(RequestServerTest, HandlesAreBounded) {
  std::vector<std::string> open;
  // Fills the table up to kMaxHandles, opening one MemFile per handle.
  for (std::size_t i = 0; i < RequestServer::kMaxHandles; ++i) {
    Reply r = c.Open("f" + std::to_string(i), kFxfWrite);
    ASSERT_EQ(r.type, kFxpHandle) << i;
    open.push_back(r.handle);
  }
  EXPECT_EQ(h.openFiles, static_cast<int>(RequestServer::kMaxHandles));
  h.requests.clear();
  EXPECT_EQ(c.Open("more", kFxfWrite).msg, "too many open handles");
  EXPECT_EQ(c.PathOp(kFxpOpendir, "/").msg, "too many open handles");
  EXPECT_TRUE(h.requests.empty());  // refused before any handler ran
  // Closing any one handle frees room for exactly one more open.
  EXPECT_EQ(c.Close(open[5]).code, kStatusOk);
  EXPECT_EQ(c.Open("more", kFxfWrite).type, kFxpHandle);
  // server.Close destroys every open File and invalidates all handles, and calling it a second
  // time does nothing.
  c.server.Close();
  EXPECT_EQ(h.openFiles, 0);
  EXPECT_EQ(c.Close(open[0]).msg, "invalid handle");
  c.server.Close();  // again: nothing left to close
}

// Destroying the Client, and with it the server, releases every File still open without an
// explicit close.
TEST(RequestServerLifetime, DestructionClosesFiles) {
  FakeHandlers h;
  {
    Client c(h);
    c.Init();
    ASSERT_EQ(c.Open("a", kFxfRead).type, kFxpHandle);
    ASSERT_EQ(c.Open("b", kFxfWrite).type, kFxpHandle);
    EXPECT_EQ(h.openFiles, 2);
  }
  EXPECT_EQ(h.openFiles, 0);
}

// ListAll counts the Readdir pages it received. Zero entries give zero pages, since the first
// Readdir already reports EOF. P entries fit in one page and P + 1 need two. Each long name starts
// with the mode string of a regular 0600 file.
TEST_F(RequestServerTest, ReaddirPagesAtTheBoundary) {
  constexpr std::size_t P = RequestServer::kPageSize;
  struct Case {
    std::size_t entries;
    std::uint32_t pages;
  };
  for (const Case k : {Case{0, 0}, Case{1, 1}, Case{P - 1, 1}, Case{P, 1}, Case{P + 1, 2},
                       Case{2 * P, 2}}) {
    h.listSize = k.entries;
    std::uint32_t pages = 0;
    auto all = c.ListAll("/", &pages);
    EXPECT_EQ(all.size(), k.entries) << k.entries;
    EXPECT_EQ(pages, k.pages) << k.entries;
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].name, "e" + std::to_string(i));
      EXPECT_EQ(all[i].longName.substr(0, 10), "-rw-------");
      EXPECT_EQ(all[i].attrs.size, i);
    }
  }
  // After the end, the end again.
  h.listSize = P;
  Reply d = c.PathOp(kFxpOpendir, "/");
  EXPECT_EQ(c.Readdir(d.handle).names.size(), P);
  EXPECT_EQ(c.Readdir(d.handle).code, kStatusEOF);
  EXPECT_EQ(c.Readdir(d.handle).code, kStatusEOF);
}

// Forty maximum-length reads produce far more output than kOutputCap, so Receive stops taking
// input early. Pending may exceed the cap by at most one maximum packet plus its 4-byte length.
// Offering the rest again after each Drain eventually answers every read, in id order.
TEST_F(RequestServerTest, BackpressureTakesFewerBytes) {
  h.files["/f"] = std::string(kMaxReadLength, 'r');
  Reply f = c.Open("f", kFxfRead);
  ASSERT_EQ(f.type, kFxpHandle);
  std::string wire;
  const int n = 40;  // far more reply bytes than the output cap
  for (int i = 0; i < n; ++i) wire += Req(kFxpRead, 100 + i).Str(f.handle).U64(0).U32(kMaxReadLength).Frame();
  std::size_t taken = c.server.Receive(wire);
  EXPECT_LT(taken, wire.size());
  EXPECT_LE(c.server.Pending().size(), RequestServer::kOutputCap + kMaxPacket + 4);
  std::vector<Reply> replies = c.Drain();
  while (taken < wire.size()) {
    const std::size_t more = c.server.Receive(std::string_view(wire).substr(taken));
    // After a Drain, Receive must take some bytes, or the loop would never end.
    ASSERT_GT(more, 0u);
    taken += more;
    auto r = c.Drain();
    replies.insert(replies.end(), r.begin(), r.end());
  }
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(replies[i].id, static_cast<std::uint32_t>(100 + i));
    EXPECT_EQ(replies[i].data.size(), kMaxReadLength);
  }
}

TEST_F(RequestServerTest, PartlyConsumedOutputStaysInOrder) {
  // PathOp already drained its own reply, so got below holds only the replies to ids 50 and 51.
  c.PathOp(kFxpRealpath, "a");
  // Nothing consumed yet by the client helper's Drain: queue two more.
  c.server.Receive(Req(kFxpRealpath, 50).Str("b").Frame());
  c.server.Receive(Req(kFxpRealpath, 51).Str("c").Frame());
  std::string got;
  while (!c.server.Pending().empty()) {
    got += c.server.Pending().substr(0, 3);
    // Output is released in 3-byte steps that cross reply boundaries; min keeps the last step
    // within what Pending holds.
    c.server.Consumed(std::min<std::size_t>(3, c.server.Pending().size()));
  }
  auto replies = sftptest::DecodeReplies(got);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].names.at(0).name, "/b");
  EXPECT_EQ(replies[1].names.at(0).name, "/c");
}

}  // namespace
}  // namespace lanternwick::sftp
