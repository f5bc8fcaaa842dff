#include "platform/result.h"

#include <cstring>

namespace lanternwick::platform {

Error Fail(std::string message) { return Error{std::move(message), 0}; }

Error FailErrno(int err, std::string_view op, std::string_view name) {
  // strerrordesc_np is thread-safe and gives the plain text ("No such file or
  // directory"); we show it with a lower-case first letter, as Unix tools do.
  const char* desc = ::strerrordesc_np(err);
  std::string reason = desc ? desc : "errno " + std::to_string(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string message(op);
  if (!name.empty()) {
    message += ' ';
    message += name;
  }
  message += ": ";
  message += reason;
  return Error{std::move(message), err};
}

}  // namespace lanternwick::platform
