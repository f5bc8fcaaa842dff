// The HTTPS server as the benchmark drives it: GET /file serves one file
// through ServeContent; POST /upload streams the file part of a
// multipart/form-data body to disk through the multipart parser.
// Usage: http_bench_server ADDRESS CERT KEY FILE UPLOAD_DIR
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "http/multipart.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "http/server.h"
#include "platform/files.h"

using namespace lanternwick;

namespace {

using platform::Result;

// Writes every file part to UPLOAD_DIR under its submitted name.
class DiskSink final : public http::PartSink {
 public:
  explicit DiskSink(std::string dir) : dir(std::move(dir)) {}
  Result<> OnPartBegin(const http::PartHeader& h) override {
    if (!h.isFile) return {};
    const std::string path = dir + "/" + (h.fileName.empty() || h.fileName == "." ? "upload" : h.fileName);
    out = platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.Valid()) return platform::FailErrno(errno, "open", path);
    return {};
  }
  Result<> OnPartData(std::string_view bytes) override {
    if (!out.Valid()) return {};
    bytes_ += bytes.size();
    return platform::WriteAll(out.Get(), bytes, "upload");
  }
  Result<> OnPartEnd() override {
    out.Reset();
    return {};
  }
  std::uint64_t bytes_ = 0;

 private:
  std::string dir;
  platform::UniqueFd out;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ADDRESS CERT KEY FILE UPLOAD_DIR\n", argv[0]);
    return 2;
  }
  const std::string file = argv[4], uploadDir = argv[5];
  http::Router router;
  router.Handle("/file", [&](http::Request& req, http::Response& resp) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return resp.Error(404, "404 page not found");
    http::ServeContent(req, resp, std::move(fd), file, st.st_mtime, static_cast<std::uint64_t>(st.st_size));
  });
  router.Handle("/upload", [&](http::Request& req, http::Response& resp) {
    DiskSink sink(uploadDir);
    if (auto r = req.ReadMultipart(std::uint64_t{4} << 30, sink); !r) {
      return resp.Error(req.BodyTooLarge() ? 413 : 400, r.error().message);
    }
    resp.SetBody(std::to_string(sink.bytes_) + "\n");
  });

  http::Settings s;
  s.address = argv[1];
  s.certPath = argv[2];
  s.keyPath = argv[3];
  s.requestTimeout = std::chrono::seconds(120);
  s.writeTimeout = std::chrono::seconds(120);
  http::Server server(s);
  auto r = server.ListenAndServe(router.AsHandler());
  std::fprintf(stderr, "http_bench_server: %s\n", r ? "stopped" : r.error().message.c_str());
  return 1;
}
