/*
 * Tests for qrDataURI, which turns text into a data: URI holding a PNG of a QR code. Helpers strip
 * the URI back to PNG bytes, read header fields directly, and decode the pixels to gray with
 * libpng. When zbarimg is on PATH, another helper writes the PNG to a temporary file and reads the
 * symbol back. The tests check the 256-square one-bit grayscale header, that modules are whole
 * pixel squares centred inside a four-module quiet zone, and round-trip decoding of several kinds
 * of text. They also check that empty input, input containing a NUL and oversized input are
 * refused.
 */
#include "admin/qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random.h"

namespace lanternwick::admin {
namespace {

using namespace std::string_literals;

constexpr std::string_view kPrefix = "data:image/png;base64,";
// A typical authenticator key URI, used as realistic input.
constexpr const char* kKeyURI =
    "otpauth://totp/Lanternwick:admin?algorithm=SHA1&digits=6&issuer=Lanternwick&period=30"
    "&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The PNG inside a data: URI made by qrDataURI.
std::string pngOf(const std::string& uri) {
  // A missing prefix is only recorded as a failure; a decoding failure gives an empty string, so
  // the callers' size and read checks fail next.
  EXPECT_TRUE(uri.starts_with(kPrefix)) << uri.substr(0, 40);
  auto png = platform::DecodeBase64Std(std::string_view(uri).substr(kPrefix.size()));
  EXPECT_TRUE(png) << "base64";
  return png ? *png : std::string();
}

// Reads a big-endian 32-bit integer, as PNG stores them; the unsigned char cast keeps bytes of
// 0x80 and above from sign-extending, so bytes 00 00 01 00 give 256.
std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The image as 8-bit gray pixels, row by row, read with libpng.
struct Gray {
  int width = 0, height = 0;
  std::vector<unsigned char> px;
  // Pixels are stored row by row; any gray value below 128 counts as dark.
  bool dark(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x] < 128; }
};

std::optional<Gray> readGray(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // The format is set after the header is read and before the size is taken. libpng then converts
  // to one byte per gray pixel whatever depth the file uses, and PNG_IMAGE_SIZE sizes the buffer
  // to match; a row stride of 0 lets libpng use the packed width.
  image.format = PNG_FORMAT_GRAY;
  Gray g;
  g.width = static_cast<int>(image.width);
  g.height = static_cast<int>(image.height);
  g.px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.px.data(), 0, nullptr)) return std::nullopt;
  return g;
}

std::optional<std::string> findZbarimg() {
  const char* path = std::getenv("PATH");
  // Checks each PATH entry for an executable zbarimg, using /usr/bin:/bin when PATH is unset; the
  // last entry has no colon and ends the loop.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    candidate += "/zbarimg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// What zbarimg reads from the PNG: the symbols' data, one per line.
std::optional<std::string> zbarDecode(const std::string& zbarimg, const std::string& png) {
  char name[] = "/tmp/lw_qr_test_XXXXXX";
  // mkstemp replaces the X's in name with the path of the file it created.
  const int fd = ::mkstemp(name);
  if (fd < 0) return std::nullopt;
  // A short write skips decoding, but the file is still removed below.
  const bool written = ::write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  ::close(fd);
  std::optional<std::string> out;
  if (written) {
    // --raw prints only each symbol's data and --quiet drops the summary; stderr is discarded, and
    // the output is used only if zbarimg exits with status 0.
    const std::string cmd = zbarimg + " --quiet --raw " + name + " 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::string text;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      if (::pclose(p) == 0) out = std::move(text);
    }
  }
  ::unlink(name);
  return out;
}

TEST(QR, PNGHeaderIs256Square) {
  auto uri = qrDataURI(kKeyURI);
  ASSERT_TRUE(uri) << uri.error().message;
  const std::string png = pngOf(*uri);
  // 33 bytes cover the 8-byte signature and the IHDR chunk: 4 bytes of length, 4 of type, 13 of
  // data and 4 of CRC.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n"s);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 256u);  // width
  EXPECT_EQ(be32(png, 20), 256u);  // height
  // Bit depth 1 with colour type 0 means each pixel is either black or white.
  EXPECT_EQ(png[24], 1);           // bit depth
  EXPECT_EQ(png[25], 0);           // colour type: grayscale
  // Standard base64 with padding: a multiple of four characters.
  EXPECT_EQ((uri->size() - kPrefix.size()) % 4, 0u);
}

TEST(QR, ModulesAreWholeSquaresCentredWithQuietZone) {
  // Three input sizes give codes of different sizes, and each one is checked for the same
  // geometry.
  for (const std::string& text : {std::string("A"), std::string(kKeyURI), std::string(1200, 'x')}) {
    auto uri = qrDataURI(text);
    ASSERT_TRUE(uri) << uri.error().message;
    auto img = readGray(pngOf(*uri));
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, 256);
    ASSERT_EQ(img->height, 256);
    // The top-left finder pattern's outer corner is the first dark pixel
    // of the diagonal; its 7-module dark edge gives the module size.
    int offset = 0;
    while (offset < 256 && !img->dark(offset, offset)) ++offset;
    // A dark pixel must appear before the centre, or there is no code to measure.
    ASSERT_LT(offset, 128) << text.size();
    int edge = 0;
    while (offset + edge < 256 && img->dark(offset + edge, offset)) ++edge;
    ASSERT_EQ(edge % 7, 0) << text.size();
    // The finder's outer edge is 7 modules long, so a dark run of 21 pixels gives a scale of 3.
    const int scale = edge / 7;
    // The top-right finder pattern ends the first row of the code.
    int right = 255;
    while (right > offset && !img->dark(right, offset)) --right;
    ASSERT_EQ((right + 1 - offset) % scale, 0);
    const int modules = (right + 1 - offset) / scale;
    EXPECT_EQ((modules - 21) % 4, 0) << "a QR code is 21 + 4k modules wide";
    // The scale must be the largest whole number that fits the code plus a four-module quiet zone
    // on each side. A 25-module code gives 256 / 33 = 7, so 175 pixels, leaving 81 to split as 40
    // and 41.
    EXPECT_EQ(scale, 256 / (modules + 8)) << text.size();
    EXPECT_LE(256 - 2 * offset - modules * scale, 1) << "centred";
    EXPECT_GE(offset, 4 * scale) << "quiet zone of four modules";
    // Everything outside the code is white.
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        const bool inside = x >= offset && y >= offset && x < offset + modules * scale &&
                            y < offset + modules * scale;
        if (!inside) {
          ASSERT_FALSE(img->dark(x, y)) << x << "," << y;
        }
      }
    }
    // Each module is one colour throughout its square.
    for (int my = 0; my < modules; ++my) {
      for (int mx = 0; mx < modules; ++mx) {
        const bool d = img->dark(offset + mx * scale, offset + my * scale);
        for (int py = 0; py < scale; ++py) {
          for (int px = 0; px < scale; ++px) {
            ASSERT_EQ(img->dark(offset + mx * scale + px, offset + my * scale + py), d);
          }
        }
      }
    }
  }
}

// Skipped where zbarimg is absent; each text must come back exactly, followed by the newline
// zbarimg prints after each symbol.
TEST(QR, DecodesBackWithZbarimg) {
  const auto zbarimg = findZbarimg();
  if (!zbarimg) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  const std::string texts[] = {
      kKeyURI,
      "otpauth://totp/Lanternwick:Jane%20Doe?algorithm=SHA1&digits=6&issuer=Lanternwick&period=30"
      "&secret=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
      "0123456789",        // numeric mode
      "HELLO WORLD 123",   // alphanumeric mode
      "mixed Case text with 0123456789012345 digits and UPPER RUNS",
      std::string(900, 'q'),
  };
  for (const std::string& text : texts) {
    auto uri = qrDataURI(text);
    ASSERT_TRUE(uri) << uri.error().message;
    auto got = zbarDecode(*zbarimg, pngOf(*uri));
    ASSERT_TRUE(got) << "zbarimg found no code for " << text;
    EXPECT_EQ(*got, text + "\n");
  }
}

TEST(QR, Refusals) {
  EXPECT_FALSE(qrDataURI(""));
  // The s literal keeps the NUL inside the string; a plain character pointer would stop at "abc".
  EXPECT_FALSE(qrDataURI("abc\0def"s));
  // Beyond the 2331 bytes that version 40 holds at level M in 8-bit mode.
  EXPECT_FALSE(qrDataURI(std::string(3000, '\x01')));
}

TEST(QR, LargestCodeStillFits) {
  // Version 40 (177 modules): one pixel per module.
  auto uri = qrDataURI(std::string(2300, '\x01'));
  ASSERT_TRUE(uri) << uri.error().message;
  auto img = readGray(pngOf(*uri));
  ASSERT_TRUE(img);
  // 177 modules plus 8 for the quiet zone is 185, and 256 / 185 = 1, so even the largest code
  // still fills a 256-pixel image.
  EXPECT_EQ(img->width, 256);
}

}  // namespace
}  // namespace lanternwick::admin
