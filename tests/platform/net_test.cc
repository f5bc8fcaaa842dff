/*
 * Tests splitting and joining host:port text, then a real loopback connection. It listens on port
 * 0, connects a client, accepts the connection, and checks that the accepted peer address is the
 * client's own local address. A second listen on the same address must then fail with EADDRINUSE.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace lanternwick::platform {
namespace {

// A port needs a colon in front of it. A bare IPv6 address must be in brackets, and the brackets
// must pair. An empty host is allowed. Joining brackets the IPv6 host but not the IPv4 one.
TEST(NetTest, SplitHostPort) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {":2022", "", "2022"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {"[::1]:2022", "::1", "2022"},
      {"localhost:22", "localhost", "22"},
      {"[::1]", nullptr, nullptr},
      {"::1:22", nullptr, nullptr},
      {"2022", nullptr, nullptr},
      {"[::1:22", nullptr, nullptr},
      {"a]:22", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.address);
    ASSERT_EQ(r.has_value(), c.host != nullptr) << c.address;
    if (r) {
      EXPECT_EQ(r->host, c.host) << c.address;
      EXPECT_EQ(r->port, c.port) << c.address;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "22"), "10.0.0.1:22");
}

// Connects a blocking IPv4 stream socket to host:port text. A failed connect is recorded as a test
// failure, and the descriptor is returned either way.
UniqueFd connectTo(const std::string& local) {
  auto hp = SplitHostPort(local);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(NetTest, ListenAcceptAndNameThePeer) {
  // Port 0 lets the kernel pick a free port, and LocalAddress then reports it.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message;
  auto local = LocalAddress(l->Get());
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->starts_with("127.0.0.1:")) << *local;

  UniqueFd client = connectTo(*local);
  auto mine = LocalAddress(client.Get());
  // The listen backlog holds the finished connection, so accept can follow connect on the same
  // thread.
  auto acc = AcceptTCP(l->Get());
  ASSERT_TRUE(acc) << acc.error().message;
  EXPECT_EQ(acc->remote, *mine);
  EXPECT_TRUE(SetNoDelay(acc->fd.Get()));

  // The port is taken now: a second listener is refused with the address named.
  auto again = ListenTCP(*local);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "listen " + *local + ": address already in use");
  EXPECT_EQ(again.error().sysErrno, EADDRINUSE);
}

// Each refusal message starts with listen and the address as given. That holds for a missing port,
// a port that is not a number, and a host that is not a valid IPv4 address.
TEST(NetTest, ListenRefusesBadAddresses) {
  for (const char* a : {"no-port", "127.0.0.1:notaport", "256.1.1.1:0"}) {
    auto r = ListenTCP(a);
    ASSERT_FALSE(r) << a;
    EXPECT_TRUE(r.error().message.starts_with(std::string("listen ") + a + ": ")) << r.error().message;
  }
}

}  // namespace
}  // namespace lanternwick::platform
