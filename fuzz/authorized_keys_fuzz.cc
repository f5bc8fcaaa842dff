// The console's users and policy form fields on arbitrary bytes: never a
// crash; the key lines accepted are trimmed, non-empty, and accepted again
// as they are; extension entries are non-empty, unique, lower case and free
// of separators; a stored root is never ".", absolute or above the folder;
// the two limit readers agree on every number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "admin/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace admin = lanternwick::admin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto keys = admin::validateAuthorizedKeys(text)) {
    std::string again;
    for (const std::string& line : *keys) {
      if (line.empty() || line.find('\n') != std::string::npos) std::abort();
      if (admin::trimWhiteSpace(line) != line || line.front() == '#') std::abort();
      again += line;
      again += '\n';
    }
    auto back = admin::validateAuthorizedKeys(again);
    if (!back || *back != *keys) std::abort();
  } else if (keys.error().message != "invalid SSH public key: ssh: no key found") {
    std::abort();
  }

  std::unordered_set<std::string> seen;
  for (const std::string& ext : admin::normalizeExtensions(text)) {
    if (ext.empty() || ext.find_first_of(",\n ") != std::string::npos) std::abort();
    for (const char c : ext) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!seen.insert(ext).second) std::abort();
  }

  if (auto root = admin::cleanRoot(text)) {
    if (*root == "." || root->starts_with('/') || root->starts_with("..") || root->empty() ||
        root->find('\0') != std::string::npos) {
      std::abort();
    }
  }

  if (auto v = admin::parseDefaultLimit(text); v && admin::parseUserLimit(text) != *v) std::abort();
  return 0;
}
