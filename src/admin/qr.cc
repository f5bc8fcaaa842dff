#include "admin/qr.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/handles.h"
#include "platform/random.h"

namespace lanternwick::admin {

namespace {

using platform::Fail;

// Modules of white around the code that decoders look for.
constexpr int kQuietModules = 4;
constexpr std::size_t kRowBytes = kQRImageSize / 8;  // 1 bit per pixel

using QRCodePtr = std::unique_ptr<QRcode, platform::FreeWith<QRcode_free>>;

// Where libpng's output goes. The write callback appends to `out`; when
// that fails it records it and ends the encoding through png_error.
struct PngSink {
  std::string* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    sink->out->append(reinterpret_cast<const char*>(data), len);
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (const std::length_error&) {
    ok = false;
  }
  // No C++ object of this frame is alive here, so longjmp may leave it.
  if (!ok) png_error(png, "out of memory");
}

void pngFlush(png_structp) {}

// libpng's default handlers print to stderr; ours jump back silently.
[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarn(png_structp, png_const_charp) {}

// Writes the kQRImageSize-square 1-bit grayscale image whose packed rows
// start at pixels into sink. The frame of setjmp holds only plain C values,
// set before setjmp and not changed after it, so a longjmp out of libpng
// skips no destructor and finds every value as it was.
bool encodePng(const unsigned char* pixels, PngSink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, kQRImageSize, kQRImageSize, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kQRImageSize; ++y) {
    png_write_row(png, pixels + static_cast<std::size_t>(y) * kRowBytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> qrDataURI(std::string_view text) {
  if (text.empty()) return Fail("qr: nothing to encode");
  // QRcode_encodeString reads a C string: a NUL would cut the text short and
  // encode something else than asked.
  if (text.find('\0') != std::string_view::npos) return Fail("qr: text holds a NUL byte");
  const std::string ctext(text);
  // Version 0: the smallest that fits. QR_MODE_8 as the hint with
  // case-sensitive parsing lets libqrencode choose numeric, alphanumeric and
  // 8-bit segments itself.
  QRCodePtr code(QRcode_encodeString(ctext.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return Fail("qr: text cannot be encoded");
  const int width = code->width;
  const int scale = kQRImageSize / (width + 2 * kQuietModules);
  if (width <= 0 || scale < 1) return Fail("qr: code too large for the image");
  const int offset = (kQRImageSize - width * scale) / 2;

  // 1 is white in a 1-bit grayscale PNG: start all white, clear the dark
  // modules' pixels.
  std::vector<unsigned char> pixels(kRowBytes * kQRImageSize, 0xFF);
  for (int my = 0; my < width; ++my) {
    for (int mx = 0; mx < width; ++mx) {
      // Bit 0 of each module byte: 1 for dark.
      if ((code->data[my * width + mx] & 1) == 0) continue;
      for (int py = offset + my * scale; py < offset + (my + 1) * scale; ++py) {
        for (int px = offset + mx * scale; px < offset + (mx + 1) * scale; ++px) {
          pixels[static_cast<std::size_t>(py) * kRowBytes + static_cast<std::size_t>(px / 8)] &=
              static_cast<unsigned char>(~(0x80u >> (px % 8)));
        }
      }
    }
  }

  std::string png;
  PngSink sink{&png};
  if (!encodePng(pixels.data(), &sink)) return Fail("png: image cannot be encoded");
  return "data:image/png;base64," + platform::Base64Std(png);
}

}  // namespace lanternwick::admin
