// The SFTP service's SSH host key: one Ed25519 key kept in a PEM file of
// type "PRIVATE KEY" (PKCS#8, unencrypted, mode 0600). The file is made on
// the first start and read on every later one; it is never replaced.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "sftpserver/ssh_handles.h"

namespace lanternwick::sftpserver {

using platform::Result;

// The key in path, or a new Ed25519 key written there (parent folders 0700)
// when there is no file. A file that is there but holds no usable
// unencrypted private key is an error; it is left as it is.
Result<SshKey> loadOrCreateHostKey(const std::filesystem::path& path);

// The unencrypted OpenSSH private-key container ("openssh-key-v1", PEM
// armoured) for an Ed25519 key given by its 32-byte seed and public half.
// libssh reads this form of an Ed25519 key whole, while its PKCS#8 import
// drops the public half.
std::string openSSHEd25519Container(std::string_view seed, std::string_view pub,
                                    std::string_view checkInt);

}  // namespace lanternwick::sftpserver
