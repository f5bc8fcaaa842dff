/*
 * Serves an SFTP version 3 session. Receive frames the incoming bytes, and servePacket requires
 * INIT first, then hands each request to a short-lived Session. The Session parses the body, calls
 * the Handlers and appends one reply to outbox. Open files and listings live in the handles table,
 * and the client names each one by an 8-byte text made of the slot index and a serial. Pending and
 * Consumed drain outbox, and Receive stops taking input while too much reply data is waiting.
 */
#include "sftp/request_server.h"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/clock.h"
#include "platform/paths.h"
#include "sftp/names.h"
#include "sftp/packet.h"

namespace lanternwick::sftp {

using platform::Fail;

namespace {

constexpr std::uint32_t kVersion = 3;
constexpr std::size_t kHandleLen = 8;  // slot index, then the slot's serial
// Longer handle texts are answered as unknown handles; beyond this they are
// a malformed packet.
constexpr std::uint32_t kMaxHandleText = 256;
// Once the sent prefix of outbox reaches 1 MiB, Consumed erases it so the string does not keep
// growing.
constexpr std::size_t kCompactAt = 1u << 20;

constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kHardlink = "hardlink@openssh.com";
constexpr std::string_view kStatvfs = "statvfs@openssh.com";
constexpr std::string_view kLimits = "limits@openssh.com";

// A client path made absolute against the start directory "/" and cleaned.
std::string cleanPath(std::string_view p) {
  std::string abs;
  abs.reserve(p.size() + 1);
  // A relative path such as "a/../b" becomes "/a/../b" before cleaning, so it resolves against the
  // start directory.
  if (p.empty() || p[0] != '/') abs += '/';
  abs.append(p);
  return platform::CleanSlash(abs);
}

}  // namespace

// One open file or directory listing. path is the cleaned request path it
// was opened with (fstat and fsetstat name it).
struct RequestServer::Handle {
  bool isDir = false;
  // Taken from nextSerial at Install. Find refuses handle text whose serial differs, so text
  // naming a closed slot does not reach a later handle in the same slot.
  std::uint32_t serial = 0;
  std::string path;
  std::unique_ptr<File> file;  // !isDir
  bool canRead = false, canWrite = false;
  std::unique_ptr<Lister> lister;  // isDir
  std::uint64_t offset = 0;        // entries already sent
};

// The request being served: its id, and the reader over the rest of its body.
// Each serve* returns an error only for a malformed body, which ends the session.
class RequestServer::Session {
 public:
  Session(RequestServer& s, std::uint32_t id, Reader& r) : s(s), id(id), r(r) {}

  void Status(std::uint32_t code, std::string_view msg) {
    Writer w(s.outbox, kFxpStatus);
    w.U32(id);
    w.U32(code);
    w.String(msg);
    w.String("");  // language tag
    w.Finish();
  }
  void Ok() { Status(kStatusOk, "OK"); }
  // sftpStatus maps the error to an SFTP code, and the error's message text goes to the client.
  void Fail(const Error& e) { Status(sftpStatus(e), e.message); }
  void Done(const Result<>& r) {
    if (r) {
      Ok();
    } else {
      Fail(r.error());
    }
  }

  // The open handle named by h, or nullptr after answering that it is
  // unknown, stale or of the other kind. wantDir: 0 file, 1 folder, -1 either.
  Handle* Find(std::string_view h, int wantDir, std::uint32_t* index = nullptr) {
    // Any length other than 8 is unknown. For example, bytes 00 00 00 03 00 00 00 07 name slot 3
    // with serial 7: they match only if slot 3 holds a handle with serial 7 of the wanted kind.
    if (h.size() == kHandleLen) {
      const std::uint32_t i = loadBe32(h.data());
      const std::uint32_t serial = loadBe32(h.data() + 4);
      if (i < s.handles.size() && s.handles[i] && s.handles[i]->serial == serial &&
          (wantDir < 0 || s.handles[i]->isDir == (wantDir == 1))) {
        if (index) *index = i;
        return s.handles[i].get();
      }
    }
    Status(kStatusFailure, "invalid handle");
    return nullptr;
  }
  Result<std::string_view> HandleText() { return r.String(kMaxHandleText); }

  // A free slot, or -1 after answering that the table is full.
  long FreeSlot() {
    // The lowest empty slot is reused first. The table grows only when no slot is empty, and never
    // past kMaxHandles.
    for (std::size_t i = 0; i < s.handles.size(); ++i) {
      if (!s.handles[i]) return static_cast<long>(i);
    }
    if (s.handles.size() < kMaxHandles) {
      // The new slot stays null until Install fills it. If the handler then refuses, the next
      // FreeSlot finds the slot free again.
      s.handles.emplace_back();
      return static_cast<long>(s.handles.size() - 1);
    }
    Status(kStatusFailure, "too many open handles");
    return -1;
  }
  void Install(long slot, std::unique_ptr<Handle> h) {
    h->serial = s.nextSerial++;
    char name[kHandleLen];
    const auto put = [&](std::size_t at, std::uint32_t v) {
      name[at] = static_cast<char>(v >> 24);
      name[at + 1] = static_cast<char>(v >> 16);
      name[at + 2] = static_cast<char>(v >> 8);
      name[at + 3] = static_cast<char>(v);
    };
    put(0, static_cast<std::uint32_t>(slot));
    put(4, h->serial);
    s.handles[static_cast<std::size_t>(slot)] = std::move(h);
    Writer w(s.outbox, kFxpHandle);
    w.U32(id);
    w.String(std::string_view(name, kHandleLen));
    w.Finish();
  }

  Result<> Open() {
    auto path = r.Path();
    if (!path) return path.error();
    auto pflags = r.U32();
    if (!pflags) return pflags.error();
    auto attrs = r.ReadAttrs();
    if (!attrs) return attrs.error();
    Request req;
    req.filepath = cleanPath(*path);
    req.pflags = *pflags;
    req.attrs = *attrs;
    // Any of write, append, create or truncate makes this a "Put" through Filewrite; only a bare
    // read flag goes to Fileread. For example, pflags 0x18 (create and truncate) is a write open
    // without read access.
    const bool writes = req.pflags & (kFxfWrite | kFxfAppend | kFxfCreat | kFxfTrunc);
    if (!writes && !(req.pflags & kFxfRead)) {
      Status(kStatusFailure, "bad file flags");
      return {};
    }
    // The slot is claimed before the handler opens anything, so a full table refuses without
    // opening a file.
    const long slot = FreeSlot();
    if (slot < 0) return {};
    req.method = writes ? "Put" : "Get";
    auto file = writes ? s.handlers.Filewrite(req) : s.handlers.Fileread(req);
    if (!file) {
      Fail(file.error());
      return {};
    }
    auto h = std::make_unique<Handle>();
    h->path = std::move(req.filepath);
    h->file = *std::move(file);
    // A write open may also read only when the read flag was sent as well.
    h->canRead = !writes || (req.pflags & kFxfRead);
    h->canWrite = writes;
    Install(slot, std::move(h));
    return {};
  }

  Result<> Close() {
    auto text = HandleText();
    if (!text) return text.error();
    std::uint32_t index = 0;
    if (Find(*text, -1, &index) == nullptr) return {};
    // Destroying the Handle destroys its File or Lister, and the slot becomes free for FreeSlot.
    s.handles[index].reset();  // closes the file
    Ok();
    return {};
  }

  Result<> Read() {
    auto text = HandleText();
    if (!text) return text.error();
    auto offset = r.U64();
    if (!offset) return offset.error();
    auto len = r.U32();
    if (!len) return len.error();
    // All fields are parsed before the lookup, so a malformed body ends the session even when the
    // handle is unknown.
    Handle* h = Find(*text, 0);
    if (h == nullptr) return {};
    if (!h->canRead) {
      Status(kStatusFailure, "handle not open for reading");
      return {};
    }
    // A client asking for 1 MiB gets at most 261120 bytes, which is kMaxPacket minus 1024.
    const std::uint32_t want = std::min(*len, kMaxReadLength);
    // The data goes straight into the reply: header, then as much as we read.
    const std::size_t start = s.outbox.size();
    Writer w(s.outbox, kFxpData);
    w.U32(id);
    // Placeholder for the data string's length, patched below once the byte count is known.
    w.U32(0);
    const std::size_t dataAt = s.outbox.size();
    // The reply is sized for the full request, and the file reads straight into it.
    s.outbox.resize(dataAt + want);
    auto got = h->file->ReadAt(std::span<char>(s.outbox.data() + dataAt, want), *offset);
    if (!got || *got == 0) {
      // Rolls outbox back to before this reply's header, discarding the partial DATA packet, so
      // that a status can answer in its place.
      s.outbox.resize(start);
      if (!got) {
        Fail(got.error());
      } else {
        Status(kStatusEOF, "EOF");
      }
      return {};
    }
    s.outbox.resize(dataAt + *got);
    const auto n = static_cast<std::uint32_t>(*got);
    // Writes n big-endian into the placeholder: 100 bytes read gives 00 00 00 64.
    for (int i = 0; i < 4; ++i) s.outbox[dataAt - 4 + i] = static_cast<char>(n >> (24 - 8 * i));
    w.Finish();
    return {};
  }

  Result<> Write() {
    auto text = HandleText();
    if (!text) return text.error();
    auto offset = r.U64();
    if (!offset) return offset.error();
    auto data = r.String(kMaxPacket);
    if (!data) return data.error();
    Handle* h = Find(*text, 0);
    if (h == nullptr) return {};
    if (!h->canWrite) {
      Status(kStatusFailure, "handle not open for writing");
      return {};
    }
    Done(h->file->WriteAt(*data, *offset));
    return {};
  }

  // Status through the lister's "Stat" of path.
  void StatPath(std::string path) {
    Request req;
    req.method = "Stat";
    req.filepath = std::move(path);
    auto lister = s.handlers.Filelist(req);
    if (!lister) {
      Fail(lister.error());
      return;
    }
    FileInfo fi;
    // Only the first entry at offset 0 is asked for. An empty result is answered as no such file.
    if ((*lister)->ListAt(std::span<FileInfo>(&fi, 1), 0).count != 1) {
      Status(kStatusNoSuchFile, "no such file");
      return;
    }
    Writer w(s.outbox, kFxpAttrs);
    w.U32(id);
    w.WriteAttrs(AttrsOf(fi));
    w.Finish();
  }

  Result<> Stat() {
    auto path = r.Path();
    if (!path) return path.error();
    StatPath(cleanPath(*path));
    return {};
  }

  Result<> Fstat() {
    auto text = HandleText();
    if (!text) return text.error();
    // Asks the handlers about the path the handle was opened with, not the open File itself.
    if (Handle* h = Find(*text, -1)) StatPath(h->path);
    return {};
  }

  void Command(std::string method, std::string path, std::string target = {}, Attrs attrs = {}) {
    Request req;
    req.method = std::move(method);
    req.filepath = std::move(path);
    req.target = std::move(target);
    req.attrs = attrs;
    Done(s.handlers.Filecmd(req));
  }

  Result<> Setstat() {
    auto path = r.Path();
    if (!path) return path.error();
    auto attrs = r.ReadAttrs();
    if (!attrs) return attrs.error();
    Command("Setstat", cleanPath(*path), {}, *attrs);
    return {};
  }

  Result<> Fsetstat() {
    auto text = HandleText();
    if (!text) return text.error();
    auto attrs = r.ReadAttrs();
    if (!attrs) return attrs.error();
    if (Handle* h = Find(*text, -1)) Command("Setstat", h->path, {}, *attrs);
    return {};
  }

  Result<> Opendir() {
    auto path = r.Path();
    if (!path) return path.error();
    // As in Open, the slot is claimed before the handler is asked, so a full table refuses without
    // creating a lister.
    const long slot = FreeSlot();
    if (slot < 0) return {};
    Request req;
    req.method = "List";
    req.filepath = cleanPath(*path);
    auto lister = s.handlers.Filelist(req);
    if (!lister) {
      Fail(lister.error());
      return {};
    }
    auto h = std::make_unique<Handle>();
    h->isDir = true;
    h->path = std::move(req.filepath);
    h->lister = *std::move(lister);
    Install(slot, std::move(h));
    return {};
  }

  Result<> Readdir() {
    auto text = HandleText();
    if (!text) return text.error();
    Handle* h = Find(*text, 1);
    if (h == nullptr) return {};
    Handle& d = *h;
    std::vector<FileInfo> page(kPageSize);
    const Lister::Page got = d.lister->ListAt(page, d.offset);
    // Capped at the buffer size, so a count larger than the page cannot index past it.
    const std::size_t n = std::min(got.count, page.size());
    // An empty page answers EOF. This is the only reply that tells the client the listing has
    // ended.
    if (n == 0) {
      Status(kStatusEOF, "EOF");
      return {};
    }
    // Advanced before the reply is written, so the next READDIR resumes after these entries.
    d.offset += n;
    // One clock reading for the whole page, so every long name in it is judged against the same
    // six-month window.
    const std::int64_t now = platform::Now().sec;
    Writer w(s.outbox, kFxpName);
    w.U32(id);
    w.U32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      w.String(page[i].name);
      w.String(LongName(page[i], now));
      w.WriteAttrs(AttrsOf(page[i]));
    }
    w.Finish();
    return {};
  }

  void Name(std::string_view name) {
    Writer w(s.outbox, kFxpName);
    w.U32(id);
    w.U32(1);
    w.String(name);
    w.String(name);
    // Flags 0, so no attribute fields follow the names.
    w.WriteAttrs(Attrs{});
    w.Finish();
  }

  Result<> Realpath() {
    auto path = r.Path();
    if (!path) return path.error();
    // Cleaned lexically against "/" with no handler call, so the path need not exist.
    Name(cleanPath(*path));
    return {};
  }

  Result<> Readlink() {
    auto path = r.Path();
    if (!path) return path.error();
    Request req;
    req.method = "Readlink";
    req.filepath = cleanPath(*path);
    auto lister = s.handlers.Filelist(req);
    if (!lister) {
      Fail(lister.error());
      return {};
    }
    FileInfo fi;
    // Readlink's lister reports the link's target text as the entry name, which becomes the
    // reply's name.
    if ((*lister)->ListAt(std::span<FileInfo>(&fi, 1), 0).count != 1) {
      Status(kStatusNoSuchFile, "no such file");
      return {};
    }
    Name(fi.name);
    return {};
  }

  Result<> PathCommand(const char* method) {
    auto path = r.Path();
    if (!path) return path.error();
    Command(method, cleanPath(*path));
    return {};
  }

  Result<> Mkdir() {
    auto path = r.Path();
    if (!path) return path.error();
    auto attrs = r.ReadAttrs();
    if (!attrs) return attrs.error();
    Command("Mkdir", cleanPath(*path), {}, *attrs);
    return {};
  }

  Result<> TwoPaths(const char* method) {
    auto from = r.Path();
    if (!from) return from.error();
    auto to = r.Path();
    if (!to) return to.error();
    Command(method, cleanPath(*from), cleanPath(*to));
    return {};
  }

  // The link's target text goes to the handler as sent; the link's own path
  // is cleaned. OpenSSH sends the target first, as every client now does.
  Result<> Symlink() {
    auto targetText = r.Path();
    if (!targetText) return targetText.error();
    auto link = r.Path();
    if (!link) return link.error();
    // The target text goes into Request::filepath and the cleaned link path into target, as
    // Request documents for "Symlink".
    Command("Symlink", std::string(*targetText), cleanPath(*link));
    return {};
  }

  Result<> Extended() {
    auto name = r.String(kMaxName);
    if (!name) return name.error();
    // posix-rename and hardlink carry two paths just like RENAME, so they reuse TwoPaths under
    // their own method names.
    if (*name == kPosixRename) return TwoPaths("Rename");
    if (*name == kHardlink) return TwoPaths("Link");
    if (*name == kLimits) {
      Writer w(s.outbox, kFxpExtendedReply);
      w.U32(id);
      w.U64(kMaxPacket);
      w.U64(kMaxReadLength);
      w.U64(kMaxReadLength);
      w.U64(kMaxHandles);
      w.Finish();
      return {};
    }
    // Any other extension name gets OpUnsupported with the request's id, and the session
    // continues.
    Status(kStatusOpUnsupported, "operation unsupported");
    return {};
  }

 private:
  RequestServer& s;
  std::uint32_t id;
  Reader& r;
};

RequestServer::RequestServer(Handlers& handlers) : handlers(handlers) {}

RequestServer::~RequestServer() { Close(); }

// Clearing the vector destroys every Handle and with it each file or lister. On an empty table
// this does nothing, so repeated calls are harmless.
void RequestServer::Close() { handles.clear(); }

std::string_view RequestServer::Pending() const {
  return std::string_view(outbox).substr(outStart);
}

void RequestServer::Consumed(std::size_t n) {
  // n is clamped to what remains, so an overlarge count cannot move past the end of outbox.
  outStart += std::min(n, outbox.size() - outStart);
  // Fully drained: the buffer restarts empty at position zero.
  if (outStart == outbox.size()) {
    outbox.clear();
    outStart = 0;
  } else if (outStart >= kCompactAt) {
    outbox.erase(0, outStart);
    outStart = 0;
  }
}

std::size_t RequestServer::Receive(std::string_view bytes) {
  std::size_t taken = 0;
  while (!failed && taken < bytes.size()) {
    // Checked only before each packet, so the replies to one packet may push outbox past
    // kOutputCap. The untaken bytes are offered again later.
    if (outbox.size() - outStart > kOutputCap) return taken;  // backpressure
    const std::string_view rest = bytes.substr(taken);
    // Taken only when no partial packet is buffered, so bytes are never served out of order.
    if (inbox.empty() && rest.size() >= 4) {
      // The common case: serve a whole packet straight from the caller's bytes.
      const std::uint32_t len = loadBe32(rest.data());
      if (len == 0 || len > kMaxPacket) {
        failed = true;
        break;
      }
      if (rest.size() - 4 >= len) {
        servePacket(rest.substr(4, len));
        taken += 4 + std::size_t{len};
        continue;
      }
    }
    // Gather a packet that arrives in pieces: the length word, then the body.
    std::size_t need = 4 - std::min<std::size_t>(inbox.size(), 4);
    // Example: a 10-byte chunk begins with length 20. The fast path is skipped because 6 < 20, so
    // need is 4 and the length word is taken. Next pass, need = 4 + 20 - 4 = 20, and the remaining
    // 6 bytes are taken. A later chunk then needs 14 more bytes to complete the packet.
    if (need == 0) need = 4 + std::size_t{loadBe32(inbox.data())} - inbox.size();
    const std::size_t take = std::min(need, rest.size());
    inbox.append(rest.substr(0, take));
    taken += take;
    // Reached only when rest ran out before the length word was whole, so the loop ends.
    if (inbox.size() < 4) continue;
    const std::uint32_t len = loadBe32(inbox.data());
    if (len == 0 || len > kMaxPacket) {
      failed = true;
      break;
    }
    if (inbox.size() - 4 == len) {
      // Served from inbox, then cleared so the next packet can use the fast path.
      servePacket(std::string_view(inbox).substr(4));
      inbox.clear();
    }
  }
  if (failed) {
    // Bytes after a malformed packet mean nothing: drop them all.
    inbox.clear();
    return bytes.size();
  }
  return taken;
}

void RequestServer::servePacket(std::string_view body) {
  Reader r(body);
  // Both framing paths reject a length of 0, so U8 cannot fail here.
  const std::uint8_t type = *r.U8();  // bodies are never empty
  if (!initialized) {
    // The first packet must be INIT with a version word; anything else ends the session before any
    // reply is sent.
    if (type != kFxpInit || !r.U32()) {
      failed = true;
      return;
    }
    initialized = true;
    // Answers version 3 and advertises four extensions, each as a name and version string pair.
    Writer w(outbox, kFxpVersion);
    w.U32(kVersion);
    w.String(kPosixRename);
    w.String("1");
    w.String(kHardlink);
    w.String("1");
    w.String(kStatvfs);
    w.String("2");
    w.String(kLimits);
    w.String("1");
    w.Finish();
    return;
  }
  auto id = r.U32();
  // A body too short for an id, or a second INIT, ends the session.
  if (!id || type == kFxpInit) {
    failed = true;
    return;
  }
  Session q(*this, *id, r);
  Result<> ok;
  switch (type) {
    case kFxpOpen: ok = q.Open(); break;
    case kFxpClose: ok = q.Close(); break;
    case kFxpRead: ok = q.Read(); break;
    case kFxpWrite: ok = q.Write(); break;
    case kFxpLstat:
    // LSTAT is served exactly as STAT.
    case kFxpStat: ok = q.Stat(); break;
    case kFxpFstat: ok = q.Fstat(); break;
    case kFxpSetstat: ok = q.Setstat(); break;
    case kFxpFsetstat: ok = q.Fsetstat(); break;
    case kFxpOpendir: ok = q.Opendir(); break;
    case kFxpReaddir: ok = q.Readdir(); break;
    case kFxpRemove: ok = q.PathCommand("Remove"); break;
    case kFxpMkdir: ok = q.Mkdir(); break;
    case kFxpRmdir: ok = q.PathCommand("Rmdir"); break;
    case kFxpRealpath: ok = q.Realpath(); break;
    case kFxpRename: ok = q.TwoPaths("Rename"); break;
    case kFxpReadlink: ok = q.Readlink(); break;
    case kFxpSymlink: ok = q.Symlink(); break;
    case kFxpExtended: ok = q.Extended(); break;
    // Unknown types are answered with their id, and the session continues.
    default: q.Status(kStatusOpUnsupported, "operation unsupported"); break;
  }
  // Only a malformed body from a serve method ends the session; handler refusals have already been
  // answered with a status.
  if (!ok) failed = true;
}

}  // namespace lanternwick::sftp
