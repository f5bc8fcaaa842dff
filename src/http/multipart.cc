/*
 * Parses media-type values and multipart/form-data bodies incrementally. ParseMediaType splits a
 * value into a lower-cased type and its parameters, and both FormDataBoundary and the part-header
 * code reuse it. MultipartParser moves through preamble, delimiter-line, header and data states.
 * Each step consumes what it can of the buffered input and reports parts to a PartSink; Feed
 * repeats step until it makes no progress and keeps the unconsumed tail in held for the next call.
 * FormCollector is one such sink, and ParseMultipartForm wires it to a parser for a whole body in
 * memory.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

namespace lanternwick::http {
namespace {

using platform::Fail;

// A boundary taken from FormDataBoundary is at most this long, so the delimiter, and the data the
// parser holds back, stays within 74 bytes.
constexpr std::size_t kMaxBoundary = 70;

// ASCII-only lower-casing that does not depend on the C locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A token may not contain these, and a backslash in a quoted string escapes only these.
bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Spaces, control bytes and bytes 0x7F and above end a token, as do the specials.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

// The boundary alphabet includes the space; FormDataBoundary rejects a trailing space separately.
bool isBoundaryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

void skipSpace(std::string_view& v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
}

std::string_view trimSpace(std::string_view v) {
  skipSpace(v);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Takes the longest run of token characters. An empty result means v did not start with one, and v
// is then left unchanged.
std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  const std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// A token or a quoted string off the front of v; nullopt when neither.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    const std::string_view tok = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  // The scan starts after the opening quote. On the closing quote, v is advanced past it and out
  // holds the unescaped text, so `"a\"b" x` gives a"b and leaves ` x` in v.
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // The escaped special is copied and i steps past it. Any other backslash falls through and is
    // copied as is.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    // A line break inside quotes makes the value invalid rather than being carried into it.
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;  // no closing quote
}

// Header lines may not carry these; anything else is taken as sent.
bool badHeaderByte(char c) { return c == '\0' || c == '\r' || c == '\n'; }

}  // namespace

// Exact comparison: keys are already lower-cased by ParseMediaType, so callers must pass
// lower-case names.
std::optional<std::string_view> MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// The whole base is lower-cased before it is checked, and a base with no slash is accepted as a
// bare type. Parameters are then read as `; key = value`, with spaces or tabs allowed around each
// piece. Example: `Form-Data; name="f"; filename=a.txt` gives type form-data with name=f and
// filename=a.txt.
Result<MediaType> ParseMediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  std::string_view base = trimSpace(value.substr(0, semi));
  // rest keeps its leading ';', so the loop below handles every parameter the same way.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  MediaType mt;
  mt.type = lowerCopy(base);
  if (consumeToken(base).empty()) return Fail("mime: no media type");
  if (!base.empty()) {
    if (base.front() != '/') return Fail("mime: expected slash after first token");
    base.remove_prefix(1);
    // Exactly one token must follow the slash, so `text/ html` and `text/html x` both fail.
    if (consumeToken(base).empty() || !base.empty()) return Fail("mime: expected token after slash");
  }
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ";" is allowed
    const std::string key = lowerCopy(consumeToken(rest));
    if (key.empty()) return Fail("mime: invalid media parameter");
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return Fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    auto val = consumeValue(rest);
    if (!val) return Fail("mime: invalid media parameter");
    // Names are lower-cased before this check, so `Name` and `name` count as the same parameter.
    if (mt.Param(key)) return Fail("mime: duplicate parameter name");
    mt.params.emplace_back(key, *std::move(val));
  }
  return mt;
}

Result<std::string> FormDataBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  // A value that fails to parse as a media type is also reported as not multipart/form-data.
  if (!mt || mt->type != "multipart/form-data") return Fail("multipart: not multipart/form-data");
  const auto b = mt->Param("boundary");
  if (!b) return Fail("multipart: boundary missing");
  // A boundary of 71 characters, or one ending in a space such as `abc `, fails. Inner spaces can
  // only arrive through a quoted value.
  if (b->empty() || b->size() > kMaxBoundary || b->back() == ' ' ||
      !std::all_of(b->begin(), b->end(), isBoundaryChar)) {
    return Fail("multipart: invalid boundary");
  }
  return std::string(*b);
}

// Example: `c:a.txt` loses its drive prefix and gives a.txt. For `\\srv\share\`, the trailing
// backslash is dropped first, which gives share.
std::string LastPathElement(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return std::string(name);
}

// A linear scan in sending order, so a repeated field yields its first value.
std::optional<std::string_view> PartHeader::Field(std::string_view fieldName) const {
  for (const auto& [k, v] : fields) {
    if (equalFold(k, fieldName)) return std::string_view(v);
  }
  return std::nullopt;
}

// The parser keeps the unconsumed bytes in `held` between calls. It starts
// with "\r\n" there, so a body that opens with "--boundary" matches the same
// "\r\n--boundary" delimiter as every later part. After a delimiter the CRLF
// that ends its line is left in place, so that the header block always starts
// with "\r\n" and ends at the first "\r\n\r\n", also when it has no lines.
MultipartParser::MultipartParser(std::string boundary, PartSink& sink, MultipartLimits limits)
    : delimiter("\r\n--" + boundary), sink(sink), limits(limits), held("\r\n") {}

// Keeps e so that every later Feed and Finish returns it. The held buffer is freed, because no
// more input will be parsed.
Result<> MultipartParser::fail(platform::Error e) {
  state = State::failed;
  error = std::move(e);
  held.clear();
  held.shrink_to_fit();
  return error;
}

// With bytes carried over, the chunk is appended to held and the joined buffer is parsed.
// Otherwise parsing runs on chunk directly, without a copy.
Result<> MultipartParser::Feed(std::string_view chunk) {
  if (state == State::failed) return error;
  if (state == State::done) return {};
  std::string_view in = chunk;
  if (!held.empty()) {
    held.append(chunk);
    in = held;
  }
  // A step counts as progress if it consumes bytes or changes state. This matters because
  // delimiterLine can move to headers while consuming no padding.
  for (;;) {
    const std::size_t before = in.size();
    const State was = state;
    if (auto r = step(in); !r) return fail(std::move(r).error());
    // The epilogue after the closing "--" is discarded, so it is neither parsed nor held.
    if (state == State::done) in = {};
    if (in.size() == before && state == was) break;  // needs more bytes
  }
  // The copy is needed before the swap, because in may view held's own storage. held ends with
  // exactly the unconsumed tail.
  std::string rest(in);  // in may point into held
  held.swap(rest);
  return {};
}

// If the state is still preamble, no opening delimiter was ever found. Any other unfinished state
// means a delimiter line, a header or data was cut off.
Result<> MultipartParser::Finish() {
  switch (state) {
    case State::done: return {};
    case State::failed: return error;
    case State::preamble: return fail(Fail("multipart: missing opening delimiter"));
    default: return fail(Fail("multipart: unterminated part"));
  }
}

// Where in could hold the start of a delimiter that the next bytes complete:
// the first position of its last delimiter.size() - 1 bytes from which the
// rest of in is a prefix of the delimiter; in.size() when there is none.
static std::size_t partialDelimiterAt(std::string_view in, std::string_view delimiter) {
  // Only the last delimiter.size() - 1 positions can start an incomplete match, and only at a
  // '\r', since the delimiter begins with CRLF. Example: with delimiter `\r\n--b` (5 bytes) and in
  // ending in `x\r\n-`, from is in.size() - 4 and the '\r' at in.size() - 3 is returned, so 3
  // bytes are held.
  const std::size_t from = in.size() >= delimiter.size() ? in.size() - delimiter.size() + 1 : 0;
  for (std::size_t i = from; i < in.size(); ++i) {
    if (in[i] == '\r' && delimiter.starts_with(in.substr(i))) return i;
  }
  return in.size();
}

// The first position of delimiter in in, or npos. glibc's memmem skips
// ahead by a shift table, where string_view::find stops at every "\r" of a
// binary upload to compare the rest.
static std::size_t findDelimiter(std::string_view in, std::string_view delimiter) {
  const void* at = memmem(in.data(), in.size(), delimiter.data(), delimiter.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - in.data());
}

Result<> MultipartParser::step(std::string_view& in) {
  switch (state) {
    // The preamble is dropped as it arrives except for a possible partial delimiter at its end, so
    // a preamble of any length holds at most delimiter.size() - 1 bytes.
    case State::preamble: {
      const std::size_t at = findDelimiter(in, delimiter);
      if (at == std::string_view::npos) {
        in.remove_prefix(partialDelimiterAt(in, delimiter));  // the preamble is dropped
        return {};
      }
      // Only the delimiter itself is consumed; the rest of its line is checked in delimiterLine.
      in.remove_prefix(at + delimiter.size());
      state = State::delimiterLine;
      return {};
    }
    case State::delimiterLine: {
      // "--" closes the body; otherwise optional spaces and tabs, then CRLF.
      if (in.empty()) return {};
      if (in.front() == '-') {
        // A lone '-' may be the first of two, so wait for the next byte.
        if (in.size() < 2) return {};
        if (in[1] != '-') return Fail("multipart: malformed delimiter line");
        state = State::done;
        return {};
      }
      std::size_t pad = 0;
      while (pad < in.size() && (in[pad] == ' ' || in[pad] == '\t')) ++pad;
      // The padding is capped as well, so a line of endless spaces fails instead of growing held.
      if (pad > limits.maxPartHeaderBytes) return Fail("multipart: part header too large");
      // Each return without consuming leaves the bytes for the next Feed, so a delimiter line cut
      // anywhere parses the same.
      if (pad == in.size()) return {};
      if (in[pad] != '\r') return Fail("multipart: malformed delimiter line");
      if (pad + 1 == in.size()) return {};
      if (in[pad + 1] != '\n') return Fail("multipart: malformed delimiter line");
      in.remove_prefix(pad);  // the CRLF stays: it opens the header block
      state = State::headers;
      return {};
    }
    case State::headers: {
      // in starts with "\r\n"; the block is what lies before the first "\r\n\r\n".
      const std::size_t end = in.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        // in.size() - 2 is the header bytes so far, without the leading CRLF. Failing here stops
        // held from growing past the cap while no blank line is in sight.
        if (in.size() - 2 > limits.maxPartHeaderBytes) return Fail("multipart: part header too large");
        return {};
      }
      if (end + 2 > limits.maxPartHeaderBytes) return Fail("multipart: part header too large");
      // For `\r\nA: b\r\n\r\n`, end is 6 and the block is `A: b\r\n`. A part with no header lines
      // has end 0 and an empty block, which endHeaders rejects for lacking Content-Disposition.
      const std::string_view block = in.substr(2, end);  // each line with its CRLF
      if (auto r = endHeaders(block); !r) return r;
      // Skips the leading CRLF, the block and the final CRLF: 2 + end + 2 bytes.
      in.remove_prefix(end + 4);
      state = State::data;
      return {};
    }
    case State::data: {
      const std::size_t at = findDelimiter(in, delimiter);
      // Without a full delimiter, everything but a possible partial one is passed on now, so the
      // sink gets data as it arrives and never an empty piece.
      const std::size_t dataEnd = at == std::string_view::npos ? partialDelimiterAt(in, delimiter) : at;
      if (dataEnd > 0) {
        if (auto r = sink.OnPartData(in.substr(0, dataEnd)); !r) return r;
        in.remove_prefix(dataEnd);
      }
      if (at == std::string_view::npos) return {};
      // The CRLF before the delimiter belongs to the delimiter, so it never reaches the part's
      // data.
      if (auto r = sink.OnPartEnd(); !r) return r;
      in.remove_prefix(delimiter.size());
      state = State::delimiterLine;
      return {};
    }
    case State::done:
    case State::failed:
      return {};
  }
  return {};
}

Result<> MultipartParser::endHeaders(std::string_view block) {
  // The part is counted before its header is parsed, so the limit holds even for parts whose
  // header then fails.
  if (++parts > limits.maxParts) return Fail("multipart: too many parts");
  PartHeader h;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");  // every line ends in CRLF
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    // The block ends before the first blank line, so an empty line here cannot occur mid-block. A
    // NUL, or a lone CR or LF inside a line, is refused.
    if (line.empty() || std::any_of(line.begin(), line.end(), badHeaderByte)) {
      return Fail("multipart: malformed part header");
    }
    if (line.front() == ' ' || line.front() == '\t') {  // folded onto the previous line
      if (h.fields.empty()) return Fail("multipart: malformed part header");
      std::string& v = h.fields.back().second;
      const std::string_view more = trimSpace(line);
      if (!more.empty()) {
        // Example: `X: a` followed by ` b` gives X = `a b`; a fold of only spaces adds nothing.
        if (!v.empty()) v += ' ';
        v += more;
      }
      continue;
    }
    std::string_view rest = line;
    const std::string_view name = consumeToken(rest);
    // The name must be followed directly by the colon, so `Name : v` is refused.
    if (name.empty() || rest.empty() || rest.front() != ':') {
      return Fail("multipart: malformed part header");
    }
    h.fields.emplace_back(std::string(name), std::string(trimSpace(rest.substr(1))));
  }
  const auto disposition = h.Field("Content-Disposition");
  if (!disposition) return Fail("multipart: missing Content-Disposition");
  // Content-Disposition is read with the media-type grammar, so its parameters may be tokens or
  // quoted strings.
  auto cd = ParseMediaType(*disposition);
  if (!cd || cd->type != "form-data" || !cd->Param("name")) {
    return Fail("multipart: invalid Content-Disposition");
  }
  h.name = std::string(*cd->Param("name"));
  // An empty filename leaves the part a text field.
  if (const auto fn = cd->Param("filename"); fn && !fn->empty()) {
    h.isFile = true;
    h.fileName = LastPathElement(*fn);
  }
  h.contentType = std::string(h.Field("Content-Type").value_or(""));
  return sink.OnPartBegin(h);
}

const FilePart* MultipartForm::File(std::string_view fieldName) const {
  for (const FilePart& f : files) {
    if (f.fieldName == fieldName) return &f;
  }
  return nullptr;
}

FormCollector::FormCollector(MultipartLimits limits, PartSink* files) : limits(limits), files(files) {}

// Records which kind of part is open, so OnPartData and OnPartEnd route to it. A text field's name
// counts toward maxFieldBytes along with its value.
Result<> FormCollector::OnPartBegin(const PartHeader& header) {
  if (header.isFile) {
    if (files) {
      current = Kind::sinkFile;
      return files->OnPartBegin(header);
    }
    current = Kind::memFile;
    // The FilePart is added at begin, so each data piece appends to form.files.back().
    form.files.push_back(FilePart{header.name, header.fileName, header.contentType, {}});
    return {};
  }
  current = Kind::field;
  fieldBytes += header.name.size();
  if (fieldBytes > limits.maxFieldBytes) return Fail("multipart: form fields too large");
  fieldName = header.name;
  fieldValue.clear();
  return {};
}

Result<> FormCollector::OnPartData(std::string_view bytes) {
  switch (current) {
    case Kind::field:
      // The check compares against the remaining room, so a huge piece cannot overflow the sum.
      // fieldBytes is at most the limit here, because OnPartBegin fails once it would exceed it.
      if (bytes.size() > limits.maxFieldBytes - fieldBytes) return Fail("multipart: form fields too large");
      fieldBytes += bytes.size();
      fieldValue.append(bytes);
      return {};
    case Kind::memFile:
      form.files.back().data.append(bytes);
      return {};
    case Kind::sinkFile:
      return files->OnPartData(bytes);
    // No part is open, as after OnPartEnd.
    case Kind::none:
      return {};
  }
  return {};
}

Result<> FormCollector::OnPartEnd() {
  const Kind k = current;
  // current is reset before dispatch, so the collector returns to none even when the file sink
  // fails.
  current = Kind::none;
  switch (k) {
    case Kind::field:
      form.values.Add(std::move(fieldName), std::move(fieldValue));
      fieldName.clear();
      fieldValue.clear();
      return {};
    case Kind::sinkFile:
      return files->OnPartEnd();
    default:
      return {};
  }
}

// The whole body is fed as one chunk, and Finish makes a body without its closing delimiter fail.
// There is no file sink, so every file part lands in form.files.
Result<MultipartForm> ParseMultipartForm(std::string_view body, std::string_view boundary,
                                         MultipartLimits limits) {
  FormCollector collector(limits);
  MultipartParser parser(std::string(boundary), collector, limits);
  if (auto r = parser.Feed(body); !r) return std::move(r).error();
  if (auto r = parser.Finish(); !r) return std::move(r).error();
  return std::move(collector.form);
}

}  // namespace lanternwick::http
