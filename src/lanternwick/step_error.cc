#include "lanternwick/step_error.h"

#include <string>

namespace lanternwick::app {

platform::Error StepError(std::string_view what, const std::filesystem::path& path,
                          const platform::Error& e) {
  // An OS error's text is "op name: reason"; keep the reason alone, since
  // the line names the step and the whole path itself.
  std::string_view reason = e.message;
  if (e.sysErrno != 0) {
    if (const auto colon = reason.rfind(": "); colon != std::string_view::npos) {
      reason.remove_prefix(colon + 2);
    }
  }
  platform::Error out = platform::Fail(std::string(what) + " " + path.string() + ": " + std::string(reason));
  out.sysErrno = e.sysErrno;
  return out;
}

}  // namespace lanternwick::app
