// rootFS is the file system one SFTP session sees: every path the client
// names is mapped beneath the user's folder and every disk operation goes
// through a ConfinedDir opened on that folder for the call. It is set once
// and never changed, so it needs no lock; audit events pass through the
// store's own lock. Read-only users may list, stat and download only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/confined_dir.h"
#include "sftp/handlers.h"
#include "store/store.h"

namespace lanternwick::sftpserver {

using platform::Result;

class rootFS : public sftp::Handlers {
 public:
  // root: absolute path of the user's folder; remote: "host:port"; audit may
  // be nullptr (nothing audited).
  rootFS(std::string root, std::string username, std::string remote, bool readOnly,
         store::Store* audit);

  Result<std::unique_ptr<sftp::File>> Fileread(const sftp::Request& r) override;
  Result<std::unique_ptr<sftp::File>> Filewrite(const sftp::Request& r) override;
  Result<> Filecmd(const sftp::Request& r) override;
  Result<std::unique_ptr<sftp::Lister>> Filelist(const sftp::Request& r) override;

  // name mapped beneath root (absolute), or "permission denied".
  Result<std::string> resolve(std::string_view name) const;

 private:
  // root relative path of an already resolved path.
  Result<std::string> relOf(const std::string& resolved) const;
  // A confined handle on root and the path relative to it, for a resolved path.
  struct Beneath {
    platform::ConfinedDir dir;
    std::string rel;
  };
  Result<Beneath> openBeneath(const std::string& resolved) const;
  // The same for a client's path, resolved first.
  Result<Beneath> openBeneathName(std::string_view name) const;
  // The same for a change: a read-only account is refused (and audited
  // under action) before the path is looked at.
  Result<Beneath> openForChange(const sftp::Request& r, std::string_view action) const;
  void log(std::string_view action, std::string_view path, std::string_view result) const;

  const std::string root;
  const std::string username;
  const std::string remote;
  const bool readOnly;
  store::Store* const audit;
};

}  // namespace lanternwick::sftpserver
