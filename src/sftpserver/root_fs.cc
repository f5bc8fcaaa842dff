/*
 * Serves a signed-in user's SFTP requests inside one folder. Each client path goes through
 * resolve, is refused if it lands outside the folder, and is then opened relative to a ConfinedDir
 * opened on the folder for that request. Reads and listings pass no read-only check, while writes
 * and file commands are refused up front on a read-only sign-in. Reads, writes and commands log
 * audit rows to the store, when one is given.
 */
#include "sftpserver/root_fs.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/confined_dir.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace lanternwick::sftpserver {

using platform::ConfinedDir;
using platform::Fail;
using platform::UniqueFd;

namespace {

// These texts fill the Action and Result fields of audit rows; kPermissionDenied is also the error
// text for refused paths.
constexpr std::string_view kPermissionDenied = "permission denied";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kReadOnly = "read-only";
constexpr std::string_view kActionRead = "read";
constexpr std::string_view kActionWrite = "write";
constexpr std::string_view kDenied = "denied";

// An open file of the user's folder, read and written at the client's offsets.
class osFile final : public sftp::File {
 public:
  // The file owns fd and keeps no position of its own: every read and write names its offset.
  osFile(UniqueFd fd, std::string name) : fd(std::move(fd)), name(std::move(name)) {}
  Result<std::size_t> ReadAt(std::span<char> buf, std::uint64_t offset) override {
    return platform::ReadAt(fd.Get(), buf, offset, name);
  }
  Result<> WriteAt(std::string_view data, std::uint64_t offset) override {
    return platform::WriteAt(fd.Get(), data, offset, name);
  }

 private:
  UniqueFd fd;
  std::string name;  // the request path, for error texts
};

std::string lastElement(std::string_view p) {
  const auto slash = p.rfind('/');
  // Returns the part after the last slash: "docs/a.txt" gives "a.txt", a name with no slash comes
  // back whole, and "docs/" gives an empty name.
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Open flags for an upload as the client asked: write access (read too when
// asked), create, exclusive create, truncate and append only when flagged.
// O_NONBLOCK keeps a FIFO someone left in the folder from stalling the
// session; it changes nothing for regular files.
int writeFlags(const sftp::Request& r) {
  // Any method but "Put" opens write-only with create and no truncate, so bytes past what is
  // written stay.
  if (r.method != "Put") return O_WRONLY | O_CREAT | O_NONBLOCK;
  int flags = ((r.pflags & sftp::kFxfRead) ? O_RDWR : O_WRONLY) | O_NONBLOCK;
  if (r.pflags & sftp::kFxfCreat) {
    flags |= O_CREAT;
    // Exclusive create is honoured only together with create, as open(2) defines O_EXCL.
    if (r.pflags & sftp::kFxfExcl) flags |= O_EXCL;
  }
  if (r.pflags & sftp::kFxfTrunc) flags |= O_TRUNC;
  if (r.pflags & sftp::kFxfAppend) flags |= O_APPEND;
  // For example, Creat with Trunc gives O_WRONLY|O_NONBLOCK|O_CREAT|O_TRUNC.
  return flags;
}

}  // namespace

rootFS::rootFS(std::string root, std::string username, std::string remote, bool readOnly,
               store::Store* audit)
    : root(std::move(root)),
      username(std::move(username)),
      remote(std::move(remote)),
      readOnly(readOnly),
      audit(audit) {}

// Backslashes count as separators and the name is cleaned as an absolute path, so a\b becomes /a/b
// and is joined as root/a/b. Any result that RelHost cannot relate to root, or that it places at
// ".." or under "../", is refused.
Result<std::string> rootFS::resolve(std::string_view name) const {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string rooted = platform::CleanSlash("/" + slashed);
  const std::string joined = platform::JoinHost(root, std::string_view(rooted).substr(1));
  auto rel = platform::RelHost(root, joined);
  if (!rel || *rel == ".." || rel->starts_with("../")) return Fail(std::string(kPermissionDenied));
  return joined;
}

Result<std::string> rootFS::relOf(const std::string& resolved) const {
  return platform::RelHost(root, resolved);
}

// Each call opens its own handle on root, closed when the handler returns;
// files opened through it stay open.
Result<rootFS::Beneath> rootFS::openBeneath(const std::string& resolved) const {
  auto rel = relOf(resolved);
  if (!rel) return std::move(rel).error();
  auto dir = ConfinedDir::Open(root);
  if (!dir) return std::move(dir).error();
  return Beneath{*std::move(dir), *std::move(rel)};
}

Result<rootFS::Beneath> rootFS::openBeneathName(std::string_view name) const {
  auto resolved = resolve(name);
  if (!resolved) return std::move(resolved).error();
  return openBeneath(*resolved);
}

Result<rootFS::Beneath> rootFS::openForChange(const sftp::Request& r, std::string_view action) const {
  // A read-only refusal is audited before the name is resolved, so even a name outside root gets a
  // "read-only" row. On a writable sign-in, a name that resolve refuses returns with no row.
  if (readOnly) {
    log(action, r.filepath, kReadOnly);
    return Fail(std::string(kPermissionDenied));
  }
  return openBeneathName(r.filepath);
}

void rootFS::log(std::string_view action, std::string_view path, std::string_view result) const {
  if (audit == nullptr) return;
  store::AuditEvent e;
  e.Username = username;
  e.Action = std::string(action);
  e.Path = std::string(path);
  e.Remote = remote;
  e.Result = std::string(result);
  audit->Audit(std::move(e));
}

Result<std::unique_ptr<sftp::File>> rootFS::Fileread(const sftp::Request& r) {
  auto resolved = resolve(r.filepath);
  if (!resolved) {
    // A name outside root is audited as "denied"; a failure to open root returns with no row.
    log(kActionRead, r.filepath, kDenied);
    return std::move(resolved).error();
  }
  auto beneath = openBeneath(*resolved);
  if (!beneath) return std::move(beneath).error();
  const ConfinedDir* dir = &beneath->dir;
  const std::string* rel = &beneath->rel;
  auto fd = dir->OpenFile(*rel, O_RDONLY | O_NONBLOCK);
  log(kActionRead, r.filepath, fd ? kOk : std::string_view(fd.error().message));
  if (!fd) return std::move(fd).error();
  return std::unique_ptr<sftp::File>(std::make_unique<osFile>(*std::move(fd), r.filepath));
}

Result<std::unique_ptr<sftp::File>> rootFS::Filewrite(const sftp::Request& r) {
  auto beneath = openForChange(r, kActionWrite);
  if (!beneath) return std::move(beneath).error();
  const ConfinedDir* dir = &beneath->dir;
  const std::string* rel = &beneath->rel;
  const int flags = writeFlags(r);
  // Missing parent folders are made only for an open that may create the
  // file; otherwise the open itself reports the missing path.
  if (flags & O_CREAT) {
    // This is the folder holding the file: "a/b/c.txt" gives "a/b", while a file directly in root
    // gives "." and needs no folder.
    const std::string parent = platform::CleanSlash(*rel + "/..");
    if (parent != ".") {
      // A folder that cannot be made ends the upload before any audit row.
      auto made = dir->MakeDirAll(parent, 0700);
      if (!made) return std::move(made).error();
    }
  }
  // A new file is created with mode 0600; an existing one keeps its mode.
  auto fd = dir->OpenFile(*rel, flags, 0600);
  log(kActionWrite, r.filepath, fd ? kOk : std::string_view(fd.error().message));
  if (!fd) return std::move(fd).error();
  return std::unique_ptr<sftp::File>(std::make_unique<osFile>(*std::move(fd), r.filepath));
}

Result<> rootFS::Filecmd(const sftp::Request& r) {
  auto beneath = openForChange(r, r.method);
  if (!beneath) return std::move(beneath).error();
  const ConfinedDir* dir = &beneath->dir;
  const std::string* rel = &beneath->rel;

  Result<> done;
  if (r.method == "Mkdir") {
    done = dir->MakeDirAll(*rel, 0700);
  } else if (r.method == "Rmdir" || r.method == "Remove") {
    done = dir->Remove(*rel);
  } else if (r.method == "Rename") {
    // A refused target is no command yet: nothing is audited.
    auto to = resolve(r.target);
    if (!to) return std::move(to).error();
    auto toRel = relOf(*to);
    if (!toRel) return std::move(toRel).error();
    done = dir->Rename(*rel, *toRel);
  } else if (r.method == "Setstat") {
    // Permissions, owner and times are accepted and ignored; a size cuts or
    // extends the file, as scp's in-place copy needs.
    if (r.attrs.flags & sftp::kAttrSize) {
      // There is no O_CREAT here, so a missing file is an error rather than a new empty one.
      auto fd = dir->OpenFile(*rel, O_WRONLY | O_NONBLOCK);
      if (fd) {
        done = platform::TruncateFd(fd->Get(), r.attrs.size, r.filepath);
      } else {
        done = std::move(fd).error();
      }
    }
  } else if (r.method == "Symlink") {
    // Links are always refused, and the refusal is audited.
    done = Fail(std::string(kPermissionDenied));
  } else {
    done = Fail("unsupported command: " + r.method);
  }
  log(r.method, r.filepath, done ? kOk : std::string_view(done.error().message));
  return done;
}

// Listings pass no read-only check and write no audit rows; a name outside root returns the
// resolve error.
Result<std::unique_ptr<sftp::Lister>> rootFS::Filelist(const sftp::Request& r) {
  auto beneath = openBeneathName(r.filepath);
  if (!beneath) return std::move(beneath).error();
  const ConfinedDir* dir = &beneath->dir;
  const std::string* rel = &beneath->rel;
  if (r.method == "List") {
    auto entries = dir->List(*rel);
    if (!entries) return std::move(entries).error();
    return std::unique_ptr<sftp::Lister>(std::make_unique<sftp::VectorLister>(*std::move(entries)));
  }
  // Stat and Lstat are answered by the same dir->Stat call.
  if (r.method == "Stat" || r.method == "Lstat") {
    auto fi = dir->Stat(*rel);
    if (!fi) return std::move(fi).error();
    // The entry takes its name from the client's path, not from the file system.
    fi->name = lastElement(r.filepath);
    std::vector<platform::FileInfo> one;
    one.push_back(*std::move(fi));
    return std::unique_ptr<sftp::Lister>(std::make_unique<sftp::VectorLister>(std::move(one)));
  }
  return Fail("unsupported list method: " + r.method);
}

}  // namespace lanternwick::sftpserver
