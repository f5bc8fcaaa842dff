/*
 * Checks the two ways the HTTP layer picks a Content-Type: by a file name's extension, and by
 * sniffing the opening bytes of the content. Each table pairs an input with the exact string
 * expected, where an empty string means no type was found. The last test checks that sniffing
 * reads no further than kSniffLen bytes.
 */
#include "http/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::http {
namespace {

using namespace std::string_literals;

// The extension is matched without regard to case and is taken after the last dot of the final
// path element. So "a.b.JS" gives the JavaScript type and "archive.tar.gz" gives the gzip type. A
// name that ends in a dot, or has no dot after its last slash, yields an empty string. A leading
// dot, as in ".html", still starts an extension.
TEST(TypeByExtension, BuiltinThenSystemTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"REPORT.PDF", "application/pdf"},
      {"a.b.JS", "text/javascript; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"x.json", "application/json"},
      {"x.svg", "image/svg+xml"},
      {"x.wasm", "application/wasm"},
      {"x.avif", "image/avif"},
      {"dir.d/x.zip", "application/zip"},
      {"song.mp3", "audio/mpeg"},            // from /etc/mime.types
      {"table.csv", "text/csv; charset=utf-8"},
      {"archive.tar.gz", "application/gzip"},
      {"noext", ""},
      {"trailingdot.", ""},
      {"x.unknownext", ""},
      {"dir.html/file", ""},                 // a dot in a folder name is not an extension
      {".html", "text/html; charset=utf-8"},
  };
  // The name is streamed after a failure so the report shows which row broke.
  for (const auto& [name, want] : cases) EXPECT_EQ(TypeByExtension(name), want) << name;
}

// Markup signatures may follow leading whitespace and match regardless of case. Byte-order marks
// pick a text charset. Text with no binary bytes falls back to UTF-8 plain text, even when it is
// empty. A NUL or a control byte such as 0x01 makes the content octet-stream.
TEST(SniffContentType, Signatures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \n\t<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<b", "text/plain; charset=utf-8"},          // no byte after the tag
      {"<bx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n\xe2\xe3", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"\0\0\0\x18" "ftypqt  \0\0\0\0qt  qt  "s, "application/octet-stream"},
      {"\0\0\0\x40" "ftypmp42"s, "application/octet-stream"},  // box longer than the data
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"\xfe\xff\0h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\0"s, "text/plain; charset=utf-16le"},
      {"plain words, caf\xc3\xa9\r\n\t\x1b[0m", "text/plain; charset=utf-8"},  // ESC is not binary
      {"", "text/plain; charset=utf-8"},
      {"text\0with nul"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
  };
  // PrintToString makes embedded NULs and high bytes readable in the failure message.
  for (const auto& [head, want] : cases) EXPECT_EQ(SniffContentType(head), want) << testing::PrintToString(head);
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string head(kSniffLen, 'a');
  // With kSniffLen letters followed by 0x01, the control byte lies just past the window, so the
  // result stays plain text.
  EXPECT_EQ(SniffContentType(head + "\x01"), "text/plain; charset=utf-8");
  // Moving the control byte onto the last byte inside the window turns the result to octet-stream.
  head.back() = '\x01';
  EXPECT_EQ(SniffContentType(head), "application/octet-stream");
}

}  // namespace
}  // namespace lanternwick::http
