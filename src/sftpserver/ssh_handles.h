// Owners for libssh handles: each frees its handle the way libssh wants.
// Declare a session above its event so the event goes first.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>

#include "platform/handles.h"

namespace lanternwick::sftpserver {

using platform::FreeWith;

using SshKey = std::unique_ptr<ssh_key_struct, FreeWith<ssh_key_free>>;
using SshBind = std::unique_ptr<ssh_bind_struct, FreeWith<ssh_bind_free>>;
using SshSession = std::unique_ptr<ssh_session_struct, FreeWith<ssh_free>>;
using SshEvent = std::unique_ptr<ssh_event_struct, FreeWith<ssh_event_free>>;

}  // namespace lanternwick::sftpserver
