// TCP listening and accepting for the network services, and the socket
// options they set. Addresses are text as configured: "host:port",
// "[v6 literal]:port", or ":port" for every interface.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace lanternwick::platform {

struct HostPort {
  std::string host;  // without brackets; "" when the text gave none
  std::string port;
};
// Splits "host:port" and "[host]:port". Fails on a missing port separator,
// a bare IPv6 literal without brackets, or stray brackets.
Result<HostPort> SplitHostPort(std::string_view address);
// host and port as one text, with brackets around a host holding ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A listening socket on address with SO_REUSEADDR, so a restarted process
// rebinds at once while old connections sit in TIME_WAIT. An empty host
// listens on every interface (IPv6 and IPv4 where the host has both).
// Errors read "listen <address>: <reason>".
Result<UniqueFd> ListenTCP(std::string_view address, int backlog = 128);

struct Accepted {
  UniqueFd fd;
  std::string remote;  // the peer as "host:port" ("[::1]:5000" for IPv6)
};
// Waits for the next connection. Interruptions and connections the peer
// dropped before they were taken are retried; other errors are returned.
Result<Accepted> AcceptTCP(int listenFd);

// The local address a socket is bound to, as "host:port".
Result<std::string> LocalAddress(int fd);
// Turns off Nagle's algorithm: small packets go out at once.
Result<> SetNoDelay(int fd);

}  // namespace lanternwick::platform
