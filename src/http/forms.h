// URL-encoded forms and query strings: parsing into an ordered list of
// name/value pairs, and the percent-encoding used to build links.
// Pure functions on bytes; nothing here touches the network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace lanternwick::http {

using platform::Result;

// Name/value pairs in the order they arrived; a name may repeat.
class Values {
 public:
  void Add(std::string name, std::string value);
  // Appends every pair of other after ours (so our values come first).
  void Append(const Values& other);
  // The first value of name, or "" when there is none.
  std::string First(std::string_view name) const;
  // The first value of name, or nullopt when there is none.
  std::optional<std::string_view> Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  // Every value of name, in order; empty when there is none.
  std::vector<std::string> All(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs; }
  std::size_t size() const { return pairs.size(); }
  bool empty() const { return pairs.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Parses "a=1&b=x+y&c=%41" (a request body of type
// application/x-www-form-urlencoded, or a query string without its "?").
// Pairs are split at "&"; empty pairs are skipped; a pair without "=" is a
// name with an empty value; "+" is a space and %XX a byte. A bad escape
// fails with `invalid URL escape "%zz"` (the three bytes as found).
Result<Values> ParseURLEncoded(std::string_view text);

// Decodes one query component: "+" → space, %XX → byte. Fails as above.
Result<std::string> PercentDecode(std::string_view text);
// Encodes one query component: letters, digits and "-_.~" stay, space
// becomes "+", every other byte %XX (upper-case hex). The inverse of
// PercentDecode, for building links such as "/download?file=" + name.
std::string PercentEncode(std::string_view text);

}  // namespace lanternwick::http
