// The console's page templates, compiled into the program from
// src/admin/templates/ at build time.
#pragma once

#include <string_view>

namespace lanternwick::admin {

extern const std::string_view kIndexTemplate;  // templates/index.html
extern const std::string_view kMFATemplate;    // templates/mfa.html

}  // namespace lanternwick::admin
