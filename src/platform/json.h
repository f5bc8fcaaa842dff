// The JSON form of the state file and the configuration file.
//
// JsonWriter writes objects with keys in the order they are added, indented
// two spaces per level, "key": value, no newline after the last brace; an
// empty object is {} and an empty array []. Strings are escaped as JSON
// requires, plus < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029;
// bytes that are not valid UTF-8 become \ufffd.
//
// Reading: ParseJson parses without exceptions. The field readers match keys
// without regard to letter case, leave a field untouched for null, and fail
// on a value of the wrong JSON type. Integers must be whole numbers that fit
// in 64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/result.h"

namespace lanternwick::platform {

using Json = nlohmann::ordered_json;

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);  // then exactly one value or Begin*
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Bool(bool b);
  void Null();
  void TimeValue(const Time& t);  // RFC 3339 with nanoseconds, as a string
  std::string& Out() { return out; }
  std::string Take() { return std::move(out); }

 private:
  void beforeValue();
  std::string out;
  struct Level { bool array; bool empty; };
  std::vector<Level> levels;
  bool afterKey = false;
};

// Appends s as a JSON string literal with the escaping above.
void AppendJsonString(std::string& out, std::string_view s);

// Parses bytes; invalid UTF-8 inside strings reads as U+FFFD. Errors name
// the byte offset: "unexpected end of JSON input",
// "invalid JSON at byte 17".
Result<Json> ParseJson(std::string_view bytes);

// True when the JSON key names the field tag without regard to letter case.
bool KeyMatches(std::string_view key, std::string_view tag);

// Field readers: `what` names the field in the error, e.g. "users.enabled":
// "json: cannot read number into users.enabled (want text)".
Result<> ReadString(const Json& v, std::string& out, std::string_view what);
Result<> ReadInt(const Json& v, std::int64_t& out, std::string_view what);
Result<> ReadBool(const Json& v, bool& out, std::string_view what);
Result<> ReadTime(const Json& v, Time& out, std::string_view what);
// A list of strings; null leaves out untouched, a null element reads as "".
Result<> ReadStringList(const Json& v, std::vector<std::string>& out, std::string_view what);

}  // namespace lanternwick::platform
