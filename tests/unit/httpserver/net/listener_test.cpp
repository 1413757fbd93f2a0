// Listen-address splitting, socket opening and its error texts, the accept loop's end.
#include "httpserver/net/listener.h"

#include <gtest/gtest.h>

#include "httpserver/http1/plain_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "httpserver/http/request.h"
#include "platform/file.h"
#include "platform/syserror.h"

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
  for (const auto& c : cases) {
    auto r = OpenListener(c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().text, c.text) << c.addr;
  }
}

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

TEST(Listener, SocketStepErrors) {
  auto first = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().text;
  const std::string port = std::to_string(first->LocalPort());
#ifdef _WIN32
  // The wording is the system's (and some systems' emulations lack it): compare codes. Without
  // address reuse a taken port is refused; some emulations say "access denied" for it.
  auto taken = OpenListener("127.0.0.1:" + port);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().sys_code == WSAEADDRINUSE || taken.error().sys_code == WSAEACCES)
      << taken.error().sys_code;
  EXPECT_EQ(taken.error().text, "listen tcp 127.0.0.1:" + port +
                                    ": bind: " + platform::SysErrorText(taken.error().sys_code));
  auto foreign = OpenListener("192.0.2.1:0");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().sys_code, WSAEADDRNOTAVAIL);
  EXPECT_EQ(foreign.error().text,
            "listen tcp 192.0.2.1:0: bind: " + platform::SysErrorText(WSAEADDRNOTAVAIL));
#else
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
#endif
}

bool Connects(const char* ip, int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address(ip), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

bool HaveIpv6Loopback() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  std::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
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
      EXPECT_TRUE(Connects("127.0.0.1", port)) << c.addr;
    }
    if (c.v6_client) {
      EXPECT_TRUE(Connects("::1", port)) << c.addr;
    }
  }
}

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
  const platform::SocketHandle fd = listener.fd();
  std::atomic<int> accepted{0};
  std::string peer;
  asio::ip::tcp::endpoint peer_endpoint;
  asio::ip::tcp::endpoint given_peer;
  bool no_delay = false;
  bool keep_alive = false;
  auto done = std::async(std::launch::async, [&] {
    return AcceptLoop(listener, [&](asio::ip::tcp::socket s, asio::io_context&,
                                    const asio::ip::tcp::endpoint& from) {
      peer_endpoint = s.remote_endpoint();
      peer = peer_endpoint.address().to_string();
      given_peer = from;
      asio::ip::tcp::no_delay nd;
      asio::socket_base::keep_alive ka;
      s.get_option(nd);
      s.get_option(ka);
      no_delay = nd.value();
      keep_alive = ka.value();
      ++accepted;
    });
  });
  ASSERT_TRUE(Connects("127.0.0.1", port));
  for (int i = 0; i < 200 && accepted == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(accepted, 1);
#ifdef _WIN32
  // A listening socket closed under the waiting accept fails it for good (no failure is
  // temporary here): the loop ends with its text.
  ::closesocket(fd);
  const platform::Error err = done.get();
  EXPECT_EQ(err.text, "accept tcp 127.0.0.1:" + std::to_string(port) +
                          ": accept: " + platform::SysErrorText(err.sys_code));
  EXPECT_NE(err.sys_code, 0);
#else
  // A shut-down listening socket fails the next accept for good: the loop ends with its text.
  ::shutdown(fd, SHUT_RDWR);
  const platform::Error err = done.get();
  EXPECT_EQ(err.text,
            "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument");
#endif
  EXPECT_EQ(listener.fd(), platform::kNoSocket);
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(given_peer, peer_endpoint);  // accept's address is the peer's, port included
  EXPECT_TRUE(no_delay);
  EXPECT_TRUE(keep_alive);
}

// Answers /file with the body file (through the stream's file copy) and anything else with a
// short text.
class FileOrText : public Handler {
 public:
  FileOrText(platform::FileHandle file, int64_t size) : file_(file), size_(size) {}
  asio::awaitable<void> Serve(ReplyWriter& w, Request& r) override {
    if (r.url.path == "/file") {
      w.header().Set("Content-Length", std::to_string(size_));
      w.WriteStatus(200);
      co_await w.WriteFile(file_, 0, size_);
    } else {
      co_await w.Write("hello\n");
    }
  }

 private:
  platform::FileHandle file_;
  int64_t size_;
};

TEST(Listener, ServesPlainConnections) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_listener_test_" + std::to_string(std::random_device()()));
  std::string content;
  for (int i = 0; content.size() < 3000000; ++i) content += std::to_string(i) + ",";
  std::ofstream(path, std::ios::binary) << content;
  auto opened = platform::OpenForReading(path.string().c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // Serves until the process ends, as the program does.
  static FileOrText* handler = new FileOrText(*opened, static_cast<int64_t>(content.size()));
  int port = 0;
  {
    auto probe = OpenListener("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    port = probe->LocalPort();
  }
  std::thread([port] { ListenAndServe("127.0.0.1:" + std::to_string(port), *handler); }).detach();

  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  for (int i = 0; i < 200; ++i) {
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) break;
    s.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(ec) << ec.message();
  // Two requests on one connection; the second asks for the close after its reply.
  const std::string requests =
      "GET /text HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(requests), ec);
  ASSERT_FALSE(ec);
  std::string got;
  char buf[65536];
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
  const auto first_end = got.find("\r\n\r\nhello\n");
  ASSERT_NE(first_end, std::string::npos) << got.substr(0, 300);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const auto second = got.find("HTTP/1.1 200 OK\r\n", first_end);
  ASSERT_NE(second, std::string::npos);
  const auto body = got.find("\r\n\r\n", second);
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(content.size()), second),
            std::string::npos);
  EXPECT_TRUE(got.substr(body + 4) == content) << got.size() - body - 4 << " body bytes";
  s.close();
  // The handler keeps the file open for the life of the process; the name can go.
  std::error_code rm;
  std::filesystem::remove(path, rm);
}

}  // namespace
}  // namespace velmora::httpserver
