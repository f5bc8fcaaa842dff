// The text of a failed start-up step: every fatal error is logged as one line
// that names what failed and the file it concerned.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace lanternwick::app {

// "what path: reason" for an OS refusal (the reason as the C library words
// it), "what path: message" for an error of our own or a library's.
platform::Error StepError(std::string_view what, const std::filesystem::path& path,
                          const platform::Error& e);

}  // namespace lanternwick::app
