/*
 * Opens TCP listening sockets from configured address text, accepts connections on them, and
 * renders kernel socket addresses as "host:port" text. ListenTCP splits the address with
 * SplitHostPort, resolves it with getaddrinfo and hands the first result to bindOne, which
 * creates, binds and listens. For an empty host it tries a dual-stack IPv6 wildcard first and uses
 * IPv4 only when the host lacks IPv6. AcceptTCP and LocalAddress both pass the kernel's address
 * through sockaddrText, which uses JoinHostPort so IPv6 hosts come back bracketed.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace lanternwick::platform {

namespace {

// The buffer is sized for IPv6 text, which also fits any IPv4 text; families other than these two
// give "unknown".
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    // In a v4-mapped address the IPv4 address is the last four of the sixteen bytes, which start
    // at offset 12.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // An IPv4 client of a dual-stack socket is shown as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "unknown";
}

// Every early return drops fd, so UniqueFd closes the half-set-up socket.
Result<UniqueFd> bindOne(const sockaddr* sa, socklen_t len, int family, bool dualStack,
                         int backlog, std::string_view address) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.Valid()) return FailErrno(errno, "listen", address);
  const int on = 1, off = 0;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // IPV6_V6ONLY must be off before bind for the IPv6 wildcard to also take IPv4 clients as mapped
  // addresses.
  if (dualStack) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // listen runs only after bind succeeded, so errno names whichever of the two failed.
  if (::bind(fd.Get(), sa, len) != 0 || ::listen(fd.Get(), backlog) != 0) {
    return FailErrno(errno, "listen", address);
  }
  return fd;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto bad = [&](const char* why) { return Fail("address " + std::string(address) + ": " + why); };
  // Splitting at the last colon means "[::1]:8080" gives host "[::1]" and port "8080", while
  // "::1:80" leaves "::1", which is rejected below for its colons.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    // Strips the brackets: "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected bracket in address");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any colon marks an IPv6 literal: "::1" and "5000" become "[::1]:5000".
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

Result<UniqueFd> ListenTCP(std::string_view address, int backlog) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail("listen " + std::string(address) + ": " + hp.error().message);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  if (hp->host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 alone on a host
    // without IPv6.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    // The port goes through an IPv4 lookup, which also turns a service name into a number; its
    // sin_port, already in network byte order, is copied into the IPv6 wildcard.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(nullptr, hp->port.c_str(), &hints, &res);
    if (rc != 0) return Fail("listen " + std::string(address) + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
    any6.sin6_port = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_port;
    auto fd = bindOne(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, AF_INET6, true,
                      backlog, address);
    // Only EAFNOSUPPORT falls back to the IPv4 wildcard; other failures, such as a port already in
    // use, are returned as they are.
    if (fd || fd.error().sysErrno != EAFNOSUPPORT) return fd;
    return bindOne(res->ai_addr, res->ai_addrlen, AF_INET, false, backlog, address);
  }
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return Fail("listen " + std::string(address) + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  // Only the first resolved address is bound; later ones are not tried.
  return bindOne(res->ai_addr, res->ai_addrlen, res->ai_family, false, backlog, address);
}

Result<Accepted> AcceptTCP(int listenFd) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) return Accepted{UniqueFd(fd), sockaddrText(ss)};
    // A connection reset before we took it, or a signal: not a listener failure.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // Any other errno ends the call and goes to the caller.
    return FailErrno(errno, "accept", "");
  }
}

Result<std::string> LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return FailErrno(errno, "getsockname", "");
  }
  return sockaddrText(ss);
}

Result<> SetNoDelay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return FailErrno(errno, "setsockopt", "TCP_NODELAY");
  }
  return {};
}

}  // namespace lanternwick::platform
