#include "platform/json.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <exception>
#include <limits>
#include <utility>

namespace lanternwick::platform {
namespace {

// 1 for bytes copied as they are inside a JSON string: printable ASCII
// other than the quote, the backslash and the three HTML-sensitive bytes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0
// when it is not one: a stray continuation, an overlong form, a surrogate,
// a code point above U+10FFFF or a cut sequence.
std::size_t utf8Len(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && isCont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !isCont(p[1]) || !isCont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !isCont(p[1]) || !isCont(p[2]) || !isCont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;   // above U+10FFFF
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Builds the document from parser events. Unlike nlohmann's own builder it
// keeps every occurrence of a repeated key, in order, so that readers can
// apply them one after another (the later value wins, and a repeated object
// is read onto what the earlier one set).
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::size_t errorPos = 0;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // never produced from text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    auto& members = static_cast<Json::object_t::Container&>(stack.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), nullptr);
    slot = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    errorPos = pos;
    return false;
  }

 private:
  // The place the next value goes. Pointers stay valid: only the innermost
  // open container grows, and the outer ones hold it as their last element.
  Json* place() {
    if (stack.empty()) return &root;
    Json* top = stack.back();
    if (top->is_array()) {
      auto& elems = top->get_ref<Json::array_t&>();
      elems.emplace_back(nullptr);
      return &elems.back();
    }
    return slot;
  }
  bool put(Json v) {
    *place() = std::move(v);
    return true;
  }
  bool open(Json v) {
    Json* p = place();
    *p = std::move(v);
    stack.push_back(p);
    return true;
  }
  bool close() {
    stack.pop_back();
    return true;
  }

  std::vector<Json*> stack;
  Json* slot = nullptr;
};

const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Error typeError(const Json& v, std::string_view what, std::string_view want) {
  std::string msg = "json: cannot read ";
  msg += kindName(v);
  msg += " into ";
  msg += what;
  msg += " (want ";
  msg += want;
  msg += ")";
  return Fail(std::move(msg));
}

char asciiLower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

void JsonWriter::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (levels.empty()) return;
  Level& l = levels.back();
  if (!l.empty) out.push_back(',');
  l.empty = false;
  out.push_back('\n');
  out.append(levels.size() * 2, ' ');
}

void JsonWriter::BeginObject() {
  beforeValue();
  out.push_back('{');
  levels.push_back({false, true});
}

void JsonWriter::BeginArray() {
  beforeValue();
  out.push_back('[');
  levels.push_back({true, true});
}

void JsonWriter::EndObject() {
  const bool empty = levels.back().empty;
  levels.pop_back();
  if (!empty) {
    out.push_back('\n');
    out.append(levels.size() * 2, ' ');
  }
  out.push_back('}');
}

void JsonWriter::EndArray() {
  const bool empty = levels.back().empty;
  levels.pop_back();
  if (!empty) {
    out.push_back('\n');
    out.append(levels.size() * 2, ' ');
  }
  out.push_back(']');
}

void JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJsonString(out, k);
  out.append(": ");
  afterKey = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out, s);
}

void JsonWriter::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JsonWriter::Bool(bool b) {
  beforeValue();
  out.append(b ? "true" : "false");
}

void JsonWriter::Null() {
  beforeValue();
  out.append("null");
}

void JsonWriter::TimeValue(const Time& t) {
  beforeValue();
  // Times hold only digits and - : . + T Z: nothing to escape.
  out.push_back('"');
  out.append(FormatRFC3339Nano(t));
  out.push_back('"');
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    const unsigned char c = p[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8Len(p + i, n - i);
      const bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                             (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      flush();
      if (len == 0) {
        out.append("\\ufffd");  // one per byte that is not valid UTF-8
        i += 1;
      } else {
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      }
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {  // other control bytes and < > &
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  flush();
  out.push_back('"');
}

Result<Json> ParseJson(std::string_view bytes) {
  // Replace each byte that is not part of valid UTF-8 with U+FFFD, remembering
  // where, so an error offset still points into the caller's bytes.
  std::string fixed;
  std::vector<std::size_t> replaced;  // offsets in bytes
  {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < bytes.size();) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = utf8Len(p + i, bytes.size() - i);
      if (len != 0) {
        i += len;
        continue;
      }
      if (replaced.empty()) fixed.reserve(bytes.size() + 16);
      fixed.append(bytes.data() + copied, i - copied);
      fixed.append("\xEF\xBF\xBD");
      replaced.push_back(i);
      copied = ++i;
    }
    if (!replaced.empty()) fixed.append(bytes.data() + copied, bytes.size() - copied);
  }
  const std::string_view text = replaced.empty() ? bytes : std::string_view(fixed);

  DomBuilder dom;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &dom);
  } catch (const std::exception& e) {  // nothing leaves this adapter as an exception
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (ok) return std::move(dom.root);
  if (dom.errorPos > text.size()) return Fail("unexpected end of JSON input");

  // errorPos counts bytes read, the offending one included (1-based). Map it
  // back through the replacements, each of which grew one byte into three.
  const std::size_t at = dom.errorPos - 1;
  std::size_t orig = at - 2 * replaced.size();
  for (std::size_t k = 0; k < replaced.size(); ++k) {
    const std::size_t start = replaced[k] + 2 * k;
    if (at < start) {
      orig = at - 2 * k;
      break;
    }
    if (at < start + 3) {
      orig = replaced[k];
      break;
    }
  }
  return Fail("invalid JSON at byte " + std::to_string(orig + 1));
}

bool KeyMatches(std::string_view key, std::string_view tag) {
  std::size_t i = 0, j = 0;
  while (i < key.size()) {
    if (j >= tag.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    const char t = asciiLower(static_cast<unsigned char>(tag[j]));
    if (c < 0x80) {
      if (asciiLower(c) != t) return false;
      ++i;
      ++j;
      continue;
    }
    // The two non-ASCII letters whose case folding reaches an ASCII one:
    // U+017F LATIN SMALL LETTER LONG S and U+212A KELVIN SIGN.
    if (t == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
      ++j;
      continue;
    }
    if (t == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
      ++j;
      continue;
    }
    if (key[i] != tag[j]) return false;
    ++i;
    ++j;
  }
  return j == tag.size();
}

Result<> ReadString(const Json& v, std::string& out, std::string_view what) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, what, "text");
  out = v.get_ref<const Json::string_t&>();
  return {};
}

Result<> ReadInt(const Json& v, std::int64_t& out, std::string_view what) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return typeError(v, what, "integer");
      }
      out = static_cast<std::int64_t>(u);
    } else {
      out = v.get<std::int64_t>();
    }
    return {};
  }
  return typeError(v, what, "integer");
}

Result<> ReadBool(const Json& v, bool& out, std::string_view what) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, what, "bool");
  out = v.get<bool>();
  return {};
}

Result<> ReadTime(const Json& v, Time& out, std::string_view what) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, what, "time");
  auto t = ParseRFC3339(v.get_ref<const Json::string_t&>());
  if (!t) return Fail("json: cannot read " + std::string(what) + ": " + t.error().message);
  out = *t;
  return {};
}

Result<> ReadStringList(const Json& v, std::vector<std::string>& out, std::string_view what) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, what, "list of text");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const Json::string_t&>());
    } else {
      return typeError(e, what, "text");
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace lanternwick::platform
