// HTTP/2 connections served over plain TCP on 127.0.0.1, driven by an nghttp2 client session or
// by raw frames.
#include "httpserver/http2/http2.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../test_sockets.h"
#include "httpserver/http2/http2_internal.h"
#include "platform/file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora::httpserver {
namespace {

using namespace std::string_literals;
using testing::ClientSocket;
using testing::CloseClientSocket;
using testing::kNoClientSocket;

// Makes each awaited operation yield its error code as a tuple element instead of throwing, which
// is what the structured bindings below unpack.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The explicit 24 is the exact length of the HTTP/2 client connection preface: 14 characters of
// "PRI * HTTP/2.0", then four CRLF pairs and "SM".
constexpr std::string_view kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

// A plain TCP stream whose reads and writes honour cancellation, as the server's streams do.
class TestStream : public Stream {
 public:
  // The remote address is formatted once as "address:port" and kept for RemoteAddress, which
  // returns a reference to it.
  explicit TestStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {
    auto ep = socket_.remote_endpoint();
    remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  asio::awaitable<std::pair<std::error_code, std::size_t>> ReadSome(char* buf,
                                                                    std::size_t size) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf, size), kTuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<std::error_code> WaitReadable() override {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
    co_return ec;
  }
  asio::awaitable<std::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
    // The copy lives in this coroutine's frame, so the buffer sequence stays valid across the
    // whole asynchronous write.
    std::vector<asio::const_buffer> v(bufs.begin(), bufs.end());
    auto [ec, n] = co_await asio::async_write(socket_, v, kTuple);
    co_return ec;
  }
  // Always fails with not_supported and zero bytes sent, whatever it is given.
  asio::awaitable<std::pair<std::error_code, int64_t>> SendFile(int, int64_t, int64_t) override {
    co_return std::pair{std::make_error_code(std::errc::not_supported), int64_t{0}};
  }
  asio::awaitable<void> ShutdownSend() override {
    // The error_code overloads keep shutdown and close from throwing; their errors are dropped.
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    co_return;
  }
  asio::awaitable<void> Close() override {
    std::error_code ec;
    socket_.close(ec);
    co_return;
  }
  const std::string& RemoteAddress() const override { return remote_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string remote_;
};

// The number of /gate handlers currently between their start and their final decrement. The /gate
// test resets it together with g_gate_max.
std::atomic<int> g_gate_count{0};
// Body bytes the "/big" handlers have written, over all streams.
std::atomic<int64_t> g_big_written{0};
// The largest value g_gate_count has reached, raised with a compare-exchange loop so concurrent
// handlers never lower it.
std::atomic<int> g_gate_max{0};
// Set by RequestsAndLargeBodies before it requests /file; the /file handler opens whatever path is
// here.
std::string g_file_path;

// The test handler: each path answers in its own way.
class TestHandler : public Handler {
 public:
  // Each path sets up one case for the reply-head tests. Any path not matched ends in the 404
  // reply.
  asio::awaitable<void> Serve(ReplyWriter& w, Request& r) override {
    const std::string& p = r.url.path;
    Header& h = w.header();
    if (p == "/text") {
      co_await w.Write("hello, world\n");
    } else if (p == "/html") {
      co_await w.Write("<html><body>hi</body></html>");
    } else if (p == "/exact4096") {
      co_await w.Write(std::string(4096, 'a'));
    } else if (p == "/over4096") {
      co_await w.Write(std::string(4097, 'a'));
    } else if (p == "/cl") {
      h.Set("Content-Length", "5");
      co_await w.Write("hello");
    } else if (p == "/badcl") {
      // ReplyHeads expects the reply to carry content-length 5 for this unparseable value.
      h.Set("Content-Length", "5x");
      co_await w.Write("hello");
    } else if (p == "/pastcl") {
      h.Set("Content-Length", "3");
      // The 5-byte write exceeds the declared 3. Only when it is refused whole, with n of 0 and an
      // error, does the handler send "abc", which fits; ReplyHeads expects the body "abc".
      auto refused = co_await w.Write("hello");
      if (refused.n == 0 && refused.ec) co_await w.Write("abc");
    } else if (p == "/typed") {
      h.Set("Content-Type", "application/x-test");
      co_await w.Write("<html>");
    } else if (p == "/204") {
      // ReplyHeads expects no body, content-length or content-type for this status, so the
      // "refused" write must not reach the wire.
      w.WriteStatus(204);
      co_await w.Write("refused");
    } else if (p == "/304") {
      w.WriteStatus(304);
    } else if (p == "/late") {
      h.Set("X-Before", "1");
      w.WriteStatus(201);
      // Set after WriteStatus. ReplyHeads expects x-before in the reply and x-after missing, so
      // the fields are fixed once the status is written.
      w.header().Set("X-After", "1");
      co_await w.Write("x");
    } else if (p == "/conn") {
      // ReplyHeads expects connection and transfer-encoding dropped, "Bad Name" and the
      // control-character value dropped, and each CR or LF turned into a space with the ends
      // trimmed. For example, "a\r\nb" becomes "a  b", and " first\r\n line…\n" becomes "first
      // line…".
      h.Set("Connection", "close");
      h.Set("Transfer-Encoding", "chunked");
      h.Set("X-Multi", "a\r\nb");
      // Several values with line breaks in one head, long enough to outgrow any kept storage.
      h.Add("X-Wrap", " first\r\n line of a value that is longer than a short text \n");
      h.Add("X-Wrap", "second\nline, also long enough to need storage of its own\r");
      h.Set("X-Wrapped-Too", "\r\nthird\r\n");
      h.Set("Bad Name", "dropped");
      h.Set("X-Control", std::string("a\x01b"));
      co_await w.Write("x");
    } else if (p == "/empty") {
    } else if (p == "/big") {
      // 1 MiB in pieces, without a declared length: flow control has to pace it.
      std::string piece(10000, 'b');
      // 104 pieces of 10000 plus 1600 bytes make 1,041,600 bytes. The first byte of piece i is 'A'
      // + i % 26, so piece 26 starts with 'A' again, and the test checks each piece's position.
      for (int i = 0; i < 104; ++i) {
        piece[0] = static_cast<char>('A' + i % 26);
        co_await w.Write(piece);
        // Counted after each write returns, so the queued-bodies test can see how far the handlers
        // get while the client reads nothing.
        g_big_written += static_cast<int64_t>(piece.size());
      }
      co_await w.Write(std::string(1600, 'z'));
    } else if (p == "/file") {
      auto opened = platform::OpenForReading(g_file_path.c_str());
      // Failing to open the file throws, which takes the same path as /panic. A failed stat sends
      // a length of 0.
      if (!opened) throw std::runtime_error(opened.error().text);
      const platform::FileHandle fd = *opened;
      platform::FileStatus st;
      int err = 0;
      if (!platform::StatFile(fd, &st, &err)) st.size = 0;
      h.Set("Content-Length", std::to_string(st.size));
      co_await w.WriteFile(fd, 0, st.size);
      platform::CloseFile(fd);
    } else if (p.rfind("/echo", 0) == 0) {
      std::string body_len;
      // body_len stays empty when the request has no body. Otherwise the body is drained in
      // 7000-byte reads until an error or a zero-length read.
      if (r.body != nullptr) {
        std::size_t total = 0;
        char buf[7000];
        for (;;) {
          auto [n, ec] = co_await r.body->Read(buf, sizeof buf);
          if (ec || n == 0) break;
          total += n;
        }
        body_len = std::to_string(total);
      }
      std::string names;
      for (const auto& f : r.header.fields()) names += std::string(f.name()) + ",";
      // Fields are joined with "|". The fifth is "?" when the target ended its path with a query
      // mark and "-" otherwise; the header names end with a trailing comma.
      co_await w.Write(r.method + "|" + r.target + "|" + r.url.path + "|" + r.url.raw_query + "|" +
                       (r.url.force_query ? "?" : "-") + "|" + r.host + "|" + r.proto + "|" +
                       std::to_string(r.content_length) + "|" + body_len + "|" + names);
    } else if (p == "/fields") {
      // Shows whether a body object exists, then each field with all its values in order, each
      // followed by ";".
      std::string out = r.method + " " + r.target + " " + r.host + " " +
                        std::to_string(r.content_length) + (r.body ? " body" : " -");
      for (const auto& f : r.header.fields()) {
        out += "|" + std::string(f.name()) + "=";
        for (std::string_view v : r.header.Values(f)) out += std::string(v) + ";";
      }
      co_await w.Write(out);
    } else if (p == "/panic") {
      co_await w.Write("partial");
      throw std::runtime_error("boom");
    } else if (p == "/gate") {
      // Holds every request until 250 handlers run at once (or a time limit passes).
      const int now = ++g_gate_count;
      // compare_exchange_weak reloads seen on failure, so the loop ends once the stored maximum is
      // at least now.
      int seen = g_gate_max.load();
      while (now > seen && !g_gate_max.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Waits in 5 ms steps, at most 1000 of them (about 5 s), until some handler has seen 250
      // running at once.
      for (int i = 0; i < 1000 && g_gate_max.load() < 250; ++i) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(kTuple);
      }
      co_await w.Write("ok");
      --g_gate_count;
    } else {
      // ReplyHeads expects this to produce the body "404 page not found\n", 19 bytes, as
      // text/plain.
      co_await ErrorReply(w, "404 page not found", 404);
    }
  }
};

// Serves every accepted connection with ServeHttp2 on one io_context thread.
class Server {
 public:
  // Like the HTTP/1 test server: an ephemeral loopback port, an accept loop spawned before the
  // thread starts, and one thread running every connection.
  Server() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    // Wait for the connections to end on their own before the loop stops.
    for (int i = 0; i < 500 && active_.load() > 0; ++i) {
      // Up to 5 s for connections to finish on their own. Closing the acceptor is posted so it
      // runs on the io_context thread, and the failed accept then ends Accept(); a second wait of
      // up to 5 s follows before the loop stops.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    asio::post(io_, [this] { acceptor_.close(); });
    for (int i = 0; i < 500 && active_.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // tls_ is read by Serve on the io_context thread, hence the mutex. The new value applies only to
  // connections accepted later.
  void SetTls(TlsState tls) {
    std::lock_guard<std::mutex> lock(mu_);
    tls_ = tls;
  }
  int active() const { return active_.load(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      // Counted on accept and dropped only after ServeHttp2 and Close finish. Tests poll active()
      // to learn that every connection has ended before they look at the logs.
      ++active_;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    TestStream stream(std::move(socket));
    // The TLS state is copied once per connection, so a later SetTls never changes a connection
    // already being served.
    TlsState tls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tls = tls_;
    }
    co_await ServeHttp2(stream, tls, handler_);
    co_await stream.Close();
    --active_;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // The default is a pair that TlsChecksRefuseBeforeAnythingElse shows going on to HTTP/2.
  TlsState tls_{0x0303, 0xC02F};
  TestHandler handler_;
  std::atomic<int> active_{0};
};

ClientSocket Connect(uint16_t port) { return testing::ConnectClient(port); }

std::string LocalAddress(ClientSocket fd) {
  // getsockname gives this client's own port. The result matches how the server names the client
  // in its log lines.
  sockaddr_in a{};
  testing::ClientAddrLen len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void SendAll(ClientSocket fd, std::string_view bytes) {
  // Unlike Client::Send, it just stops on the first failed send and reports nothing.
  while (!bytes.empty()) {
    const auto n =
        ::send(fd, bytes.data(), static_cast<int>(bytes.size()), testing::kClientSendFlags);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes (true) or the time runs out (false).
bool ReadUntilClosed(ClientSocket fd, std::string& out, int timeout_ms) {
  // A time-out or poll error only goes round again to the deadline check. recv returning 0 or less
  // counts as closed, including on errors.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (testing::PollClient(&p, static_cast<int>(left)) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Frame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

// Each frame has a 9-byte header: a 24-bit payload length, then type, then flags, then a 31-bit
// stream id whose reserved top bit is masked off. For example, 00 00 06 04 00 … gives a 6-byte
// SETTINGS payload. A frame cut off at the end is left out.
std::vector<Frame> ParseFrames(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
    if (bytes.size() < 9 + len) break;
    Frame f{b[3], b[4],
            ((uint32_t{b[5]} & 0x7f) << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8],
            std::string(bytes.substr(9, len))};
    frames.push_back(std::move(f));
    bytes.remove_prefix(9 + len);
  }
  return frames;
}

// Reads a big-endian 32-bit value at offset at. The caller must make sure at + 4 bytes exist.
uint32_t Be32(std::string_view s, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// An nghttp2 client session over a blocking socket.
class Client {
 public:
  // One reply as gathered by the nghttp2 callbacks, keyed by stream id in responses_.
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool headers_ended_stream = false;
    bool closed = false;
    uint32_t close_code = 0;
    // Returns the first field whose name matches exactly, or nullptr if there is none. Names
    // arrive as the server sent them.
    const std::string* Field(std::string_view name) const {
      for (const auto& [n, v] : fields) {
        if (n == name) return &v;
      }
      return nullptr;
    }
  };

  // The session's callbacks get this object as user data. The client SETTINGS is only queued here
  // and goes out at the first send in Run or SendAndLeave. A max_send_header_block of 0 leaves
  // nghttp2's own limit in place.
  explicit Client(uint16_t port, std::size_t max_send_header_block = 0) : fd_(Connect(port)) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Client::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Client::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Client::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Client::OnClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    if (max_send_header_block > 0) {
      nghttp2_option_set_max_send_header_block_length(opt, max_send_header_block);
    }
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  ~Client() {
    nghttp2_session_del(session_);
    if (fd_ != kNoClientSocket) CloseClientSocket(fd_);
  }

  int32_t Submit(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> extra = {},
                 const std::string* body = nullptr) {
    // The pseudo-header fields come first, then extra in the caller's order; the nv entries point
    // into h.
    std::vector<std::pair<std::string, std::string>> h = {{":method", method},
                                                          {":scheme", "https"},
                                                          {":authority", "example.test:8443"},
                                                          {":path", path}};
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider;
    if (body != nullptr) {
      // Only one body can be in flight: a second Submit with a body replaces body_. The string
      // must stay alive until Run has sent it all.
      body_ = body;
      body_pos_ = 0;
      provider.source.ptr = this;
      provider.read_callback = &Client::ReadBody;
    }
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              body != nullptr ? &provider : nullptr, nullptr);
    // Creating the entry is what makes Run wait for this stream. A failed submit (id not positive)
    // adds nothing.
    if (id > 0) responses_[id];
    return id;
  }

  // Opens a request stream whose body never comes.
  int32_t SubmitOpen(const std::string& path) {
    // Passing stream id -1 opens a new stream, and leaving out END_STREAM keeps it open. No
    // responses_ entry is made, so Run does not wait for it.
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(),
                                  nullptr);
  }

  // Sends what is queued and closes the connection without reading anything.
  void SendAndLeave() {
    // Flushes everything nghttp2 has queued, pauses 100 ms, then closes the socket and marks fd_
    // empty so the destructor does not close it again.
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      SendAll(fd_, std::string_view(reinterpret_cast<const char*>(data), n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CloseClientSocket(fd_);
    fd_ = kNoClientSocket;
  }

  // Exchanges frames until every submitted stream has closed, the peer closes, or time runs out.
  bool Run(int timeout_ms = 10000) {
    // Each round sends everything queued, then succeeds once every tracked stream has closed and
    // the server has acknowledged the client SETTINGS; with no streams submitted, it waits only
    // for that acknowledgement. A peer close seen after the last stream closed still returns true,
    // because the check comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (;;) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        SendAll(fd_, std::string_view(reinterpret_cast<const char*>(data), n));
      }
      if (AllClosed() && settings_acked_) return true;
      if (peer_closed_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out only goes round again, and the recomputed time left then ends the call.
      if (testing::PollClient(&p, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        peer_closed_ = true;
        continue;
      }
      // A negative return from nghttp2 means it rejected the received bytes, and Run gives up.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n) < 0) return false;
    }
  }

  // Like std::map::operator[], an unknown id gets a fresh empty Response.
  const Response& operator[](int32_t id) { return responses_[id]; }
  std::map<int32_t, Response>& responses() { return responses_; }
  int fd() const { return fd_; }

 private:
  bool AllClosed() const {
    for (const auto& [id, r] : responses_) {
      if (!r.closed) return false;
    }
    return true;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* c = static_cast<Client*>(ud);
    // Fields from every header block on the stream, trailers included, go into one list in arrival
    // order. Only :status is kept apart, parsed with std::stoi.
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = c->responses_[frame->hd.stream_id];
    if (n == ":status") {
      r.status = std::stoi(v);
    } else {
      r.fields.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* ud) {
    static_cast<Client*>(ud)->responses_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<Client*>(ud);
    // Notes the server's acknowledgement of the client SETTINGS, which Run requires before it
    // reports success.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      c->settings_acked_ = true;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // Marks a reply that ended with its headers, with no DATA frame. ReplyHeads requires this
      // for HEAD.
      c->responses_[frame->hd.stream_id].headers_ended_stream = true;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto& r = static_cast<Client*>(ud)->responses_[id];
    r.closed = true;
    // A close code of 0 is a normal close; anything else is the code from RST_STREAM or the
    // session's error.
    r.close_code = code;
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* c = static_cast<Client*>(source->ptr);
    // Copies at most what nghttp2 asks for and sets EOF with the last byte. An empty body sends
    // EOF at once with 0 bytes.
    const std::size_t n = std::min(length, c->body_->size() - c->body_pos_);
    std::memcpy(buf, c->body_->data() + c->body_pos_, n);
    c->body_pos_ += n;
    if (c->body_pos_ == c->body_->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  ClientSocket fd_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Response> responses_;
  const std::string* body_ = nullptr;
  std::size_t body_pos_ = 0;
  bool peer_closed_ = false;
  bool settings_acked_ = false;
};

// The logger writes to standard error, and on some systems keeps the stream it first found: the
// test program's standard error goes to one file from the first server test on, and each test
// reads what it added.
platform::FileHandle LogCapture() {
  // The lambda runs once, on the first call. Standard error is flushed first so pending output
  // goes to its old target, then fd 2 is pointed at a temporary file named with a random suffix.
  static const platform::FileHandle fd = [] {
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmora_http2_test_log_" + std::to_string(std::random_device()()));
    std::fflush(stderr);
#ifdef _WIN32
    // Besides fd 2, the Windows branch also updates the process's standard-error handle, which
    // code using the Win32 handle reads.
    const int f = ::_open(path.string().c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
    ::_dup2(f, 2);
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
#else
    // The file is unlinked at once. It vanishes by name but stays readable and writable through f
    // and fd 2 until the program ends.
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::unlink(path.c_str());
    ::dup2(f, 2);
#endif
    return f;
  }();
  return fd;
}

std::string ReadLogCapture(int64_t from) {
  std::string out;
  char buf[65536];
  for (;;) {
    int err = 0;
    // Positioned reads from the shared capture descriptor, so a read does not move any file offset
    // the logger writes through. It stops at end of file or on an error.
    const int64_t n = platform::ReadFileAt(LogCapture(), buf, sizeof buf, from, &err);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    from += n;
  }
  return out;
}

// The Windows logger keeps the standard-error handle it found when the program started, before
// a test could redirect it; there the log lines are left to the end-to-end tests.
#ifdef _WIN32
constexpr bool kLogsCaptured = false;
#else
constexpr bool kLogsCaptured = true;
#endif

class Http2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offset is taken before the server starts, so Logs() holds only lines written from this
    // test on. On the first test, this call also sets up the capture.
    log_start_ = static_cast<int64_t>(ReadLogCapture(0).size());
    server_ = std::make_unique<Server>();
  }
  // Destroying the Server waits for its connections and stops its thread before the next test
  // creates a new one.
  void TearDown() override { server_.reset(); }
  std::string Logs() const { return ReadLogCapture(log_start_); }

  std::unique_ptr<Server> server_;
  int64_t log_start_ = 0;
};

// Decoding rules as the cases show them. %2F becomes "/" in the path. "+" and "#frag" stay literal
// in the path. A query is kept still encoded. A bare trailing "?" sets force_query. A cut or
// non-hex escape fails.
TEST(Http2Pieces, PathsAndLengths) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query;
    bool force_query;
  } cases[] = {
      {"/a%20b/c%2Fd", true, "/a b/c/d", "", false},
      {"/x?q=%41+1", true, "/x", "q=%41+1", true},
      {"/x?", true, "/x", "", true},
      {"/a+b#frag", true, "/a+b#frag", "", false},
      {"*", true, "*", "", false},
      {"/bad%2", false, "", "", false},
      {"/bad%zz", false, "", "", false},
  };
  for (const auto& c : cases) {
    Url url;
    EXPECT_EQ(http2_internal::ParseRequestPath(c.target, url), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(url.path, c.path) << c.target;
    EXPECT_EQ(url.raw_query, c.query) << c.target;
    EXPECT_EQ(url.force_query, c.force_query) << c.target;
  }
  struct Length {
    std::string_view text;
    bool ok;
    int64_t value;
  } lengths[] = {{"0", true, 0},
                 {" 42 ", true, 42},
                 {"9223372036854775807", true, INT64_MAX},
                 {"9223372036854775808", false, 0},
                 {"+5", false, 0},
                 {"5x", false, 0},
                 {"", false, 0},
                 {"-1", false, 0}};
  for (const auto& l : lengths) {
    // -7 is a sentinel the parser would overwrite. It is only compared when parsing succeeds.
    int64_t v = -7;
    // Lengths take surrounding spaces but no sign. INT64_MAX is the largest accepted; one more
    // overflows and fails, as does an empty string.
    EXPECT_EQ(http2_internal::ParseContentLength(l.text, v), l.ok) << l.text;
    if (l.ok) {
      EXPECT_EQ(v, l.value) << l.text;
    }
  }
  EXPECT_EQ(http2_internal::ErrorCodeName(1), "PROTOCOL_ERROR");
  EXPECT_EQ(http2_internal::ErrorCodeName(6), "FRAME_SIZE_ERROR");
}

// The TLS checks answer with one GOAWAY and nothing else, and log nothing; acceptable
// connections begin with the server's SETTINGS.
TEST_F(Http2Test, TlsChecksRefuseBeforeAnythingElse) {
  struct Case {
    int version;
    uint16_t suite;
    std::string debug;  // empty: HTTP/2 goes ahead
  } cases[] = {
      {0x0301, 0xC02F, "TLS version too low"},
      {0x0302, 0x009C, "TLS version too low"},
      {0x0303, 0x009C, "Prohibited TLS 1.2 Cipher Suite: 9c"},
      {0x0303, 0x000A, "Prohibited TLS 1.2 Cipher Suite: a"},
      {0x0303, 0xC013, "Prohibited TLS 1.2 Cipher Suite: c013"},
      {0x0303, 0x0035, "Prohibited TLS 1.2 Cipher Suite: 35"},
      {0x0303, 0xC02F, ""},
      {0x0303, 0xCCA8, ""},
      {0x0304, 0x1301, ""},
  };
  // A fresh connection for each case. Accepted cases read for 300 ms and expect exactly the
  // server's SETTINGS while the connection stays open. Refused cases compare the whole reply with
  // GoAwayFrame's bytes.
  for (const auto& c : cases) {
    server_->SetTls(TlsState{c.version, c.suite});
    ClientSocket fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    std::string got;
    if (c.debug.empty()) {
      ReadUntilClosed(fd, got, 300);  // stays open, waiting for the preface
      auto frames = ParseFrames(got);
      ASSERT_EQ(frames.size(), 1u) << c.suite;
      EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
    } else {
      EXPECT_TRUE(ReadUntilClosed(fd, got, 5000)) << c.debug;
      EXPECT_EQ(got, http2_internal::GoAwayFrame(NGHTTP2_INADEQUATE_SECURITY, c.debug));
      auto frames = ParseFrames(got);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].type, NGHTTP2_GOAWAY);
      // A GOAWAY payload is the last stream id, then the 32-bit error code, then the debug text.
      EXPECT_EQ(Be32(frames[0].payload, 0), 0u);    // last stream
      EXPECT_EQ(Be32(frames[0].payload, 4), 0xcu);  // INADEQUATE_SECURITY
      EXPECT_EQ(frames[0].payload.substr(8), c.debug);
    }
    CloseClientSocket(fd);
  }
  // Waiting for every connection to end first makes the empty-log check cover their final moments
  // too.
  for (int i = 0; i < 300 && server_->active() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Logs(), "");
}

TEST_F(Http2Test, ServerSettingsComeFirstInTheirOrder) {
  ClientSocket fd = Connect(server_->port());
  std::string got;
  ReadUntilClosed(fd, got, 300);
  auto frames = ParseFrames(got);
  // Nothing has been sent, so for 300 ms the server only sends its SETTINGS and keeps waiting for
  // the preface.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, NGHTTP2_SETTINGS);
  EXPECT_EQ(frames[0].stream, 0u);
  const std::string expected(
      "\x00\x05\x00\x10\x00\x00"   // MAX_FRAME_SIZE 1048576
      "\x00\x03\x00\x00\x00\xfa"   // MAX_CONCURRENT_STREAMS 250
      "\x00\x06\x00\x10\x01\x40",  // MAX_HEADER_LIST_SIZE 1048896
      18);
  EXPECT_EQ(frames[0].payload, expected);
  CloseClientSocket(fd);
}

TEST_F(Http2Test, WrongOrCutPrefaceEndsTheConnection) {
  struct Case {
    std::string sent;
    std::string log;  // empty: ends without a log line
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       ": bogus greeting \"GET / HTTP/1.1\\r\\nHost: a\\r\"\n"},
      {std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\xff", 24),
       ": bogus greeting \"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\xff\"\n"},
      {"PRI * HTTP/2.0\r\n", ""},  // the client ends its stream inside the preface
  };
  for (const auto& c : cases) {
    // Taken per case so each case sees only its own log lines.
    const std::size_t before = Logs().size();
    ClientSocket fd = Connect(server_->port());
    const std::string addr = LocalAddress(fd);
    // The write half is shut after sending, so the server reaches end of stream right after these
    // bytes.
    SendAll(fd, c.sent);
    ::shutdown(fd, testing::kClientShutWrite);
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fd, got, 5000));
    CloseClientSocket(fd);
    for (int i = 0; i < 300 && server_->active() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without captured logs, only the closing of the connection is checked.
    if (!kLogsCaptured) continue;
    const std::string logs = Logs().substr(before);
    if (c.log.empty()) {
      EXPECT_EQ(logs, "");
    } else {
      EXPECT_NE(logs.find("http2: server: error reading preface from client " + addr + c.log),
                std::string::npos)
          << logs;
    }
  }
}

// A client that resets the connection inside the preface: on Windows the server ends it quietly,
// as at the end of the stream; elsewhere the failed read is logged.
TEST_F(Http2Test, ResetInsidePreface) {
  ClientSocket fd = Connect(server_->port());
  const std::string addr = LocalAddress(fd);
  SendAll(fd, "PRI * HTTP/2.0\r\n");
  // The server's SETTINGS frame (27 bytes) has gone out: it is reading the preface now.
  std::string got;
  // 27 bytes is the server's 9-byte frame header plus its three 6-byte settings.
  while (got.size() < 27) {
    char buf[256];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  testing::ResetClientSocket(fd);
  for (int i = 0; i < 300 && server_->active() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->active(), 0);
#ifdef _WIN32
  EXPECT_EQ(Logs(), "");
#else
  EXPECT_NE(Logs().find("http2: server: error reading preface from client " + addr + ": "),
            std::string::npos)
      << Logs();
#endif
}

// Both waits at once: a silent client (10 s for the preface) and one that sends only the
// preface (2 s for the first SETTINGS frame).
TEST_F(Http2Test, PrefaceAndSettingsTimeLimits) {
  // Both clock checks run from the same start. 1900 ms and 9900 ms leave 100 ms of slack under the
  // 2 s and 10 s limits. The silent client's close is read after the other, but its wait still
  // counts from start.
  const auto start = std::chrono::steady_clock::now();
  ClientSocket silent = Connect(server_->port());
  ClientSocket preface_only = Connect(server_->port());
  const std::string silent_addr = LocalAddress(silent);
  const std::string preface_addr = LocalAddress(preface_only);
  SendAll(preface_only, kPreface);

  std::string got;
  EXPECT_TRUE(ReadUntilClosed(preface_only, got, 8000));
  const auto settings_wait = std::chrono::steady_clock::now() - start;
  EXPECT_GE(settings_wait, std::chrono::milliseconds(1900));
  EXPECT_TRUE(ReadUntilClosed(silent, got, 15000));
  const auto preface_wait = std::chrono::steady_clock::now() - start;
  EXPECT_GE(preface_wait, std::chrono::milliseconds(9900));
  CloseClientSocket(silent);
  CloseClientSocket(preface_only);
  for (int i = 0; i < 300 && server_->active() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!kLogsCaptured) return;
  const std::string logs = Logs();
  EXPECT_NE(logs.find(" timeout waiting for SETTINGS frames from " + preface_addr + "\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find(" http2: server: error reading preface from client " + silent_addr +
                      ": timeout waiting for client preface\n"),
            std::string::npos)
      << logs;
}

// Connection errors of the client's making: GOAWAY with the code, one log line, and the end.
TEST_F(Http2Test, ClientConnectionErrorsEndWithGoAway) {
  // An empty SETTINGS frame: length 0, type 4, no flags, stream 0.
  const std::string empty_settings = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s;
  struct Case {
    std::string sent;
    uint32_t code;
    std::string name;
  } cases[] = {
      // A first frame that is not SETTINGS.
      {"\x00\x00\x08\x06\x00\x00\x00\x00\x00"
       "12345678"s,
       NGHTTP2_PROTOCOL_ERROR, "PROTOCOL_ERROR"},
      // A SETTINGS frame whose length is not a multiple of six.
      {"\x00\x00\x05\x04\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00"s, NGHTTP2_FRAME_SIZE_ERROR,
       "FRAME_SIZE_ERROR"},
      // An initial window beyond 2^31-1.
      {"\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x80\x00\x00\x00"s, NGHTTP2_FLOW_CONTROL_ERROR,
       "FLOW_CONTROL_ERROR"},
      // A connection WINDOW_UPDATE of zero after a proper start.
      {empty_settings + "\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00"s,
       NGHTTP2_PROTOCOL_ERROR, "PROTOCOL_ERROR"},
  };
  for (const auto& c : cases) {
    const std::size_t before = Logs().size();
    ClientSocket fd = Connect(server_->port());
    const std::string addr = LocalAddress(fd);
    SendAll(fd, std::string(kPreface) + c.sent);
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fd, got, 5000)) << c.name;
    CloseClientSocket(fd);
    auto frames = ParseFrames(got);
    // At least the server's SETTINGS first and the GOAWAY last; an acknowledgement may come
    // between them.
    ASSERT_GE(frames.size(), 2u) << c.name;
    EXPECT_EQ(frames.front().type, NGHTTP2_SETTINGS);
    EXPECT_EQ(frames.back().type, NGHTTP2_GOAWAY) << c.name;
    EXPECT_EQ(Be32(frames.back().payload, 4), c.code) << c.name;
    for (int i = 0; i < 300 && server_->active() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!kLogsCaptured) continue;
    const std::string logs = Logs().substr(before);
    // The log names the client by its own address and the error code by the same name as
    // ErrorCodeName.
    EXPECT_NE(logs.find("http2: server connection error from " + addr +
                        ": connection error: " + c.name + "\n"),
              std::string::npos)
        << logs;
  }
}

// Arbitrary bytes after a proper start end at most their own connection.
TEST_F(Http2Test, GarbageAfterTheStartNeverHarmsTheServer) {
  // A fixed seed, so every run sends the same 60 rounds of bytes.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    std::string junk = "\x00\x00\x00\x04\x00\x00\x00\x00\x00"s;
    const int n = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) junk.push_back(static_cast<char>(rng() % 256));
    // Now and then a plausible frame header, so that more than the first check is reached.
    if (round % 3 == 0) junk.insert(9, std::string("\x00\x00\x10\x01\x05\x00\x00\x00\x01", 9));
    // The header inserted above declares a 16-byte HEADERS frame on stream 1 with END_STREAM and
    // END_HEADERS, so random bytes reach header decoding rather than failing at the frame header.
    ClientSocket fd = Connect(server_->port());
    SendAll(fd, std::string(kPreface) + junk);
    ::shutdown(fd, testing::kClientShutWrite);
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fd, got, 5000)) << round;
    CloseClientSocket(fd);
  }
  // After all 60 rounds, one ordinary request shows the server still serves new connections.
  Client client(server_->port());
  const int32_t id = client.Submit("GET", "/text");
  ASSERT_TRUE(client.Run());
  EXPECT_EQ(client[id].body, "hello, world\n");
}

// How the head of a reply is completed: lengths, types, dates, dropped and frozen fields, HEAD.
TEST_F(Http2Test, ReplyHeads) {
  const std::string kText = "text/plain; charset=utf-8";
  struct Case {
    std::string method, path;
    int status;
    // kText outlives cases, so c_str() pointers into it stay valid for the whole test.
    const char* length;  // nullptr: no content-length
    const char* type;    // nullptr: no content-type
    std::string body;
  } cases[] = {
      {"GET", "/text", 200, "13", kText.c_str(), "hello, world\n"},
      {"GET", "/html", 200, "28", "text/html; charset=utf-8", "<html><body>hi</body></html>"},
      {"GET", "/exact4096", 200, "4096", kText.c_str(), std::string(4096, 'a')},
      {"GET", "/over4096", 200, nullptr, kText.c_str(), std::string(4097, 'a')},
      {"GET", "/cl", 200, "5", kText.c_str(), "hello"},
      {"GET", "/badcl", 200, "5", kText.c_str(), "hello"},
      {"GET", "/pastcl", 200, "3", kText.c_str(), "abc"},
      {"GET", "/typed", 200, "6", "application/x-test", "<html>"},
      {"GET", "/204", 204, nullptr, nullptr, ""},
      {"GET", "/304", 304, nullptr, nullptr, ""},
      {"GET", "/late", 201, "1", kText.c_str(), "x"},
      {"GET", "/conn", 200, "1", kText.c_str(), "x"},
      {"GET", "/empty", 200, "0", kText.c_str(), ""},
      {"GET", "/missing", 404, "19", kText.c_str(), "404 page not found\n"},
      {"HEAD", "/text", 200, "13", kText.c_str(), ""},
      {"HEAD", "/empty", 200, nullptr, kText.c_str(), ""},
      {"HEAD", "/over4096", 200, nullptr, kText.c_str(), ""},
  };
  Client client(server_->port());
  std::vector<int32_t> ids;
  // All cases share one connection. ids follow the order of cases, so ids[10] is /late and ids[11]
  // is /conn below.
  for (const auto& c : cases) ids.push_back(client.Submit(c.method, c.path));
  ASSERT_TRUE(client.Run());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& r = client[ids[i]];
    const std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.close_code, 0u) << what;
    EXPECT_EQ(r.status, c.status) << what;
    const std::string* len = r.Field("content-length");
    if (c.length == nullptr) {
      EXPECT_EQ(len, nullptr) << what << " " << *len;
    } else if (len == nullptr) {
      ADD_FAILURE() << what << ": no content-length";
    } else {
      EXPECT_EQ(*len, c.length) << what;
    }
    const std::string* type = r.Field("content-type");
    if (c.type == nullptr) {
      EXPECT_EQ(type, nullptr) << what;
    } else if (type == nullptr) {
      ADD_FAILURE() << what << ": no content-type";
    } else {
      EXPECT_EQ(*type, c.type) << what;
    }
    EXPECT_EQ(r.body, c.body) << what;
    const std::string* date = r.Field("date");
    ASSERT_NE(date, nullptr) << what;
    // 29 characters is the fixed width of the HTTP date format used in replies.
    EXPECT_EQ(date->size(), 29u);
    EXPECT_EQ(r.Field("server"), nullptr) << what;
    if (c.method == "HEAD") {
      EXPECT_TRUE(r.headers_ended_stream) << what;
    }
    for (const auto& [name, value] : r.fields) {
      // Every field name in the reply must be lower case.
      for (char ch : name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << what << " " << name;
    }
  }
  const auto& late = client[ids[10]];
  EXPECT_NE(late.Field("x-before"), nullptr);
  EXPECT_EQ(late.Field("x-after"), nullptr);
  const auto& conn = client[ids[11]];
  EXPECT_EQ(conn.Field("connection"), nullptr);
  EXPECT_EQ(conn.Field("transfer-encoding"), nullptr);
  ASSERT_NE(conn.Field("x-multi"), nullptr);
  EXPECT_EQ(*conn.Field("x-multi"), "a  b");
  std::vector<std::string> wraps;
  for (const auto& [n, v] : conn.fields) {
    if (n == "x-wrap") wraps.push_back(v);
  }
  EXPECT_EQ(wraps,
            (std::vector<std::string>{"first   line of a value that is longer than a short text",
                                      "second line, also long enough to need storage of its own"}));
  ASSERT_NE(conn.Field("x-wrapped-too"), nullptr);
  EXPECT_EQ(*conn.Field("x-wrapped-too"), "third");
  EXPECT_EQ(conn.Field("bad name"), nullptr);
  EXPECT_EQ(conn.Field("x-control"), nullptr);
}

// Requests one after another on a connection: each handler sees only its own request's fields,
// repeated fields keep their order, and names are canonical whatever their length.
TEST_F(Http2Test, EachRequestFresh) {
  Client client(server_->port());
  const std::string body = "abc";
  // The field list shows canonical names whatever their length. The two x-dup values appear under
  // one X-Dup in their order, pseudo-header fields are absent, and the host comes from :authority.
  const int32_t first = client.Submit("POST", "/fields",
                                      {{"x-dup", "p"},
                                       {"content-length", "3"},
                                       {"x-a-rather-long-field-name-for-the-heap", "1"},
                                       {"x-dup", "q"},
                                       {"accept", "*/*"}},
                                      &body);
  ASSERT_TRUE(client.Run(10000));
  EXPECT_EQ(client[first].body,
            "POST /fields example.test:8443 3 body|X-Dup=p;q;|Content-Length=3;"
            "|X-A-Rather-Long-Field-Name-For-The-Heap=1;|Accept=*/*;");
  for (int i = 0; i < 3; ++i) {
    // Each later request must show only its own X-B field, with length 0 and no body object, since
    // a GET here ends with its headers.
    const int32_t next = client.Submit("GET", "/fields", {{"x-b", std::to_string(i)}});
    ASSERT_TRUE(client.Run(10000));
    EXPECT_EQ(client[next].body,
              "GET /fields example.test:8443 0 -|X-B=" + std::to_string(i) + ";");
  }
}

// The request as handlers see it, its body read through flow control, and large bodies out.
TEST_F(Http2Test, RequestsAndLargeBodies) {
  const auto name = std::filesystem::temp_directory_path() /
                    ("velmora_http2_test_file_" + std::to_string(std::random_device()()));
  // 3 MiB plus 17 bytes, in a pattern of period 26 ('a' + 7i mod 26), so a shifted or repeated
  // block would not compare equal.
  std::string file(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + (i * 7) % 26);
  std::ofstream(name, std::ios::binary) << file;
  g_file_path = name.string();

  Client client(server_->port());
  const std::string upload(300000, 'u');
  // The target is kept as sent. The path decodes %3F to "?", giving "/echo?/x", which still
  // matches the /echo prefix. The query stays encoded as "a=%20b" with the "?" flag.
  const int32_t get =
      client.Submit("GET", "/echo%3F/x?a=%20b", {{"x-custom-thing", "1"}, {"accept", "*/*"}});
  // 300000 bytes is far more than the default 65535-byte window, so the server has to keep
  // granting window while the handler reads.
  const int32_t post = client.Submit("POST", "/echo", {{"content-length", "300000"}}, &upload);
  // The expected reply is 200 with an empty body, not the handler's 404 for unknown paths, so
  // OPTIONS * is answered without reaching that branch.
  const int32_t options = client.Submit("OPTIONS", "*");
  const int32_t big = client.Submit("GET", "/big");
  const int32_t whole = client.Submit("GET", "/file");
  ASSERT_TRUE(client.Run(20000));
  // The file is removed before any assertion can end the test early.
  std::filesystem::remove(name);

  EXPECT_EQ(client[get].body,
            "GET|/echo%3F/x?a=%20b|/echo?/x|a=%20b|?|example.test:8443|HTTP/2.0|0||"
            "X-Custom-Thing,Accept,");
  EXPECT_EQ(client[post].body,
            "POST|/echo|/echo||-|example.test:8443|HTTP/2.0|300000|300000|Content-Length,");
  EXPECT_EQ(client[options].status, 200);
  ASSERT_NE(client[options].Field("content-length"), nullptr);
  EXPECT_EQ(*client[options].Field("content-length"), "0");

  const auto& b = client[big];
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.Field("content-length"), nullptr);
  // 104 × 10000 + 1600 = 1,041,600 bytes, sent without a content-length.
  ASSERT_EQ(b.body.size(), 104u * 10000 + 1600);
  for (int i = 0; i < 104; ++i) {
    EXPECT_EQ(b.body[static_cast<std::size_t>(i) * 10000], static_cast<char>('A' + i % 26));
  }
  const auto& f = client[whole];
  ASSERT_NE(f.Field("content-length"), nullptr);
  EXPECT_EQ(*f.Field("content-length"), std::to_string(file.size()));
  // EXPECT_TRUE on == keeps a failure from printing 3 MiB of body; only the size is shown.
  EXPECT_TRUE(f.body == file) << f.body.size();
}

TEST_F(Http2Test, TwoHundredFiftyStreamsRunAtOnce) {
  g_gate_count = 0;
  g_gate_max = 0;
  Client client(server_->port());
  std::vector<int32_t> ids;
  // 250 is the MAX_CONCURRENT_STREAMS the server announces. g_gate_max reaches 250 only if every
  // stream's handler is running at the same moment.
  for (int i = 0; i < 250; ++i) ids.push_back(client.Submit("GET", "/gate"));
  ASSERT_TRUE(client.Run(20000));
  EXPECT_EQ(g_gate_max.load(), 250);
  for (int32_t id : ids) {
    EXPECT_EQ(client[id].status, 200);
    EXPECT_EQ(client[id].body, "ok");
  }
}

// A handler's fault resets its stream only.
TEST_F(Http2Test, HandlerFaultResetsOnlyItsStream) {
  Client client(server_->port());
  const std::string addr = LocalAddress(client.fd());
  // The "partial" write goes out before the throw, yet the expected body is empty and the stream
  // closes with INTERNAL_ERROR, while the other stream on the connection still gets its reply.
  const int32_t panic = client.Submit("GET", "/panic");
  const int32_t fine = client.Submit("GET", "/text");
  ASSERT_TRUE(client.Run());
  EXPECT_EQ(client[panic].close_code, uint32_t{NGHTTP2_INTERNAL_ERROR});
  EXPECT_EQ(client[panic].body, "");
  EXPECT_EQ(client[fine].body, "hello, world\n");
  if (!kLogsCaptured) return;
  const std::string logs = Logs();
  EXPECT_NE(logs.find("http2: panic serving " + addr + ": boom\n"), std::string::npos) << logs;
}

// A client that leaves while handlers are writing or waiting for a body ends everything of its
// connection.
TEST_F(Http2Test, ClientLeavingMidReplyEndsTheConnection) {
  {
    // The three streams cover a handler writing a long reply, one writing more than 4096 bytes,
    // and one blocked on a body that never comes. Leaving the scope destroys the Client, whose
    // socket SendAndLeave has already closed.
    Client client(server_->port());
    client.Submit("GET", "/big");
    client.Submit("GET", "/over4096");
    client.SubmitOpen("/echo");
    client.SendAndLeave();
  }
  for (int i = 0; i < 500 && server_->active() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->active(), 0);
  EXPECT_EQ(Logs(), "");
}

std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  // Builds the 9-byte frame header in network order. Only the low 24 bits of the length are
  // written, and the stream id goes out with its top bit as passed.
  std::string f;
  const std::size_t len = payload.size();
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// A raw client connection past the opening: preface, both SETTINGS and the ACK of the server's.
// `got` keeps what the server sent after its SETTINGS.
ClientSocket OpenRaw(uint16_t port, std::string_view settings_payload, std::string& got) {
  // The first 27 bytes are the server's own SETTINGS and are dropped. Anything after them, such as
  // the acknowledgement of the client SETTINGS, stays in got. A close before 27 bytes simply ends
  // the loop.
  ClientSocket fd = Connect(port);
  SendAll(fd, std::string(kPreface) + RawFrame(NGHTTP2_SETTINGS, 0, 0, settings_payload));
  while (got.size() < 27) {
    char buf[256];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  got.erase(0, std::min<std::size_t>(got.size(), 27));
  SendAll(fd, RawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
  return fd;
}

// A request's header block for `path` with `fields` extra fields of 1000 bytes each, not indexed.
std::string HeaderBlock(nghttp2_hd_deflater* deflater, std::string path, int fields) {
  std::vector<std::pair<std::string, std::string>> h = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", std::move(path)}};
  // Each field counts 7 name bytes + 1000 value bytes + 32 overhead = 1039 toward the header-list
  // size, hence 1,039,000 for 1000 fields. NO_INDEX keeps the deflater's dynamic table from
  // absorbing them, so every block carries all its bytes.
  for (int i = 0; i < fields; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "x-f%04d", i);
    h.emplace_back(name, std::string(1000, 'f'));
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NO_INDEX});
  }
  // Sized by the deflater's upper bound, then cut to what it wrote. An error gives an empty block.
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(out.data()),
                                          out.size(), nva.data(), nva.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Appends what the server sends within `wait_ms` to `got`: the bytes received, 0 when nothing
// came, -1 when the connection closed.
int ReceiveSome(ClientSocket fd, std::string& got, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  // A time-out and a poll error both report 0, and only a failed or zero-byte recv reports -1.
  if (testing::PollClient(&p, wait_ms) <= 0) return 0;
  char buf[65536];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return -1;
  got.append(buf, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

// Hands each complete frame at the front of `got` to `take` and removes it.
template <typename Take>
void TakeFrames(std::string& got, Take take) {
  // Only whole frames are removed; a cut-off frame stays at the front of got until the rest
  // arrives.
  std::size_t at = 0;
  for (const Frame& f : ParseFrames(got)) {
    at += 9 + f.payload.size();
    take(f);
  }
  got.erase(0, at);
}

// The server's frames by stream, read until `done` holds for them or 10 seconds pass.
template <typename Done>
std::map<uint32_t, std::vector<Frame>> FramesUntil(ClientSocket fd, std::string& got, Done done) {
  // got is never consumed here, so each round reparses everything received so far. It stops when
  // done holds, when the server closes, or after 10 s, receiving for up to 100 ms per round.
  std::map<uint32_t, std::vector<Frame>> by_stream;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    by_stream.clear();
    for (auto& f : ParseFrames(got)) by_stream[f.stream].push_back(f);
    if (done(by_stream) || ReceiveSome(fd, got, 100) < 0) break;
  }
  return by_stream;
}

bool Ended(const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    // A stream counts as ended at END_STREAM on any frame, or at RST_STREAM.
    if ((f.flags & NGHTTP2_FLAG_END_STREAM) || f.type == NGHTTP2_RST_STREAM) return true;
  }
  return false;
}

// Header lists are counted against the announced size: one just under it is served, one just
// over it is refused on its own stream, and the connection goes on. Sent as single large
// HEADERS frames, which the announced frame size allows.
TEST_F(Http2Test, HeaderListSizeIsEnforcedPerStream) {
  std::string got;
  // An empty SETTINGS payload leaves every client setting at its protocol default.
  ClientSocket fd = OpenRaw(server_->port(), "", got);
  nghttp2_hd_deflater* deflater;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  // 1000 fields count 1,039,000 bytes; 1010 fields count 1,049,390.
  const uint8_t flags = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM;
  // 1,049,390 is over the 1,048,896 announced in the server's MAX_HEADER_LIST_SIZE, and 1,039,000
  // is under it. Stream 5, sent after the refused one, shows the connection goes on.
  SendAll(fd, RawFrame(NGHTTP2_HEADERS, flags, 1, HeaderBlock(deflater, "/text", 1000)) +
                  RawFrame(NGHTTP2_HEADERS, flags, 3, HeaderBlock(deflater, "/text", 1010)) +
                  RawFrame(NGHTTP2_HEADERS, flags, 5, HeaderBlock(deflater, "/text", 0)));
  nghttp2_hd_deflate_del(deflater);

  auto by_stream =
      FramesUntil(fd, got, [](auto& s) { return Ended(s[1]) && Ended(s[3]) && Ended(s[5]); });
  CloseClientSocket(fd);
  ASSERT_FALSE(by_stream[1].empty());
  EXPECT_EQ(by_stream[1][0].type, NGHTTP2_HEADERS);
  ASSERT_EQ(by_stream[3].size(), 1u);
  EXPECT_EQ(by_stream[3][0].type, NGHTTP2_RST_STREAM);
  // The oversized list resets only stream 3, with PROTOCOL_ERROR, and no GOAWAY appears on stream
  // 0.
  EXPECT_EQ(Be32(by_stream[3][0].payload, 0), uint32_t{NGHTTP2_PROTOCOL_ERROR});
  ASSERT_FALSE(by_stream[5].empty());
  EXPECT_EQ(by_stream[5][0].type, NGHTTP2_HEADERS);
  for (const auto& f : by_stream[0]) EXPECT_NE(f.type, NGHTTP2_GOAWAY);
}

// The fields that one connection's open streams hold together are bounded: four lists of about
// 1 MiB wait for their bodies, a fifth is refused for now, and once a handler has returned its
// fields no longer count and the next such list is taken.
TEST_F(Http2Test, HeldHeaderFieldsAreBoundedPerConnection) {
  std::string got;
  ClientSocket fd = OpenRaw(server_->port(), "", got);
  nghttp2_hd_deflater* deflater;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  std::string heads;
  // Streams 1, 3, 5, 7 and 9, each about 1 MiB of fields, all without END_STREAM, so each /echo
  // handler blocks reading a body that has not come.
  for (uint32_t id = 1; id <= 9; id += 2) {
    heads += RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id,
                      HeaderBlock(deflater, "/echo", 1000));
  }
  SendAll(fd, heads);
  auto by_stream = FramesUntil(fd, got, [](auto& s) { return Ended(s[9]); });
  ASSERT_EQ(by_stream[9].size(), 1u);
  EXPECT_EQ(by_stream[9][0].type, NGHTTP2_RST_STREAM);
  EXPECT_EQ(Be32(by_stream[9][0].payload, 0), uint32_t{NGHTTP2_REFUSED_STREAM});
  // Streams 1 to 7 get no frames at all, since their handlers are still waiting for their bodies.
  for (uint32_t id = 1; id <= 7; id += 2) EXPECT_TRUE(by_stream[id].empty()) << id;

  // Stream 1's body ends, so does its handler; stream 11 fits again.
  SendAll(fd, RawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "") +
                  RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 11,
                           HeaderBlock(deflater, "/echo", 1000)));
  // The empty DATA frame with END_STREAM lets stream 1's handler read 0 bytes and reply; stream 11
  // is then taken instead of refused.
  nghttp2_hd_deflate_del(deflater);
  by_stream = FramesUntil(fd, got, [](auto& s) { return Ended(s[1]) && Ended(s[11]); });
  CloseClientSocket(fd);
  ASSERT_FALSE(by_stream[1].empty());
  EXPECT_EQ(by_stream[1][0].type, NGHTTP2_HEADERS);
  ASSERT_FALSE(by_stream[11].empty());
  EXPECT_EQ(by_stream[11][0].type, NGHTTP2_HEADERS);
  for (const auto& f : by_stream[0]) EXPECT_NE(f.type, NGHTTP2_GOAWAY);
}

// A client that opens many streams of long replies with open windows and reads nothing holds
// a bounded amount of queued body, not a high-water mark's worth per stream; once it reads,
// every stream completes.
TEST_F(Http2Test, QueuedBodiesAreBoundedPerConnection) {
  std::string got;
  // SETTINGS_INITIAL_WINDOW_SIZE 2^31-1, and the connection window opened as far.
  const std::string settings("\x00\x04\x7f\xff\xff\xff", 6);
  // The settings payload is setting 4 with the value 0x7fffffff.
  ClientSocket fd = OpenRaw(server_->port(), settings, got);
  // A small receive buffer limits how much the client's kernel takes in on the client's behalf.
  const int small_buffer = 65536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small_buffer),
               sizeof small_buffer);
  // The connection window starts at 65535; adding 0x7fff0000 (2,147,418,112) brings it to
  // 2,147,483,647, the largest allowed.
  std::string frames = RawFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, "\x7f\xff\x00\x00"s);
  nghttp2_hd_deflater* deflater;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  constexpr uint32_t kStreams = 150;
  for (uint32_t i = 0; i < kStreams; ++i) {
    // Stream ids 1, 3, …, 299, all ending with their headers, so the 150 /big handlers start
    // writing at once.
    frames += RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                       2 * i + 1, HeaderBlock(deflater, "/big", 0));
  }
  nghttp2_hd_deflate_del(deflater);
  const int64_t before = g_big_written.load();
  SendAll(fd, frames);
  // Written by the handlers while nothing is read: what waits in the connection's queue, in its
  // write under way and in the socket buffers. A queue per stream would hold 150 x 128 KiB.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The limit is 10 MiB, 10,485,760 bytes, about half of 150 × 128 KiB (19,660,800).
  EXPECT_LT(g_big_written.load() - before, int64_t{10} << 20);

  // Now read everything, frame by frame, counting the streams that end with their last DATA.
  std::size_t ended = 0, resets = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Stops when every stream has either finished or been reset, when the server closes, or after 30
  // s.
  while (ended + resets < kStreams && std::chrono::steady_clock::now() < deadline) {
    if (ReceiveSome(fd, got, 100) < 0) break;
    TakeFrames(got, [&](const Frame& f) {
      // Counts DATA frames carrying END_STREAM, one per finished /big reply.
      if (f.type == NGHTTP2_DATA && (f.flags & NGHTTP2_FLAG_END_STREAM)) ++ended;
      if (f.type == NGHTTP2_RST_STREAM || f.type == NGHTTP2_GOAWAY) ++resets;
    });
  }
  CloseClientSocket(fd);
  // All 150 replies must complete, and none may be reset or ended by GOAWAY.
  EXPECT_EQ(ended, kStreams);
  EXPECT_EQ(resets, 0u);
}

// Request bodies that handlers leave unread are bounded per connection: with replies held back
// by shut windows, the handlers of 40 streams read nothing, and the connection window the
// server grants stops growing after about 1 MiB of bodies, although every stream's own window
// would take 64 KiB.
TEST_F(Http2Test, UnreadBodiesAreBoundedPerConnection) {
  std::string got;
  // SETTINGS_INITIAL_WINDOW_SIZE 0: the replies wait, and so do their handlers.
  ClientSocket fd = OpenRaw(server_->port(), std::string("\x00\x04\x00\x00\x00\x00", 6), got);
  nghttp2_hd_deflater* deflater;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, 4096), 0);
  // With a zero initial window the server can send no DATA, so each /big handler blocks in its
  // first write and never reads its request body.
  constexpr uint32_t kStreams = 40;
  std::string heads;
  for (uint32_t i = 0; i < kStreams; ++i) {
    heads += RawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2 * i + 1,
                      HeaderBlock(deflater, "/big", 0));
  }
  nghttp2_hd_deflate_del(deflater);
  SendAll(fd, heads);

  // Send each stream's window's worth as far as the connection window lets, taking the
  // server's WINDOW_UPDATE frames for the connection as they come.
  int64_t conn_window = 65535;
  // conn_window is the client's view of the connection window the server grants, starting at the
  // default 65535. The server's SETTINGS announce no initial window, so each stream's window is
  // also 65535.
  int64_t sent = 0;
  std::vector<int64_t> left(kStreams, 65535);
  const std::string chunk(16384, 'u');
  auto take_updates = [&](int wait_ms) {
    while (ReceiveSome(fd, got, wait_ms) > 0) {
      TakeFrames(got, [&](const Frame& f) {
        if (f.type == NGHTTP2_WINDOW_UPDATE && f.stream == 0) conn_window += Be32(f.payload, 0);
      });
      wait_ms = 0;
    }
  };
  auto quiet_since = std::chrono::steady_clock::now();
  // The loop ends once 500 ms pass with nothing sent, that is, when no window is left and no
  // WINDOW_UPDATE reopens one.
  while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(500)) {
    bool moved = false;
    for (uint32_t i = 0; i < kStreams; ++i) {
      // Each DATA frame is at most 16384 bytes and never goes past the stream's window or the
      // connection window.
      const int64_t n = std::min<int64_t>({left[i], conn_window, 16384});
      if (n <= 0) continue;
      SendAll(fd, RawFrame(NGHTTP2_DATA, 0, 2 * i + 1,
                           std::string_view(chunk).substr(0, static_cast<std::size_t>(n))));
      left[i] -= n;
      conn_window -= n;
      sent += n;
      moved = true;
    }
    if (moved) quiet_since = std::chrono::steady_clock::now();
    // After a round that sent something, only updates already waiting are taken. When stalled, it
    // waits up to 50 ms for more.
    take_updates(moved ? 0 : 50);
  }
  CloseClientSocket(fd);
  // 40 x 65535 would be 2.6 MB; the server holds back after 1 MiB and a window's worth more.
  EXPECT_GT(sent, int64_t{1} << 20);
  // The bounds are 1,048,576 < sent < 1,245,184 (1 MiB plus 3 × 65536), far below the 2,621,400
  // bytes that 40 full stream windows would allow.
  EXPECT_LT(sent, (int64_t{1} << 20) + 3 * 65536);
}

}  // namespace
}  // namespace velmora::httpserver
