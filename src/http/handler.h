// A handler answers one request by filling in its response. The server
// calls it on a worker thread, never on an I/O thread, so it may block
// (bcrypt, disk, reading the body); it must not keep either reference after
// it returns.
#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

namespace lanternwick::http {

using Handler = std::function<void(Request&, Response&)>;

}  // namespace lanternwick::http
