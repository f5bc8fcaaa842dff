// The multipart parser on arbitrary bytes: it must never crash, and feeding
// the body in three pieces, cut where the input says, must give the same
// parts and the same outcome as feeding it whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

using lanternwick::http::PartHeader;
using lanternwick::http::Result;

struct Transcript : lanternwick::http::PartSink {
  Result<> OnPartBegin(const PartHeader& h) override {
    out += '[' + h.name + '|' + (h.isFile ? "f:" + h.fileName : "") + '|' + h.contentType + ']';
    return {};
  }
  Result<> OnPartData(std::string_view b) override {
    if (b.empty()) std::abort();
    out.append(b);
    return {};
  }
  Result<> OnPartEnd() override {
    out += ';';
    return {};
  }
  std::string out;
};

std::string run(std::string_view body, std::size_t cut1, std::size_t cut2) {
  lanternwick::http::MultipartLimits limits;
  limits.maxParts = 8;
  limits.maxPartHeaderBytes = 256;
  Transcript t;
  lanternwick::http::MultipartParser p("b", t, limits);
  for (auto piece : {body.substr(0, cut1), body.substr(cut1, cut2 - cut1), body.substr(cut2)}) {
    if (auto r = p.Feed(piece); !r) return "error: " + r.error().message;
  }
  if (auto r = p.Finish(); !r) return "error: " + r.error().message;
  return t.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the cuts; the rest is the body.
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut1 = data[0] % (body.size() + 1), cut2 = data[1] % (body.size() + 1);
  if (cut1 > cut2) std::swap(cut1, cut2);
  if (run(body, cut1, cut2) != run(body, 0, 0)) std::abort();

  // The same bytes as a Content-Type value, and the whole-body form helper.
  (void)lanternwick::http::FormDataBoundary(body);
  (void)lanternwick::http::ParseMultipartForm(body, "b");
  return 0;
}
