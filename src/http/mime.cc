/*
 * Resolves a content type in two independent ways: TypeByExtension looks the file name's extension
 * up in a table, and SniffContentType inspects the leading bytes. The table is built once, on
 * first use, from the built-in pairs and then the system mime.types file, whose entries can add
 * extensions but never override the built-in ones. Sniffing runs fixed checks in order (HTML tags,
 * XML, a first list of masked signatures, MP4, a second list, then a text-or-binary decision), and
 * the first match returns.
 */
#include "http/mime.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "platform/files.h"

namespace lanternwick::http {
namespace {

// Debian's media-types package; hosts without it use the built-in table alone.
constexpr const char* kSystemTable = "/etc/mime.types";

// The common types, fixed here so that they do not depend on the host.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp4", "video/mp4"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};

// Unlike isWS below, this also counts vertical tab.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds the lines of a mime.types file ("type ext ext ...", "#" comments) to
// table; an extension already present keeps its type.
void addSystemTable(std::string_view text, std::unordered_map<std::string, std::string>& table) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Anything after "#" is dropped; a line holding only a comment yields no words.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    while (!line.empty()) {
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !isSpace(line[n])) ++n;
      if (n > 0) words.push_back(line.substr(0, n));
      line.remove_prefix(n);
    }
    // A line with a type but no extensions, or whose first word has no "/", adds nothing.
    if (words.size() < 2 || words[0].find('/') == std::string_view::npos) continue;
    std::string type = lowerCopy(words[0]);
    // Text types get the same charset suffix that the built-in text entries carry.
    if (type.starts_with("text/")) type += "; charset=utf-8";
    // try_emplace keeps the first type for an extension, both against the built-ins and against
    // earlier lines of the file.
    for (std::size_t i = 1; i < words.size(); ++i) table.try_emplace(lowerCopy(words[i]), type);
  }
}

const std::unordered_map<std::string, std::string>& extensionTable() {
  // A function-local static: C++ guarantees one thread-safe initialisation, so the file is read at
  // most once per process and later edits to it are not seen.
  static const auto table = [] {
    std::unordered_map<std::string, std::string> t;
    for (const auto& [ext, type] : kBuiltin) t.emplace(ext, type);
    if (auto text = platform::ReadFile(kSystemTable)) addSystemTable(*text, t);
    return t;
  }();
  return table;
}

// Sniffing: the signatures browsers use to tell content types apart, checked
// in order; the first that matches wins.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An HTML opening: the tag in any letter case after optional white space,
// then a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  // The extra byte makes the read of data[tag.size()] valid.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    // Only data is upper-cased; the entries of kHtmlTags are written in upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  const char after = data[tag.size()];
  return after == ' ' || after == '>';
}

struct Masked {
  std::string_view mask, pattern, type;
};
bool maskedMatch(std::string_view data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    // Each data byte is ANDed with its mask byte before the compare, so a zero mask byte accepts
    // any value at that position.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// Exact signatures have a mask of all ones: kAll is cut to their length.
constexpr std::string_view kAll = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv;
// The longest exact pattern here, "%!PS-Adobe-", is 11 bytes, within kAll's 16.
constexpr Masked exact(std::string_view pattern, std::string_view type) {
  return {kAll.substr(0, pattern.size()), pattern, type};
}

const Masked kBinarySigs[] = {
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
    {kRiffMask, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    {kRiffMask, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
    {kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};
// After the MP4 test.
const Masked kLaterSigs[] = {
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00" "asm"sv, "application/wasm"),
};

// An ISO media file: an "ftyp" box whose brands include "mp4".
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box = static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
  // The box size, read big-endian from the first four bytes, must fit in data and be a multiple of
  // 4, so the loop's reads stay in bounds.
  if (box > data.size() || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brand words start at offset 8; with box 24 the offsets checked are 8, 16 and 20.
  for (std::size_t at = 8; at + 4 <= box; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Bytes that never occur in text.
bool binaryByte(unsigned char c) {
  // Tab, LF, FF, CR (0x09, 0x0A, 0x0C, 0x0D) and 0x1B are allowed; every other byte tested here
  // marks binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // A directory part ending in "/" or "\" is dropped first, so a dot in a folder name is never
  // taken for the extension.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  // No dot, or a trailing dot as in "file.", gives no type; "archive.tar.gz" looks up "gz",
  // lower-cased.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  const auto& table = extensionTable();
  const auto it = table.find(lowerCopy(name.substr(dot + 1)));
  return it == table.end() ? std::string() : it->second;
}

std::string SniffContentType(std::string_view head) {
  // Only the first kSniffLen bytes are examined.
  const std::string_view data = head.substr(0, std::min(head.size(), kSniffLen));
  std::size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
  // Leading white space is skipped for the HTML, XML and text checks, but not for the byte
  // signatures, which must start at byte 0.
  const std::string_view afterWS = data.substr(ws);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--"};
  for (const std::string_view tag : kHtmlTags) {
    if (htmlTag(afterWS, tag)) return "text/html; charset=utf-8";
  }
  if (afterWS.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Masked& m : kBinarySigs) {
    if (maskedMatch(data, m)) return std::string(m.type);
  }
  if (isMP4(data)) return "video/mp4";
  for (const Masked& m : kLaterSigs) {
    if (maskedMatch(data, m)) return std::string(m.type);
  }
  // Empty input has no binary byte and is therefore reported as text/plain.
  if (std::none_of(afterWS.begin(), afterWS.end(), [](char c) { return binaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace lanternwick::http
