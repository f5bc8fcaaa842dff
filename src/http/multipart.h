// Media types (Content-Type, Content-Disposition) and a streaming parser of
// multipart/form-data bodies.
//
// MultipartParser is fed the body in chunks of any size, cut anywhere, and
// reports each part to a PartSink as it goes: the part's header, its data
// in pieces, its end. It holds back at most one delimiter's length of data
// (plus the part header being read, up to its cap), so an upload of any size
// can go straight to a file. It never looks at bytes it was not given, and
// malformed input is an Error, never a crash. The outcome does not depend on
// where the chunks were cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/forms.h"
#include "platform/result.h"

namespace lanternwick::http {

using platform::Result;

// "type/subtype" (or a bare "type", as in Content-Disposition) lower-cased,
// with its parameters: names lower-cased, values unquoted.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of the parameter name (lower case), or nullopt.
  std::optional<std::string_view> Param(std::string_view name) const;
};
// Parses `text/html; charset="utf-8"`. Tokens as in HTTP; values are tokens
// or quoted strings. A backslash in a quoted string escapes only a special
// character (`\"`, `\\`); before anything else it is kept, as browsers send
// Windows paths unescaped. A repeated parameter or a malformed one fails.
Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a "multipart/form-data" Content-Type value: 1 to 70
// characters of the boundary alphabet, not ending in a space. Fails with
// "multipart: not multipart/form-data", "multipart: boundary missing" or
// "multipart: invalid boundary".
Result<std::string> FormDataBoundary(std::string_view contentType);

// The last element of a submitted file name: a leading drive prefix (a letter
// and a colon) is dropped, "/" and "\" both separate elements, trailing
// separators are ignored. "C:\dir\a.txt" → "a.txt", "x/y/" → "y", "/" → "".
std::string LastPathElement(std::string_view name);

// The header of one part.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;  // as sent, in order
  std::string name;          // the form field name (Content-Disposition "name")
  bool isFile = false;       // a non-empty "filename" parameter was sent
  std::string fileName;      // LastPathElement of it; may be empty or "."
  std::string contentType;   // the part's Content-Type, "" when absent
  // The first field of this name (any letter case), or nullopt.
  std::optional<std::string_view> Field(std::string_view fieldName) const;
};

// Where the parser reports parts. An Error from any call stops the parse
// and is what Feed or Finish returns.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual Result<> OnPartBegin(const PartHeader& header) = 0;
  // A piece of the current part's data: never empty, of any size.
  virtual Result<> OnPartData(std::string_view bytes) = 0;
  virtual Result<> OnPartEnd() = 0;
};

struct MultipartLimits {
  std::size_t maxParts = 1000;               // parts in one body
  std::size_t maxPartHeaderBytes = 16 << 10;  // all header lines of one part, CRLFs included
  std::size_t maxFieldBytes = 1 << 20;       // FormCollector: text fields kept in memory, together
};

class MultipartParser {
 public:
  // boundary as FormDataBoundary returns it; sink must outlive the parser.
  MultipartParser(std::string boundary, PartSink& sink, MultipartLimits limits = {});
  // Parses the next chunk. After an error every call returns that error.
  // Bytes after the closing delimiter (the epilogue) are ignored.
  Result<> Feed(std::string_view chunk);
  // The body has ended: fails unless the closing delimiter was seen.
  Result<> Finish();
  bool Done() const { return state == State::done; }

 private:
  enum class State { preamble, delimiterLine, headers, data, done, failed };
  Result<> fail(platform::Error e);
  Result<> step(std::string_view& in);  // consumes what it can of in
  Result<> endHeaders(std::string_view block);

  std::string delimiter;  // "\r\n--" + boundary
  PartSink& sink;
  MultipartLimits limits;
  State state = State::preamble;
  std::string held;       // unconsumed bytes carried to the next Feed
  std::size_t parts = 0;
  platform::Error error;  // set in State::failed
};

// A file part kept in memory by FormCollector.
struct FilePart {
  std::string fieldName, fileName, contentType;
  std::string data;
};
struct MultipartForm {
  Values values;               // text fields, in order
  std::vector<FilePart> files;  // file parts kept in memory, in order
  // The first file of the field name, or nullptr.
  const FilePart* File(std::string_view fieldName) const;
};

// A PartSink that keeps text fields (parts without a file name) in
// form.values, at most limits.maxFieldBytes of them in all ("multipart: form
// fields too large"), and hands file parts to files, or keeps them in
// form.files when files is nullptr.
class FormCollector final : public PartSink {
 public:
  explicit FormCollector(MultipartLimits limits = {}, PartSink* files = nullptr);
  Result<> OnPartBegin(const PartHeader& header) override;
  Result<> OnPartData(std::string_view bytes) override;
  Result<> OnPartEnd() override;
  MultipartForm form;

 private:
  enum class Kind { none, field, memFile, sinkFile };
  MultipartLimits limits;
  PartSink* files;
  Kind current = Kind::none;
  std::string fieldName, fieldValue;
  std::size_t fieldBytes = 0;
};

// A whole body in memory, parsed with FormCollector keeping files in memory.
Result<MultipartForm> ParseMultipartForm(std::string_view body, std::string_view boundary,
                                         MultipartLimits limits = {});

}  // namespace lanternwick::http
