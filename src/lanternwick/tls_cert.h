// The TLS pair both web services serve: a self-signed ECDSA P-256
// certificate for the local machine and its private key. Start-up makes sure
// the two files exist; nothing renews or examines an existing pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace lanternwick::app {

inline constexpr const char* kCertCommonName = "Lanternwick Local Admin";

struct TLSPair {
  std::string certPem;  // one "CERTIFICATE" block
  std::string keyPem;   // one "PRIVATE KEY" block, unencrypted PKCS#8
};

// A new key and a certificate valid from nowSec - 1 hour to nowSec plus two
// calendar years (same month, day and time of day, in UTC; 29 February
// moves to 1 March).
platform::Result<TLSPair> GenerateTLSPair(std::int64_t nowSec);

// Returns at once when both paths exist (whatever they hold). Otherwise
// generates a new pair, creates the certificate's folder (0700; the key's
// folder must exist) and writes the certificate (0644 when created), then the
// key (0600 when created), replacing what is there.
platform::Result<> ensureTLSCertificate(const std::filesystem::path& certPath,
                                        const std::filesystem::path& keyPath);

}  // namespace lanternwick::app
