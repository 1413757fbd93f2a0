#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "httpserver/https_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/tls/tls_context.h"
#include "httpserver/tls/tls_hello.h"
#include "httpserver/tls/tls_stream.h"
#include "platform/file.h"

namespace velmora::httpserver {
namespace {

using tls::ClientHello;
using tls::FirstRecord;
using tls::KeyType;

// ---------------------------------------------------------------------------------------------
// The pure decisions.

TEST(TlsScreen, FirstRecord) {
  struct Case {
    std::string bytes;
    FirstRecord want;
  } cases[] = {
      {"", FirstRecord::kNeedMore},
      {"\x16", FirstRecord::kNeedMore},
      {"\x16\x03", FirstRecord::kNeedMore},
      {"\x16\x03\x01", FirstRecord::kHandshake},
      {std::string("\x15\x03\x03\x00\x02", 5), FirstRecord::kHandshake},
      {std::string("\x16\x0f\xff", 3), FirstRecord::kHandshake},
      {std::string("\x16\x10\x00", 3), FirstRecord::kNotTls},
      {"GET / HTTP/1.1\r\n", FirstRecord::kNotTls},
      {"\x17\x03\x03", FirstRecord::kNotTls},
      {"\x80", FirstRecord::kSslv2},
      {"\x80\x2e\x01\x00\x02", FirstRecord::kSslv2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::ScreenFirstRecord(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(TlsScreen, RecordBoundariesAcrossSplits) {
  // Two records (5+3 and 5+0 bytes) then three bytes of a third header.
  const std::string stream(
      "\x16\x03\x01\x00\x03"
      "abc"
      "\x15\x03\x01\x00\x00"
      "\x16\x03\x01",
      16);
  const std::vector<std::size_t> boundaries = {0, 8, 13};
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    for (std::size_t end = split; end <= stream.size(); ++end) {
      tls::RecordTracker t;
      auto* p = reinterpret_cast<const unsigned char*>(stream.data());
      t.Feed(p, split);
      t.Feed(p + split, end - split);
      const bool want = std::find(boundaries.begin(), boundaries.end(), end) != boundaries.end();
      EXPECT_EQ(t.AtBoundary(), want) << "split " << split << " end " << end;
    }
  }
}

ClientHello ModernHello() {
  ClientHello h;
  h.legacy_version = 0x0303;
  h.cipher_suites = {0xC02F, 0xC02B, 0xCCA8, 0xCCA9, 0xC013, 0x009C, 0x002F, 0x00FF};
  h.compression_methods = std::string(1, '\0');
  h.has_groups = true;
  h.groups = {23, 29};
  h.has_point_formats = true;
  h.point_formats = std::string(1, '\0');
  h.has_sigalgs = true;
  h.sigalgs = {0x0804, 0x0403, 0x0401, 0x0501, 0x0201};
  return h;
}

TEST(TlsNegotiate, Decisions) {
  struct Case {
    const char* name;
    void (*edit)(ClientHello&);
    bool server_order;
    KeyType key;
    int alert;
    std::string error;
    uint16_t suite;
    uint16_t curve;
    uint16_t sigalg;
  } cases[] = {
      {"chacha first in our order", [](ClientHello&) {}, true, KeyType::kRsa, 0, "", 0xCCA8, 29,
       0x0401},
      {"client order", [](ClientHello&) {}, false, KeyType::kRsa, 0, "", 0xC02F, 29, 0x0401},
      {"ecdsa key", [](ClientHello&) {}, true, KeyType::kEcdsa, 0, "", 0xCCA9, 29, 0x0403},
      {"client's first hash wins",
       [](ClientHello& h) {
         h.sigalgs = {0x0501, 0x0401};
       },
       true, KeyType::kRsa, 0, "", 0xCCA8, 29, 0x0501},
      {"no signature list means SHA-1", [](ClientHello& h) { h.has_sigalgs = false; }, true,
       KeyType::kRsa, 0, "", 0xCCA8, 29, 0x0201},
      {"tls 1.1 leaves the CBC suites",
       [](ClientHello& h) {
         h.legacy_version = 0x0302;
         h.has_sigalgs = false;
       },
       true, KeyType::kRsa, 0, "", 0xC013, 29, 0},
      {"supported_versions decides the version",
       [](ClientHello& h) {
         h.has_supported_versions = true;
         h.supported_versions = {0x0a0a, 0x0304, 0x0302};
       },
       true, KeyType::kRsa, 0, "", 0xC013, 29, 0},
      {"no curve leaves plain RSA", [](ClientHello& h) { h.groups = {30}; }, true, KeyType::kRsa, 0,
       "", 0x009C, 0, 0},
      {"no uncompressed points leaves plain RSA", [](ClientHello& h) { h.point_formats = "\x01"; },
       true, KeyType::kRsa, 0, "", 0x009C, 0, 0},
      {"no point formats at all leaves plain RSA",
       [](ClientHello& h) { h.has_point_formats = false; }, true, KeyType::kRsa, 0, "", 0x009C, 0,
       0},
      {"curve in our order",
       [](ClientHello& h) {
         h.groups = {25, 24, 23};
       },
       false, KeyType::kRsa, 0, "", 0xC02F, 23, 0x0401},
      {"3DES is never agreed",
       [](ClientHello& h) {
         h.cipher_suites = {0x000A, 0xC012};
       },
       true, KeyType::kRsa, 40, "tls: no cipher suite supported by both client and server", 0, 0,
       0},
      {"ecdsa suites only with an RSA key",
       [](ClientHello& h) {
         h.cipher_suites = {0xC02B, 0xCCA9};
       },
       true, KeyType::kRsa, 40, "tls: no cipher suite supported by both client and server", 0, 0,
       0},
      {"SHA-256 CBC suites are not ours",
       [](ClientHello& h) {
         h.cipher_suites = {0xC027, 0x003C};
       },
       true, KeyType::kRsa, 40, "tls: no cipher suite supported by both client and server", 0, 0,
       0},
      {"SSL 3.0", [](ClientHello& h) { h.legacy_version = 0x0300; }, true, KeyType::kRsa, 70,
       "tls: client offered an unsupported, maximum protocol version of 300", 0, 0, 0},
      {"fallback below 1.2",
       [](ClientHello& h) {
         h.legacy_version = 0x0302;
         h.cipher_suites.push_back(0x5600);
       },
       true, KeyType::kRsa, 86, "tls: client using inappropriate protocol fallback", 0, 0, 0},
      {"fallback at 1.2 is fine", [](ClientHello& h) { h.cipher_suites.push_back(0x5600); }, true,
       KeyType::kRsa, 0, "", 0xCCA8, 29, 0x0401},
      {"no null compression", [](ClientHello& h) { h.compression_methods = "\x01"; }, true,
       KeyType::kRsa, 40, "tls: client does not support uncompressed connections", 0, 0, 0},
      {"renegotiation info empty is fine",
       [](ClientHello& h) {
         h.has_renegotiation_info = true;
         h.renegotiation_info = std::string(1, '\0');
       },
       true, KeyType::kRsa, 0, "", 0xCCA8, 29, 0x0401},
      {"renegotiation info not empty",
       [](ClientHello& h) {
         h.has_renegotiation_info = true;
         h.renegotiation_info = std::string("\x02xy", 3);
       },
       true, KeyType::kRsa, 40, "tls: initial handshake had non-empty renegotiation extension", 0,
       0, 0},
      {"no common hash for ECDHE",
       [](ClientHello& h) {
         h.sigalgs = {0x0804, 0x0601};
       },
       true, KeyType::kRsa, 40, "tls: client doesn't support any common hash functions", 0, 0, 0},
      {"no common hash is no matter for plain RSA",
       [](ClientHello& h) {
         h.sigalgs = {0x0804};
         h.cipher_suites = {0x002F};
       },
       true, KeyType::kRsa, 0, "", 0x002F, 0, 0},
  };
  for (const auto& c : cases) {
    ClientHello h = ModernHello();
    c.edit(h);
    const tls::Decision d = tls::Negotiate(h, {c.server_order, c.key});
    EXPECT_EQ(d.alert, c.alert) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    if (c.alert != 0) continue;
    EXPECT_EQ(d.suite, c.suite) << c.name;
    EXPECT_EQ(d.curve, c.curve) << c.name;
    EXPECT_EQ(d.sigalg, c.sigalg) << c.name;
  }
}

TEST(TlsNegotiate, ExtensionBodies) {
  std::vector<uint16_t> v;
  EXPECT_TRUE(tls::ParseU16List(std::string("\x00\x04\x00\x1d\x00\x17", 6), 2, v));
  EXPECT_EQ(v, (std::vector<uint16_t>{29, 23}));
  EXPECT_TRUE(tls::ParseU16List(std::string("\x04\x03\x04\x03\x03", 5), 1, v));
  EXPECT_EQ(v, (std::vector<uint16_t>{0x0304, 0x0303}));
  for (const std::string& bad :
       {std::string(), std::string("\x00", 1), std::string("\x00\x03\x00\x1d\x00", 5),
        std::string("\x00\x04\x00\x1d", 4)}) {
    EXPECT_FALSE(tls::ParseU16List(bad, 2, v)) << testing::PrintToString(bad);
  }
  std::string s;
  EXPECT_TRUE(tls::ParseU8List(std::string("\x01\x00", 2), s));
  EXPECT_EQ(s, std::string(1, '\0'));
  EXPECT_FALSE(tls::ParseU8List(std::string("\x02\x00", 2), s));
}

TEST(TlsNegotiate, MalformedListsAreRefusedAsUndecodable) {
  // Every list the decisions read holds at least one entry and fills its length exactly.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } u16[] = {
      {"one entry", std::string("\x00\x02\x04\x01", 4), true},
      {"empty list", std::string("\x00\x00", 2), false},
      {"odd length", std::string("\x00\x03\x04\x01\x05", 5), false},
      {"padded", std::string("\x00\x02\x04\x01\x00", 5), false},
      {"truncated", std::string("\x00\x04\x04\x01", 4), false},
      {"length shifted by one byte", std::string("\x02\x04\x01", 3), false},
  };
  std::vector<uint16_t> v;
  for (const auto& c : u16) EXPECT_EQ(tls::ParseU16List(c.body, 2, v), c.ok) << c.name;
  EXPECT_FALSE(tls::ParseU16List(std::string("\x00", 1), 1, v));

  const Case u8[] = {
      {"one entry", std::string("\x01\x00", 2), true},
      {"no body", "", false},
      {"empty list", std::string("\x00", 1), false},
      {"padded", std::string("\x01\x00\x00", 3), false},
      {"truncated", std::string("\x02\x00", 2), false},
  };
  std::string s;
  for (const auto& c : u8) EXPECT_EQ(tls::ParseU8List(c.body, s), c.ok) << c.name;

  const Case suites[] = {
      {"two suites", std::string("\xc0\x2f\x00\x2f", 4), true},
      {"none", "", false},
      {"odd", std::string("\xc0\x2f\x00", 3), false},
  };
  for (const auto& c : suites) EXPECT_EQ(tls::ParseCipherSuites(c.body, v), c.ok) << c.name;
  EXPECT_EQ(v, std::vector<uint16_t>());

  // Undecodable comes before any decision on the content, even one that refuses it otherwise.
  for (auto edit : {+[](ClientHello&) {}, +[](ClientHello& h) { h.legacy_version = 0x0300; },
                    +[](ClientHello& h) { h.compression_methods = "\x01"; },
                    +[](ClientHello& h) { h.cipher_suites.clear(); }}) {
    ClientHello h = ModernHello();
    edit(h);
    h.malformed = true;
    const tls::Decision d = tls::Negotiate(h, {true, KeyType::kRsa});
    EXPECT_EQ(d.alert, 50);
    EXPECT_EQ(d.error, "tls: client sent a malformed hello");
  }
}

TEST(TlsAlerts, RemoteAlertTextsAndEarlyRecordVersion) {
  EXPECT_EQ(tls::RemoteAlertText(42), "remote error: tls: bad certificate");
  EXPECT_EQ(tls::RemoteAlertText(46), "remote error: tls: unknown certificate");
  EXPECT_EQ(tls::RemoteAlertText(48), "remote error: tls: unknown certificate authority");
  EXPECT_EQ(tls::RemoteAlertText(201), "remote error: tls: alert(201)");

  std::string two_alerts("\x15\x03\x03\x00\x02\x02\x28\x15\x03\x03\x00\x02\x01\x00", 14);
  EXPECT_TRUE(tls::RewriteEarlyAlerts(two_alerts));
  EXPECT_EQ(two_alerts,
            std::string("\x15\x03\x01\x00\x02\x02\x28\x15\x03\x01\x00\x02\x01\x00", 14));
  const std::string mixed("\x16\x03\x03\x00\x01\x00\x15\x03\x03\x00\x02\x02\x28", 13);
  std::string copy = mixed;
  EXPECT_FALSE(tls::RewriteEarlyAlerts(copy));
  EXPECT_EQ(copy, mixed);
  std::string cut("\x15\x03\x03\x00\x02\x02", 6);
  EXPECT_FALSE(tls::RewriteEarlyAlerts(cut));
}

TEST(TlsConfig, Http2SwitchAndCipherList) {
  EXPECT_TRUE(Http2Enabled(nullptr));
  EXPECT_TRUE(Http2Enabled("http2debug=1"));
  EXPECT_FALSE(Http2Enabled("http2server=0"));
  EXPECT_FALSE(Http2Enabled("x=1,http2server=0,y=2"));
  EXPECT_TRUE(Http2Enabled("http2server=1"));
  EXPECT_EQ(tls::OpenSslCipherList(false),
            "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA");
}

// ---------------------------------------------------------------------------------------------
// Real handshakes over loopback: our server side against OpenSSL clients and raw bytes.

CertificatePair MakePair(bool ecdsa) {
  EVP_PKEY* key = ecdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  CertificatePair pair;
  pair.chain_der.emplace_back(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  X509_free(x);
  pair.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return pair;
}

const CertificatePair& RsaPair() {
  static const CertificatePair p = MakePair(false);
  return p;
}
const CertificatePair& EcdsaPair() {
  static const CertificatePair p = MakePair(true);
  return p;
}

std::shared_ptr<TlsContext> MakeContext(bool http2, const CertificatePair& pair) {
  auto c = TlsContext::Make(http2);
  EXPECT_TRUE(c.ok());
  EXPECT_FALSE((*c)->UseCertificate(pair).has_value());
  return *c;
}

// What the server side saw of one connection.
struct Seen {
  std::string error;
  std::string protocol;
  TlsState state;
  std::string request;
};

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kBigWrite = 4 << 20;

// Many small writes of varied sizes and contents, together larger than the socket buffers, so
// that some find the socket full part way through a record.
std::vector<std::string> SmallPieces() {
  std::vector<std::string> pieces;
  for (int i = 0; i < 4000; ++i) {
    pieces.emplace_back(static_cast<std::size_t>(700 + i * 37 % 1500),
                        static_cast<char>('a' + i % 26));
  }
  return pieces;
}

// Accepts on 127.0.0.1, runs our handshake, then reads one line and answers it with a head
// written in two buffers, a body from a file, and a close-notify.
class Server {
 public:
  Server(std::shared_ptr<TlsContext> context, int file_fd = -1, bool two_writers = false,
         bool small_writes = false)
      : context_(std::move(context)),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        file_fd_(file_fd),
        two_writers_(two_writers),
        small_writes_(small_writes) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  Seen Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !seen_.empty(); });
    Seen s = seen_.front();
    seen_.pop_front();
    return s;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.non_blocking(true);
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    const auto peer = socket.remote_endpoint();
    TlsStream stream(std::move(socket), context_, peer);
    Seen seen;
    if (auto err = co_await stream.Handshake()) {
      seen.error = err->text;
    } else {
      seen.protocol = stream.Protocol();
      seen.state = stream.State();
      char buf[4096];
      while (seen.request.find('\n') == std::string::npos) {
        co_await stream.WaitReadable();
        auto [ec, n] = co_await stream.ReadSome(buf, sizeof buf);
        if (ec) break;
        seen.request.append(buf, n);
      }
      const std::string head = "echo ";
      asio::const_buffer bufs[] = {asio::buffer(head), asio::buffer(seen.request)};
      if (two_writers_) {
        // Two coroutines write at once; the first has to wait for the socket.
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer both(ex, asio::steady_timer::time_point::max());
        int done = 0;
        asio::co_spawn(ex, WriteOne(stream, std::string(kBigWrite, 'a'), done, both),
                       asio::detached);
        asio::co_spawn(ex, WriteOne(stream, "bbbb", done, both), asio::detached);
        // Both may already be done: when the socket takes everything at once, neither writer
        // ever waits, and a cancel before this wait would be lost.
        if (done < 2) co_await both.async_wait(kTuple);
      } else {
        co_await stream.WriteAll(bufs);
      }
      if (small_writes_) {
        // Alternately one buffer and two (a head and a body), as the reply writers do.
        int i = 0;
        for (const std::string& piece : SmallPieces()) {
          const std::size_t half = ++i % 2 == 0 ? piece.size() / 2 : piece.size();
          asio::const_buffer parts[] = {asio::buffer(piece.data(), half),
                                        asio::buffer(piece.data() + half, piece.size() - half)};
          if (co_await stream.WriteAll({parts, half == piece.size() ? 1u : 2u})) break;
        }
      }
      if (file_fd_ >= 0) co_await stream.SendFile(file_fd_, 0, 1 << 30);
      co_await stream.Close();
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    cv_.notify_all();
  }

  static asio::awaitable<void> WriteOne(TlsStream& stream, std::string data, int& done,
                                        asio::steady_timer& both) {
    asio::const_buffer b[] = {asio::buffer(data)};
    co_await stream.WriteAll(b);
    if (++done == 2) both.cancel();
  }

  std::shared_ptr<TlsContext> context_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int file_fd_;
  bool two_writers_;
  bool small_writes_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Seen> seen_;
};

// The test client's blocking socket.
#ifdef _WIN32
using ClientSocket = SOCKET;
constexpr int kShutWrite = SD_SEND;
void CloseClient(ClientSocket fd) { ::closesocket(fd); }
#else
using ClientSocket = int;
constexpr int kShutWrite = SHUT_WR;
void CloseClient(ClientSocket fd) { ::close(fd); }
#endif

ClientSocket Connect(int port) {
  const ClientSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
  const DWORD timeout_ms = 5000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof timeout_ms);
#else
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void SendAll(ClientSocket fd, const std::string& data) {
  ASSERT_EQ(::send(fd, data.data(), static_cast<int>(data.size()), 0),
            static_cast<int>(data.size()));
}

std::string ReadToEnd(ClientSocket fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct ClientOptions {
  int min_version = TLS1_VERSION;
  int max_version = TLS1_2_VERSION;
  std::string ciphers = "ALL:@SECLEVEL=0";
  std::string groups;
  std::string sigalgs;
  std::vector<std::string> alpn;
  SSL_SESSION* session = nullptr;
  int read_delay_ms = 0;

  ClientOptions& ReadDelay(int ms) {
    read_delay_ms = ms;
    return *this;
  }
  ClientOptions& MaxVersion(int v) {
    max_version = v;
    return *this;
  }
  ClientOptions& Ciphers(std::string v) {
    ciphers = std::move(v);
    return *this;
  }
  ClientOptions& Groups(std::string v) {
    groups = std::move(v);
    return *this;
  }
  ClientOptions& Sigalgs(std::string v) {
    sigalgs = std::move(v);
    return *this;
  }
  ClientOptions& Alpn(std::vector<std::string> v) {
    alpn = std::move(v);
    return *this;
  }
  ClientOptions& Session(SSL_SESSION* v) {
    session = v;
    return *this;
  }
};

struct ClientResult {
  bool ok = false;
  std::string protocol;
  int version = 0;
  uint16_t suite = 0;
  int group_nid = 0;
  int hash_nid = 0;
  bool reused = false;
  std::string reply;
  bool close_notify = false;
  SSL_SESSION* session = nullptr;  // owned by the caller
};

ClientResult RunClient(int port, const ClientOptions& o, const std::string& request) {
  ClientResult r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, o.min_version);
  SSL_CTX_set_max_proto_version(ctx, o.max_version);
  SSL_CTX_set_cipher_list(ctx, o.ciphers.c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx, o.groups.c_str());
  if (!o.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx, o.sigalgs.c_str());
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  const ClientSocket fd = Connect(port);
  SSL_set_fd(ssl, static_cast<int>(fd));
  if (o.session != nullptr) SSL_set_session(ssl, o.session);
  if (SSL_connect(ssl) == 1) {
    r.ok = true;
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    r.protocol.assign(reinterpret_cast<const char*>(p), len);
    r.version = SSL_version(ssl);
    r.suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
    r.group_nid = SSL_get_negotiated_group(ssl);
    SSL_get_peer_signature_nid(ssl, &r.hash_nid);
    r.reused = SSL_session_reused(ssl) == 1;
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    if (o.read_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(o.read_delay_ms));
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        r.close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
        break;
      }
      r.reply.append(buf, static_cast<std::size_t>(n));
    }
    r.session = SSL_get1_session(ssl);
    SSL_shutdown(ssl);  // else the library marks the session as not resumable
  }
  ERR_clear_error();
  SSL_free(ssl);
  CloseClient(fd);
  SSL_CTX_free(ctx);
  return r;
}

TEST(TlsHandshake, AgreedVersionSuiteAndProtocol) {
  auto rsa_h2 = MakeContext(true, RsaPair());
  auto rsa_h1 = MakeContext(false, RsaPair());
  auto ecdsa_h2 = MakeContext(true, EcdsaPair());
  struct Case {
    const char* name;
    std::shared_ptr<TlsContext> ctx;
    ClientOptions opts;
    uint16_t suite;
    int version;
    std::string protocol;
    int group_nid;
  } cases[] = {
      {"chacha wins over the client's order", rsa_h2,
       ClientOptions()
           .Ciphers("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305")
           .Alpn({"http/1.1", "h2"}),
       0xCCA8, TLS1_2_VERSION, "h2", NID_X25519},
      {"client's order without HTTP/2", rsa_h1,
       ClientOptions()
           .Ciphers("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305")
           .Alpn({"h2", "http/1.1"}),
       0xC02F, TLS1_2_VERSION, "http/1.1", NID_X25519},
      {"our order of curves without HTTP/2", rsa_h1, ClientOptions().Groups("P-384:P-256"), 0xC030,
       TLS1_2_VERSION, "", NID_X9_62_prime256v1},
      {"no common protocol", rsa_h2, ClientOptions().Alpn({"spdy/3"}), 0xCCA8, TLS1_2_VERSION, "",
       NID_X25519},
      {"ecdsa certificate", ecdsa_h2, ClientOptions().Alpn({"h2"}), 0xCCA9, TLS1_2_VERSION, "h2",
       NID_X25519},
      {"TLS 1.1 with h2", rsa_h2, ClientOptions().MaxVersion(TLS1_1_VERSION).Alpn({"h2"}), 0xC013,
       TLS1_1_VERSION, "h2", NID_X25519},
      {"TLS 1.3 client gets 1.2", rsa_h2, ClientOptions().MaxVersion(TLS1_3_VERSION), 0xCCA8,
       TLS1_2_VERSION, "", NID_X25519},
      {"no usable curve", rsa_h2, ClientOptions().Groups("ffdhe2048"), 0x009C, TLS1_2_VERSION, "",
       0},
  };
  for (auto& c : cases) {
    Server server(c.ctx);
    ClientResult r = RunClient(server.port(), c.opts, "hello\n");
    Seen seen = server.Next();
    ASSERT_TRUE(r.ok) << c.name << ": " << seen.error;
    EXPECT_EQ(r.suite, c.suite) << c.name;
    EXPECT_EQ(seen.state.cipher_suite, c.suite) << c.name;
    EXPECT_EQ(r.version, c.version) << c.name;
    EXPECT_EQ(seen.state.version, c.version) << c.name;
    EXPECT_EQ(r.protocol, c.protocol) << c.name;
    EXPECT_EQ(seen.protocol, c.protocol) << c.name;
    if (c.group_nid != 0) {
      EXPECT_EQ(r.group_nid, c.group_nid) << c.name;
    }
    EXPECT_EQ(seen.request, "hello\n") << c.name;
    EXPECT_EQ(r.reply, "echo hello\n") << c.name;
    EXPECT_TRUE(r.close_notify) << c.name;
    SSL_SESSION_free(r.session);
  }
}

TEST(TlsHandshake, SignatureHashFollowsTheClient) {
  auto ctx = MakeContext(true, RsaPair());
  for (const auto& [list, nid] :
       std::vector<std::pair<std::string, int>>{{"RSA+SHA384:RSA+SHA256", NID_sha384},
                                                {"RSA+SHA1:RSA+SHA256", NID_sha1},
                                                {"RSA-PSS+SHA256:RSA+SHA256", NID_sha256}}) {
    Server server(ctx);
    ClientResult r = RunClient(server.port(), ClientOptions().Sigalgs(list), "x\n");
    Seen seen = server.Next();
    ASSERT_TRUE(r.ok) << list << ": " << seen.error;
    EXPECT_EQ(r.hash_nid, nid) << list;
    SSL_SESSION_free(r.session);
  }
}

TEST(TlsHandshake, TicketResumption) {
  auto ctx = MakeContext(true, RsaPair());
  Server server(ctx);
  ClientResult first = RunClient(server.port(), {}, "1\n");
  server.Next();
  ASSERT_TRUE(first.ok);
  ASSERT_NE(first.session, nullptr);
  EXPECT_FALSE(first.reused);
  EXPECT_TRUE(SSL_SESSION_has_ticket(first.session));

  ClientResult again = RunClient(server.port(), ClientOptions().Session(first.session), "2\n");
  server.Next();
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.reply, "echo 2\n");

  // A ticket whose suite the client no longer offers is ignored: a full handshake follows.
  ClientResult narrowed = RunClient(
      server.port(), ClientOptions().Session(first.session).Ciphers("ECDHE-RSA-AES128-GCM-SHA256"),
      "4\n");
  Seen narrowed_seen = server.Next();
  EXPECT_TRUE(narrowed.ok) << narrowed_seen.error;
  EXPECT_FALSE(narrowed.reused);
  SSL_SESSION_free(narrowed.session);

  // A ticket of another run (another key) is ignored: a full handshake follows.
  auto other = MakeContext(true, RsaPair());
  Server other_server(other);
  ClientResult foreign =
      RunClient(other_server.port(), ClientOptions().Session(first.session), "3\n");
  other_server.Next();
  EXPECT_TRUE(foreign.ok);
  EXPECT_FALSE(foreign.reused);
  SSL_SESSION_free(first.session);
  SSL_SESSION_free(again.session);
  SSL_SESSION_free(foreign.session);
}

TEST(TlsHandshake, LargeBodiesGoOutWhole) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_tls_test_" + std::to_string(std::random_device()()));
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + ",";
  std::ofstream(path, std::ios::binary) << content;
  auto opened = platform::OpenForReading(path.string().c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  const platform::FileHandle fd = *opened;
  auto ctx = MakeContext(true, RsaPair());
  Server server(ctx, fd);
  const std::string request(40000, 'r');
  ClientResult r = RunClient(server.port(), {}, request + "\n");
  Seen seen = server.Next();
  platform::CloseFile(fd);
  std::filesystem::remove(path);
  ASSERT_TRUE(r.ok) << seen.error;
  EXPECT_EQ(seen.request, request + "\n");
  EXPECT_EQ(r.reply, "echo " + request + "\n" + content);
  EXPECT_TRUE(r.close_notify);
  SSL_SESSION_free(r.session);
}

TEST(TlsHandshake, ConcurrentWritesStayWhole) {
  auto ctx = MakeContext(true, RsaPair());
  Server server(ctx, -1, true);
  ClientResult r = RunClient(server.port(), ClientOptions().ReadDelay(300), "x\n");
  Seen seen = server.Next();
  ASSERT_TRUE(r.ok) << seen.error;
  const std::string big(kBigWrite, 'a');
  EXPECT_TRUE(r.reply == big + "bbbb" || r.reply == "bbbb" + big)
      << "length " << r.reply.size() << ", first b at " << r.reply.find('b');
  SSL_SESSION_free(r.session);
}

TEST(TlsHandshake, SmallWritesToAFullSocketStayInOrder) {
  auto ctx = MakeContext(true, RsaPair());
  Server server(ctx, -1, false, true);
  ClientResult r = RunClient(server.port(), ClientOptions().ReadDelay(300), "x\n");
  Seen seen = server.Next();
  ASSERT_TRUE(r.ok) << seen.error;
  std::string want = "echo x\n";
  for (const std::string& piece : SmallPieces()) want += piece;
  EXPECT_EQ(r.reply.size(), want.size());
  EXPECT_TRUE(r.reply == want) << "first difference at " << [&] {
    std::size_t i = 0;
    while (i < r.reply.size() && i < want.size() && r.reply[i] == want[i]) ++i;
    return i;
  }();
  EXPECT_TRUE(r.close_notify);
  SSL_SESSION_free(r.session);
}

// A TLS record holding a client hello built by hand, its cipher suites given as raw bytes.
std::string RawHelloBytes(uint16_t version, const std::string& suite_bytes, std::string compression,
                          std::string extensions) {
  std::string body;
  body += static_cast<char>(version >> 8);
  body += static_cast<char>(version & 0xff);
  body += std::string(32, 'r');
  body += '\0';  // no session id
  body += static_cast<char>(suite_bytes.size() >> 8);
  body += static_cast<char>(suite_bytes.size() & 0xff);
  body += suite_bytes;
  body += static_cast<char>(compression.size());
  body += compression;
  if (!extensions.empty()) {
    body += static_cast<char>(extensions.size() >> 8);
    body += static_cast<char>(extensions.size() & 0xff);
    body += extensions;
  }
  std::string msg;
  msg += '\x01';
  msg += '\0';
  msg += static_cast<char>(body.size() >> 8);
  msg += static_cast<char>(body.size() & 0xff);
  msg += body;
  std::string rec("\x16\x03\x01", 3);
  rec += static_cast<char>(msg.size() >> 8);
  rec += static_cast<char>(msg.size() & 0xff);
  return rec + msg;
}

std::string RawHello(uint16_t version, std::vector<uint16_t> suites, std::string compression,
                     std::string extensions) {
  std::string bytes;
  for (uint16_t s : suites) {
    bytes += static_cast<char>(s >> 8);
    bytes += static_cast<char>(s & 0xff);
  }
  return RawHelloBytes(version, bytes, std::move(compression), std::move(extensions));
}

std::string Ext(uint16_t type, const std::string& body) {
  std::string e;
  e += static_cast<char>(type >> 8);
  e += static_cast<char>(type & 0xff);
  e += static_cast<char>(body.size() >> 8);
  e += static_cast<char>(body.size() & 0xff);
  return e + body;
}

std::string Alert(int code) {
  return std::string("\x15\x03\x01\x00\x02\x02", 6) + static_cast<char>(code);
}

TEST(TlsHandshake, RefusalsAndTheirAlerts) {
  auto ctx = MakeContext(true, RsaPair());
  const std::string groups = Ext(10, std::string("\x00\x02\x00\x1d", 4));
  const std::string points = Ext(11, std::string("\x01\x00", 2));
  const std::string null_comp(1, '\0');
  struct Case {
    const char* name;
    std::string send;
    bool half_close;  // the client ends its sending side after `send`
    std::string error;
    std::string reply;  // exact bytes the client gets, or "*" for anything
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "tls: first record does not look like a TLS handshake", Alert(10)},
      {"SSL 2 hello", std::string("\x80\x2e\x01\x00\x02", 5), false,
       "tls: unsupported SSLv2 handshake received", Alert(70)},
      {"SSL 3.0", RawHello(0x0300, {0x002F}, null_comp, ""), false,
       "tls: client offered an unsupported, maximum protocol version of 300", Alert(70)},
      {"fallback", RawHello(0x0302, {0xC013, 0x5600}, null_comp, groups + points), false,
       "tls: client using inappropriate protocol fallback", Alert(86)},
      {"compression", RawHello(0x0303, {0xC02F}, "\x01", groups + points), false,
       "tls: client does not support uncompressed connections", Alert(40)},
      {"renegotiation", RawHello(0x0303, {0xC02F}, null_comp, Ext(0xff01, "\x01x")), false,
       "tls: initial handshake had non-empty renegotiation extension", Alert(40)},
      {"no common suite", RawHello(0x0303, {0x1301, 0x000A}, null_comp, groups + points), false,
       "tls: no cipher suite supported by both client and server", Alert(40)},
      {"no common hash",
       RawHello(0x0303, {0xC02F}, null_comp,
                groups + points + Ext(13, std::string("\x00\x02\x08\x04", 4))),
       false, "tls: client doesn't support any common hash functions", Alert(40)},
      {"closed at once", "", true, "EOF", ""},
      {"closed inside a record header", "\x16\x03\x01", true, "unexpected EOF", ""},
      {"closed after the hello", RawHello(0x0303, {0xC02F}, null_comp, groups + points), true,
       "EOF", "*"},
      {"closed inside the next record",
       RawHello(0x0303, {0xC02F}, null_comp, groups + points) +
           std::string("\x16\x03\x03\x00\x40x", 6),
       true, "unexpected EOF", "*"},
      {"client's alert",
       RawHello(0x0303, {0xC02F}, null_comp, groups + points) +
           std::string("\x15\x03\x03\x00\x02\x02\x2a", 7),
       false, "remote error: tls: bad certificate", "*"},
      {"client's unknown alert",
       RawHello(0x0303, {0xC02F}, null_comp, groups + points) +
           std::string("\x15\x03\x03\x00\x02\x02\xc8", 7),
       false, "remote error: tls: alert(200)", "*"},
  };
  for (const auto& c : cases) {
    Server server(ctx);
    const ClientSocket fd = Connect(server.port());
    if (!c.send.empty()) SendAll(fd, c.send);
    if (c.half_close) ::shutdown(fd, kShutWrite);
    Seen seen = server.Next();
    const std::string got = ReadToEnd(fd);
    CloseClient(fd);
    EXPECT_EQ(seen.error, c.error) << c.name;
    if (c.reply != "*") {
      EXPECT_EQ(got, c.reply) << c.name;
    }
  }
}

TEST(TlsHandshake, UndecodableHellosGetDecodeError) {
  auto ctx = MakeContext(true, RsaPair());
  const std::string groups = Ext(10, std::string("\x00\x02\x00\x1d", 4));
  const std::string points = Ext(11, std::string("\x01\x00", 2));
  const std::string sigalgs = Ext(13, std::string("\x00\x02\x04\x01", 4));
  const std::string null_comp(1, '\0');
  const std::string suites("\xc0\x2f", 2);
  auto hello = [&](const std::string& exts) {
    return RawHelloBytes(0x0303, suites, null_comp, exts);
  };
  const std::string malformed = "tls: client sent a malformed hello";
  struct Case {
    const char* name;
    std::string send;
    std::string error;
  } cases[] = {
      {"signature list empty", hello(groups + points + Ext(13, std::string("\x00\x00", 2))),
       malformed},
      {"signature list odd",
       hello(groups + points + Ext(13, std::string("\x00\x03\x04\x01\x05", 5))), malformed},
      {"signature list padded",
       hello(groups + points + Ext(13, std::string("\x00\x02\x04\x01\x00", 5))), malformed},
      {"signature list truncated",
       hello(groups + points + Ext(13, std::string("\x00\x04\x04\x01", 4))), malformed},
      {"point formats empty", hello(groups + Ext(11, std::string(1, '\0')) + sigalgs), malformed},
      {"point formats padded", hello(groups + Ext(11, std::string("\x01\x00\x00", 3)) + sigalgs),
       malformed},
      // A plain RSA suite does not need the points, but the hello is still undecodable.
      {"point formats truncated, plain RSA offered",
       RawHelloBytes(0x0303, std::string("\x00\x2f", 2), null_comp,
                     groups + Ext(11, std::string("\x02\x00", 2)) + sigalgs),
       malformed},
      {"groups odd", hello(Ext(10, std::string("\x00\x03\x00\x1d\x00", 5)) + points + sigalgs),
       malformed},
      {"supported versions empty", hello(groups + points + sigalgs + Ext(43, std::string(1, '\0'))),
       malformed},
      {"cipher suites odd",
       RawHelloBytes(0x0303, std::string("\xc0\x2f\x00", 3), null_comp, groups + points),
       malformed},
      {"cipher suites empty", RawHelloBytes(0x0303, "", null_comp, groups + points), malformed},
      {"undecodable and SSL 3.0",
       RawHelloBytes(0x0300, suites, null_comp, Ext(13, std::string("\x00\x03\x04\x01\x05", 5))),
       malformed},
      // The library reads the session id before our decisions; it refuses a long one alike.
      {"session id longer than 32 bytes",
       [&] {
         std::string h = hello(groups + points);
         const std::size_t sid = 5 + 4 + 2 + 32;  // record and message headers, version, random
         h[sid] = 33;
         h.insert(sid + 1, std::string(33, 's'));
         // Grow the record and message lengths by the 33 bytes.
         const auto grow = [&h](std::size_t at, std::size_t n) {
           const std::size_t v =
               (static_cast<unsigned char>(h[at]) << 8 | static_cast<unsigned char>(h[at + 1])) + n;
           h[at] = static_cast<char>(v >> 8);
           h[at + 1] = static_cast<char>(v & 0xff);
         };
         grow(3, 33);
         grow(7, 33);
         return h;
       }(),
       "tls: length mismatch"},
  };
  for (const auto& c : cases) {
    Server server(ctx);
    const ClientSocket fd = Connect(server.port());
    SendAll(fd, c.send);
    Seen seen = server.Next();
    const std::string got = ReadToEnd(fd);
    CloseClient(fd);
    EXPECT_EQ(seen.error, c.error) << c.name;
    EXPECT_EQ(got, Alert(50)) << c.name;
  }
}

}  // namespace
}  // namespace velmora::httpserver
