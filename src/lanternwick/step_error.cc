#include "lanternwick/step_error.h"

#include <string>

namespace lanternwick::app {

platform::Error StepError(std::string_view what, const std::filesystem::path& path,
                          const platform::Error& e) {
  if (e.sysErrno != 0) return platform::FailErrno(e.sysErrno, what, path.string());
  return platform::Fail(std::string(what) + " " + path.string() + ": " + e.message);
}

}  // namespace lanternwick::app
