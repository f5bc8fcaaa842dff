// The SFTP request server over a rootFS on a temporary folder, fed arbitrary
// bytes after a valid INIT. It must never crash, and nothing outside the
// folder may change: a file beside it, reachable only through a planted
// link that leads out, is checked after every input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "sftp/request_server.h"
#include "sftpserver/root_fs.h"

namespace {

namespace fs = std::filesystem;

struct World {
  fs::path base, root, secret;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "lw-sftp-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    root = base / "root";
    secret = base / "outside" / "secret";
    fs::create_directories(base / "outside");
    if (!lanternwick::platform::WriteFile(secret, "secret")) std::abort();
    Reset();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // An empty user folder but for links that lead out.
  void Reset() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directory(root);
    fs::create_directory_symlink("../outside", root / "out");
    fs::create_symlink(secret, root / "abs");
  }
  void CheckOutside() {
    auto bytes = lanternwick::platform::ReadFile(secret);
    if (!bytes || *bytes != "secret") std::abort();
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(base / "outside", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    if (ec || n != 1) std::abort();
    n = 0;
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    if (ec || n != 2) std::abort();
  }
};

void drain(lanternwick::sftp::RequestServer& s) { s.Consumed(s.Pending().size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  static int runs = 0;
  if (++runs % 256 == 0) world.Reset();
  if (size == 0) return 0;
  // The first byte picks how the rest arrives: whole, or in pieces of 1..255.
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    lanternwick::sftpserver::rootFS fsys(world.root.string(), "fuzz", "127.0.0.1:1", false, nullptr);
    lanternwick::sftp::RequestServer server(fsys);
    static const char kInit[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    if (server.Receive(std::string_view(kInit, sizeof kInit)) != sizeof kInit) std::abort();
    drain(server);
    std::size_t at = 0;
    while (at < bytes.size() && !server.Failed()) {
      const std::size_t n = server.Receive(bytes.substr(at, piece));
      drain(server);
      if (n == 0 && server.Pending().empty()) std::abort();  // stuck with nothing to send
      at += n;
    }
  }
  world.CheckOutside();
  return 0;
}
