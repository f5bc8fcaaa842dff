// Log lines on standard error: "2006/01/02 15:04:05 text", local time.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace lanternwick::platform {

// The date prefix with its trailing space, for t in t's own offset.
std::string LogPrefix(const Time& t);
// Writes prefix + text + "\n" to standard error in one write.
void LogLine(std::string_view text);

}  // namespace lanternwick::platform
