// Listen-address splitting, socket opening and its error texts, the accept loop's end.
#include "httpserver/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace velmora::httpserver {
namespace {

TEST(Listener, AddressAndPortErrors) {
  struct Case {
    std::string addr;
    std::string text;
  } cases[] = {
      {"::1:8889", "listen tcp: address ::1:8889: too many colons in address"},
      {"127.0.0.1:80:8889", "listen tcp: address 127.0.0.1:80:8889: too many colons in address"},
      {"[::1]:80:8889", "listen tcp: address [::1]:80:8889: too many colons in address"},
      {"[::1:8889", "listen tcp: address [::1:8889: missing ']' in address"},
      {"[::1]x:8889", "listen tcp: address [::1]x:8889: missing port in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"fe80%eth0:8889", "listen tcp: address fe80%eth0:8889: missing brackets in address"},
      {"a[b:8889", "listen tcp: address a[b:8889: unexpected '[' in address"},
      {"a]b:8889", "listen tcp: address a]b:8889: unexpected ']' in address"},
      {"[a]]:8889", "listen tcp: address [a]]:8889: missing port in address"},
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {"127.0.0.1:-9223372036854775808", "listen tcp: address -9223372036854775808: invalid port"},
  };
  // ASSERT_FALSE ends the test at the first address that opens, so r.error() is only read on
  // failed results.
  for (const auto& c : cases) {
    auto r = OpenListener(c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().text, c.text) << c.addr;
  }
}

// A bracketed host keeps its inner colons and its zone suffix, and bracketed records that brackets
// were present. An empty host before the colon is accepted and is not treated as an error.
TEST(Listener, SplitKeepsBracketedHostsWhole) {
  auto r = SplitHostPort("[fe80::1%eth0]:80");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->host, "fe80::1%eth0");
  EXPECT_EQ(r->port, "80");
  EXPECT_TRUE(r->bracketed);
  r = SplitHostPort(":8889");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->host, "");
  EXPECT_FALSE(r->bracketed);
}

// Port 0 lets the first listener take any free port. Opening that same port again while first is
// still open must fail at bind with "address already in use", so first has to stay alive until the
// loop ends.
TEST(Listener, SocketStepErrors) {
  auto first = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().text;
  const std::string port = std::to_string(first->LocalPort());
  struct Case {
    std::string addr;
    std::string text;
  } cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto r = OpenListener(c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().text, c.text) << c.addr;
  }
}

// Connects a new client socket of the given family once to ip:port and closes it whatever the
// outcome. len is set per family because connect needs the concrete address size, not the size of
// sockaddr_storage.
bool Connects(int family, const char* ip, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &sa->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &sa->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// Probes whether binding to ::1 works here; the zero-initialised sa leaves the port at 0. The
// result decides the expected wildcard text and whether the IPv6-only case runs.
bool HaveIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(Listener, LocalAddressesByHostForm) {
  const bool v6 = HaveIpv6Loopback();
  struct Case {
    std::string addr;
    std::string local_prefix;  // before the port
    bool v4_client;
    bool v6_client;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:", true, false},
      {"localhost:0", "127.0.0.1:", true, false},
      {":0", v6 ? "[::]:" : "0.0.0.0:", true, v6},
      {"0.0.0.0:0", v6 ? "[::]:" : "0.0.0.0:", true, v6},
      {"[::1]:0", "[::1]:", false, true},
  };
  for (const auto& c : cases) {
    if (!v6 && c.addr == "[::1]:0") continue;
    auto r = OpenListener(c.addr);
    ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().text;
    const int port = r->LocalPort();
    EXPECT_EQ(r->LocalAddress(), c.local_prefix + std::to_string(port)) << c.addr;
    if (c.v4_client) {
      EXPECT_TRUE(Connects(AF_INET, "127.0.0.1", port)) << c.addr;
    }
    if (c.v6_client) {
      EXPECT_TRUE(Connects(AF_INET6, "::1", port)) << c.addr;
    }
  }
}

// Whole seconds print with "s" and other values with "ms": 1000 gives "1s", while 640 stays
// "640ms".
TEST(Listener, DelayTexts) {
  const std::pair<int, const char*> cases[] = {
      {5, "5ms"}, {10, "10ms"}, {640, "640ms"}, {1000, "1s"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(FormatDelay(ms), text);
}

TEST(Listener, AcceptLoopHandsOverConnectionsAndEndsOnFailure) {
  auto r = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(r.ok());
  ListenSocket listener = std::move(*r);
  const int port = listener.LocalPort();
  const int fd = listener.fd();
  std::atomic<int> accepted{0};
  std::string peer;
  // AcceptLoop blocks, so it runs on its own thread, and the future later yields the error that
  // ended it.
  auto done = std::async(std::launch::async, [&] {
    // The handler runs once for each accepted connection and writes peer and accepted, which this
    // thread also reads.
    return AcceptLoop(listener, [&](asio::ip::tcp::socket s, asio::io_context&) {
      peer = s.remote_endpoint().address().to_string();
      ++accepted;
    });
  });
  ASSERT_TRUE(Connects(AF_INET, "127.0.0.1", port));
  // Waits at most 200 × 5 ms, about one second, for the handler to count the connection.
  for (int i = 0; i < 200 && accepted == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(accepted, 1);
  // A shut-down listening socket fails the next accept for good: the loop ends with its text.
  ::shutdown(fd, SHUT_RDWR);
  // get() waits for the loop to return. That wait also orders the handler's write to peer before
  // the check on peer below.
  const platform::Error err = done.get();
  EXPECT_EQ(err.text,
            "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument");
  // After the loop fails, the listener's descriptor is -1, so the loop is expected to close the
  // listening socket itself.
  EXPECT_EQ(listener.fd(), -1);
  EXPECT_EQ(peer, "127.0.0.1");
}

}  // namespace
}  // namespace velmora::httpserver
