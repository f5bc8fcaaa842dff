/*
 * Exercises the multipart/form-data stack from the header up. ParseMediaType splits a Content-Type
 * or Content-Disposition value, FormDataBoundary extracts and checks the boundary, and
 * LastPathElement strips client paths from file names. The streaming MultipartParser reports each
 * part to a PartSink. Transcript records those sink calls as text and fails on any call out of
 * order, so every body test also checks the begin, data, end sequence. The parameterised suite
 * feeds each body whole, split at every offset and byte by byte, and demands identical outcomes.
 * ParseMultipartForm and FormCollector are then checked as the layer that gathers fields and
 * files.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanternwick::http {
namespace {

using namespace std::string_literals;

// Types and parameter names come back lower-cased, while parameter values keep their case and
// quoted values lose their quotes. A trailing semicolon is allowed. Any of these fails the whole
// parse: a parameter lacking a name or value, a name repeated in any case, an unclosed quote, CR
// or LF inside quotes, or an unquoted value containing a space.
TEST(MediaType, Parse) {
  struct Case {
    std::string in;
    std::string type;  // "" when refused
    std::vector<std::pair<std::string, std::string>> params;
  };
  const std::vector<Case> cases = {
      {"text/html", "text/html", {}},
      {" Text/HTML ; Charset=\"UTF-8\" ", "text/html", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=----x", "multipart/form-data", {{"boundary", "----x"}}},
      {"form-data; name=\"a b\"; filename=\"c.txt\"", "form-data", {{"name", "a b"}, {"filename", "c.txt"}}},
      {"form-data; name=a;", "form-data", {{"name", "a"}}},
      // Escapes count only before a special character: Windows paths keep their backslashes.
      {R"(form-data; filename="C:\dir\a\"b\\.txt")", "form-data", {{"filename", R"(C:\dir\a"b\.txt)"}}},
      {"form-data; name=\"\"", "form-data", {{"name", ""}}},
      {"form-data; filename=\"caf\xc3\xa9.txt\"", "form-data", {{"filename", "caf\xc3\xa9.txt"}}},
      {"", "", {}},
      {"/html", "", {}},
      {"text/", "", {}},
      {"text/html/x", "", {}},
      {"text/html; charset", "", {}},
      {"text/html; charset=", "", {}},
      {"text/html; =utf-8", "", {}},
      {"text/html; a=1; A=2", "", {}},                // repeated
      {"form-data; name=\"open", "", {}},             // no closing quote
      {"form-data; name=\"a\r\nb\"", "", {}},
      {"form-data; name=a b", "", {}},
  };
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.in);
    if (c.type.empty()) {
      EXPECT_FALSE(mt) << c.in;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is reached only
    // for a refused result, and the dereferences below only run on success.
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().message;
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
}

// A boundary of 1 to 70 allowed characters passes, and it may contain a space when quoted but may
// not end with one. A 71-character boundary is refused, as are an empty one, a trailing space, an
// escaped quote and a '*'. A bare "boundary" parameter that ParseMediaType rejects is reported
// with the not-multipart/form-data message.
TEST(FormDataBoundary, Checks) {
  struct Case {
    std::string contentType, boundaryOrError;
    bool ok;
  };
  const std::string b70(70, 'b');
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX3", "----WebKitFormBoundaryX3", true},
      {"Multipart/Form-Data; boundary=\"a'()+_,-./:=? z\"", "a'()+_,-./:=? z", true},
      {"multipart/form-data; boundary=" + b70, b70, true},
      {"multipart/form-data; boundary=" + b70 + "b", "multipart: invalid boundary", false},
      {"multipart/form-data; boundary=\"\"", "multipart: invalid boundary", false},
      {"multipart/form-data; boundary=\"ab \"", "multipart: invalid boundary", false},
      {"multipart/form-data; boundary=\"a\\\"b\"", "multipart: invalid boundary", false},
      {"multipart/form-data; boundary=a*b", "multipart: invalid boundary", false},
      {"multipart/form-data", "multipart: boundary missing", false},
      {"multipart/mixed; boundary=x", "multipart: not multipart/form-data", false},
      {"application/x-www-form-urlencoded", "multipart: not multipart/form-data", false},
      {"multipart/form-data; boundary", "multipart: not multipart/form-data", false},
  };
  for (const Case& c : cases) {
    auto b = FormDataBoundary(c.contentType);
    ASSERT_EQ(b.has_value(), c.ok) << c.contentType;
    // One column holds either the boundary or the error text, chosen by ok.
    EXPECT_EQ(c.ok ? *b : b.error().message, c.boundaryOrError) << c.contentType;
  }
}

// The result is what follows the last '/' or '\' once trailing separators are dropped, with a
// leading letter-and-colon drive prefix removed. That prefix is recognised only at the very start
// and only with a letter, so "1:a" stays whole. Dot names are returned as they are, and in
// "a\0b/c" the NUL does not stop the scan.
TEST(LastPathElement, BothSeparatorsAndDrive) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"dir/sub/a.txt", "a.txt"},
      {"dir\\sub/a.txt", "a.txt"},
      {"dir/", "dir"},
      {"dir\\\\", "dir"},
      {"C:a.txt", "a.txt"},
      {"C:", ""},
      {"x/C:a.txt", "C:a.txt"},  // only a leading drive prefix
      {"1:a", "1:a"},
      {"/", ""},
      {"", ""},
      {"..", ".."},
      {"a/..", ".."},
      {".", "."},
      {"a\0b/c"s, "c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LastPathElement(in), want) << in;
}

// Writes what the parser reports as text: "[name|file=f|ct] data... ;" per part.
class Transcript : public PartSink {
 public:
  // Rejects a begin while a part is still open. The name, the file name when isFile is set, and
  // any content type go inside the brackets.
  Result<> OnPartBegin(const PartHeader& h) override {
    if (open) return platform::Fail("begin inside a part");
    open = true;
    out += "[" + h.name;
    if (h.isFile) out += "|file=" + h.fileName;
    if (!h.contentType.empty()) out += "|" + h.contentType;
    out += "]";
    return {};
  }
  // Also fails on an empty piece, so every body test proves the parser never reports empty data.
  Result<> OnPartData(std::string_view b) override {
    if (!open || b.empty()) return platform::Fail("bad data call");
    out.append(b);
    return {};
  }
  // An end without a matching begin is an error; ';' closes the part's entry.
  Result<> OnPartEnd() override {
    if (!open) return platform::Fail("end outside a part");
    open = false;
    out += ";";
    return {};
  }
  std::string out;
  // True between OnPartBegin and OnPartEnd; the three checks above use it to catch calls out of
  // order.
  bool open = false;
};

// One run's result: the transcript on success or the error message on failure. It is compared as a
// whole, so every split must match both the text and the flag.
struct Outcome {
  std::string transcriptOrError;
  bool ok;
  bool operator==(const Outcome&) const = default;
};

// Feeds pieces of body (cut at the given offsets) and finishes.
Outcome run(std::string_view body, const std::vector<std::size_t>& cuts, MultipartLimits limits) {
  Transcript t;
  // Every body in this file uses the boundary "xyz".
  MultipartParser p("xyz", t, limits);
  std::size_t from = 0;
  // Each piece runs from the previous cut up to 'to'. With cuts {3} on a 10-byte body, the pieces
  // are [0,3) and [3,10). A cut at 0 or at the body size produces an empty piece, so Feed must
  // accept empty input.
  auto piece = [&](std::size_t to) { return p.Feed(body.substr(from, to - from)); };
  for (std::size_t cut : cuts) {
    // The first failing Feed ends the run, and the transcript collected so far is dropped.
    if (auto r = piece(cut); !r) return {r.error().message, false};
    from = cut;
  }
  if (auto r = piece(body.size()); !r) return {r.error().message, false};
  // Finish reports a body that stops early. The empty_body case can only fail here, since its one
  // Feed is empty.
  if (auto r = p.Finish(); !r) return {r.error().message, false};
  return {t.out, true};
}

// A test name, the raw body, the expected outcome, and limits that default to MultipartLimits{}.
struct BodyCase {
  const char* name;
  std::string body;
  Outcome want;
  MultipartLimits limits = {};
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Lowers only the part count and the per-part header size; every other limit keeps its default.
MultipartLimits small(std::size_t parts, std::size_t header) {
  MultipartLimits l;
  l.maxParts = parts;
  l.maxPartHeaderBytes = header;
  return l;
}

// kField is 42 bytes, so kField plus the blank line is the 44 that header_at_cap allows exactly
// and that header_over_cap, with a cap of 43, refuses.
const std::string kField = "Content-Disposition: form-data; name=\"f\"\r\n";
// 44 bytes: a header block with its closing empty line.
const std::string kFieldHeader = kField + "\r\n";

class MultipartBody : public testing::TestWithParam<BodyCase> {};

// However the body is cut on arrival, in two pieces or byte by byte, the
// parts and the outcome are those of the whole body.
TEST_P(MultipartBody, SameOutcomeAtEveryCut) {
  // The whole-body run is checked against the table first, then serves as the reference for every
  // split.
  const BodyCase& c = GetParam();
  const Outcome whole = run(c.body, {}, c.limits);
  EXPECT_EQ(whole.transcriptOrError, c.want.transcriptOrError);
  EXPECT_EQ(whole.ok, c.want.ok);
  // cut runs from 0 to the body size inclusive, so empty first and last pieces are covered.
  for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
    ASSERT_EQ(run(c.body, {cut}, c.limits), whole) << "cut at " << cut;
  }
  std::vector<std::size_t> every;
  // Cuts at 1 through size-1 turn the body into one-byte pieces.
  for (std::size_t i = 1; i < c.body.size(); ++i) every.push_back(i);
  EXPECT_EQ(run(c.body, every, c.limits), whole) << "byte by byte";
}

// The CRLF before a delimiter belongs to the delimiter, not the data, and partial matches of it
// stay in the data. Whitespace after a boundary is allowed, and preamble and epilogue are ignored.
// A file name is cut to its last path element, and an empty one makes a plain field. Folded header
// lines are joined. The failing rows pin each error message, including the limits at and one past
// their cap.
INSTANTIATE_TEST_SUITE_P(Bodies, MultipartBody, testing::Values(
    BodyCase{"one_field", "--xyz\r\n" + kField + "\r\nhello\r\n--xyz--\r\n", {"[f]hello;", true}},
    BodyCase{"file_with_windows_path",
             "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\docs\\r\xc3\xa9port.pdf\"\r\n"
             "Content-Type: application/pdf\r\n\r\n%PDF-1\r\n\r\n--xyz--",
             {"[file|file=r\xc3\xa9port.pdf|application/pdf]%PDF-1\r\n;", true}},
    BodyCase{"two_parts_and_empty_data",
             "--xyz\r\n" + kField + "\r\n\r\n--xyz\r\nContent-Disposition: form-data; name=g; filename=\"a/b\"\r\n\r\n"
             "x\r\n--xyz--",
             {"[f];[g|file=b]x;", true}},
    BodyCase{"empty_file_name_is_a_field",
             "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--xyz--",
             {"[file];", true}},
    BodyCase{"preamble_padding_epilogue",
             "ignored\r\n--xyz \t\r\n" + kField + "\r\n1\r\n--xyz--\r\nepilogue --xyz\r\n garbage",
             {"[f]1;", true}},
    BodyCase{"data_holds_delimiter_prefixes",
             "--xyz\r\n" + kField + "\r\n\r\n--xy\r\n-\r\r\n--x\r\n--xyz--",
             {"[f]\r\n--xy\r\n-\r\r\n--x;", true}},
    BodyCase{"binary_data_with_nul", "--xyz\r\n" + kField + "\r\n\0\xff\r\0\n\r\n--xyz--"s,
             {"[f]\0\xff\r\0\n;"s, true}},
    BodyCase{"folded_header",
             "--xyz\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\r\nv\r\n--xyz--",
             {"[f]v;", true}},
    BodyCase{"no_parts", "--xyz--\r\n", {"", true}},
    BodyCase{"header_at_cap", "--xyz\r\n" + kFieldHeader + "v\r\n--xyz--", {"[f]v;", true}, small(1, 44)},
    BodyCase{"header_over_cap", "--xyz\r\n" + kFieldHeader + "v\r\n--xyz--",
             {"multipart: part header too large", false}, small(1, 43)},
    BodyCase{"unended_header_over_cap", "--xyz\r\n" + kField + kField + kField,
             {"multipart: part header too large", false}, small(1, 44)},
    BodyCase{"parts_at_cap", "--xyz\r\n" + kFieldHeader + "\r\n--xyz\r\n" + kFieldHeader + "\r\n--xyz--",
             {"[f];[f];", true}, small(2, 100)},
    BodyCase{"parts_over_cap",
             "--xyz\r\n" + kFieldHeader + "\r\n--xyz\r\n" + kFieldHeader + "\r\n--xyz\r\n" + kFieldHeader + "\r\n--xyz--",
             {"multipart: too many parts", false}, small(2, 100)},
    BodyCase{"no_opening_delimiter", "hello\r\n--xy", {"multipart: missing opening delimiter", false}},
    BodyCase{"empty_body", "", {"multipart: missing opening delimiter", false}},
    BodyCase{"no_closing_delimiter", "--xyz\r\n" + kField + "\r\nhello", {"multipart: unterminated part", false}},
    BodyCase{"ends_after_delimiter", "--xyz\r\n" + kField + "\r\nhello\r\n--xyz",
             {"multipart: unterminated part", false}},
    BodyCase{"ends_in_header", "--xyz\r\n" + kField, {"multipart: unterminated part", false}},
    BodyCase{"boundary_as_prefix", "--xyz\r\n" + kField + "\r\nv\r\n--xyzw\r\n--xyz--",
             {"multipart: malformed delimiter line", false}},
    BodyCase{"single_dash_after_boundary", "--xyz-\r\n", {"multipart: malformed delimiter line", false}},
    BodyCase{"bare_lf_after_boundary", "--xyz\n" + kField + "\r\nv\r\n--xyz--",
             {"multipart: malformed delimiter line", false}},
    BodyCase{"no_disposition", "--xyz\r\nContent-Type: text/plain\r\n\r\nv\r\n--xyz--",
             {"multipart: missing Content-Disposition", false}},
    BodyCase{"no_headers", "--xyz\r\n\r\nv\r\n--xyz--", {"multipart: missing Content-Disposition", false}},
    BodyCase{"attachment_disposition",
             "--xyz\r\nContent-Disposition: attachment; name=f\r\n\r\nv\r\n--xyz--",
             {"multipart: invalid Content-Disposition", false}},
    BodyCase{"disposition_without_name",
             "--xyz\r\nContent-Disposition: form-data; filename=a\r\n\r\nv\r\n--xyz--",
             {"multipart: invalid Content-Disposition", false}},
    BodyCase{"unparseable_disposition",
             "--xyz\r\nContent-Disposition: form-data; name=\"f\r\n\r\nv\r\n--xyz--",
             {"multipart: invalid Content-Disposition", false}},
    BodyCase{"nul_in_header", "--xyz\r\nContent-Disposition: form-data; name=\"f\0.txt\"\r\n\r\nv\r\n--xyz--"s,
             {"multipart: malformed part header", false}},
    BodyCase{"header_without_colon", "--xyz\r\n" + kField + "oops\r\n\r\nv\r\n--xyz--",
             {"multipart: malformed part header", false}},
    BodyCase{"space_before_colon", "--xyz\r\nContent-Disposition : form-data; name=f\r\n\r\nv\r\n--xyz--",
             {"multipart: malformed part header", false}},
    BodyCase{"fold_without_field", "--xyz\r\n name=f\r\n\r\nv\r\n--xyz--",
             {"multipart: malformed part header", false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 1 MiB value arrives in 4096-byte pieces before the closing delimiter is sent.
TEST(MultipartParser, StreamsDataBeforeTheBodyEnds) {
  Transcript t;
  MultipartParser p("xyz", t);
  const std::string data(1 << 20, 'a');
  ASSERT_TRUE(p.Feed("--xyz\r\n" + kField + "\r\n"));
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    ASSERT_TRUE(p.Feed(std::string_view(data).substr(at, 4096)));
  }
  // 3 counts the "[f]" prefix, so the expected 1048579 bytes means every data byte fed so far has
  // already reached the sink.
  EXPECT_EQ(t.out.size(), 3 + data.size());  // all of it reported, nothing held back
  ASSERT_TRUE(p.Feed("\r\n--xyz--"));
  ASSERT_TRUE(p.Finish());
  // After the closing delimiter and a successful Finish, Done reports true.
  EXPECT_TRUE(p.Done());
}

// A sink error is returned unchanged as the parse error. Later Feed and Finish calls keep
// returning it instead of resuming.
TEST(MultipartParser, SinkErrorStopsTheParse) {
  struct Refuse : Transcript {
    Result<> OnPartData(std::string_view) override { return platform::Fail("disk full"); }
  } sink;
  MultipartParser p("xyz", sink);
  auto r = p.Feed("--xyz\r\n" + kField + "\r\nabc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk full");
  EXPECT_EQ(p.Feed("\r\n--xyz--").error().message, "disk full");  // stays failed
  EXPECT_EQ(p.Finish().error().message, "disk full");
}

// Three parts: field f with "one", a file "up" whose file name carries a "../" prefix, then field
// f with "two".
std::string formBody() {
  return "--xyz\r\n" + kField + "\r\none\r\n--xyz\r\nContent-Disposition: form-data; name=\"up\"; "
         "filename=\"../a.txt\"\r\nContent-Type: text/plain\r\n\r\nfile body\r\n--xyz\r\n" + kField +
         "\r\ntwo\r\n--xyz--\r\n";
}

// Repeated field names keep their order in values, file names are cut to their last element, and
// File returns null for a name that was only a field.
TEST(ParseMultipartForm, FieldsAndFiles) {
  auto form = ParseMultipartForm(formBody(), "xyz");
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->values.All("f"), (std::vector<std::string>{"one", "two"}));
  ASSERT_NE(form->File("up"), nullptr);
  EXPECT_EQ(form->File("up")->fileName, "a.txt");
  EXPECT_EQ(form->File("up")->contentType, "text/plain");
  EXPECT_EQ(form->File("up")->data, "file body");
  EXPECT_EQ(form->File("f"), nullptr);
}

// The cap is checked against the sum of field names and values across all fields, so it is the
// second field that crosses a cap of 7.
TEST(FormCollector, FieldCapCountsNamesAndValues) {
  MultipartLimits limits;
  limits.maxFieldBytes = 7;  // "f" + "one" + "f" + "two" is 8
  auto over = ParseMultipartForm(formBody(), "xyz", limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "multipart: form fields too large");
  limits.maxFieldBytes = 8;  // file bytes do not count
  EXPECT_TRUE(ParseMultipartForm(formBody(), "xyz", limits));
}

// When a file sink is given, file parts are handed to it as they stream instead of landing in
// form.files, while fields are still collected.
TEST(FormCollector, HandsFilesToTheirSink) {
  Transcript files;
  FormCollector collector({}, &files);
  MultipartParser p("xyz", collector);
  ASSERT_TRUE(p.Feed(formBody()));
  ASSERT_TRUE(p.Finish());
  EXPECT_EQ(files.out, "[up|file=a.txt|text/plain]file body;");
  EXPECT_TRUE(collector.form.files.empty());
  EXPECT_EQ(collector.form.values.First("f"), "one");
}

}  // namespace
}  // namespace lanternwick::http
