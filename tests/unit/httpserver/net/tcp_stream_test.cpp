// The plain byte stream over a loopback connection, client and server on one thread: reads,
// gathered writes, file copies larger than the socket buffers, and the end of the stream.
#include "httpserver/net/tcp_stream.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/file.h"

namespace velmora::httpserver {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Pair {
  asio::ip::tcp::socket server;
  asio::ip::tcp::socket client;
};

Pair Connected(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  server.non_blocking(true);
  return {std::move(server), std::move(client)};
}

TEST(TcpStream, ReadsWritesAndEnds) {
  asio::io_context io;
  auto [server, client] = Connected(io);
  const std::string peer = FormatEndpoint(client.local_endpoint());
  const auto server_peer = server.remote_endpoint();
  TcpStream stream(std::move(server), server_peer);
  EXPECT_EQ(stream.RemoteAddress(), peer);

  std::string seen;
  std::error_code end;
  std::string echoed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[100];
        for (;;) {
          // Nothing is there yet on the first read: it has to wait.
          auto [ec, n] = co_await stream.ReadSome(buf, sizeof buf);
          if (ec) {
            end = ec;
            break;
          }
          seen.append(buf, n);
          if (seen.size() == 6) {
            const std::string head = "got:";
            const asio::const_buffer parts[] = {asio::buffer(head), asio::const_buffer(),
                                                asio::buffer(seen)};
            EXPECT_FALSE(co_await stream.WriteAll(parts));
          }
        }
        co_await stream.Close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer("abc", 3), kTuple);
        co_await asio::async_write(client, asio::buffer("def", 3), kTuple);
        char buf[10];
        auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf), kTuple);
        echoed.assign(buf, n);
        client.shutdown(asio::socket_base::shutdown_send);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, "abcdef");
  EXPECT_EQ(echoed, "got:abcdef");
  EXPECT_EQ(end, asio::error::eof);
}

TEST(TcpStream, FileCopiesLargerThanTheSocketBuffers) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_tcp_stream_test_" + std::to_string(std::random_device()()));
  std::string content;
  for (int i = 0; content.size() < 4000000; ++i) content += std::to_string(i) + ",";
  std::ofstream(path, std::ios::binary) << content;
  auto opened = platform::OpenForReading(path.string().c_str());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  const platform::FileHandle fd = *opened;

  asio::io_context io;
  auto [server, client] = Connected(io);
  const auto server_peer = server.remote_endpoint();
  TcpStream stream(std::move(server), server_peer);
  struct Copy {
    int64_t offset, n, copied;
  } copies[] = {{7, static_cast<int64_t>(content.size()) - 7, 0},
                // Past the end of the file: what there is.
                {static_cast<int64_t>(content.size()) - 5, 100, 0}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& c : copies) {
          auto [ec, copied] = co_await stream.SendFile(fd, c.offset, c.n);
          EXPECT_FALSE(ec) << ec.message();
          c.copied = copied;
        }
        co_await stream.Close();
      },
      asio::detached);
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[65536];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
          got.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  platform::CloseFile(fd);
  std::error_code rm;
  std::filesystem::remove(path, rm);
  EXPECT_EQ(copies[0].copied, copies[0].n);
  EXPECT_EQ(copies[1].copied, 5);
  EXPECT_TRUE(got == content.substr(7) + content.substr(content.size() - 5))
      << got.size() << " bytes";
}

// A peer whose bytes are always there never makes the reader wait; the reader must still let the
// other work of its thread run now and then, and so must a writer whose socket always has room.
TEST(TcpStream, StepsAsideWhenItNeverWaits) {
  asio::io_context io;
  auto [server, client] = Connected(io);
  const auto server_peer = server.remote_endpoint();
  TcpStream stream(std::move(server), server_peer);
  constexpr std::size_t kBytes = 64 * 1024;
  constexpr std::size_t kPiece = 16;
  const std::string sent(kBytes, 'x');
  asio::write(client, asio::buffer(sent));

  bool done = false;
  int ticks_while_reading = 0;
  int ticks_while_writing = 0;
  int* ticks = &ticks_while_reading;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!done) {
          ++*ticks;
          co_await asio::post(io, asio::use_awaitable);
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[kPiece];
        std::size_t got = 0;
        while (got < kBytes) {
          auto [ec, n] = co_await stream.ReadSome(buf, sizeof buf);
          EXPECT_FALSE(ec);
          if (ec) break;
          got += n;
        }
        ticks = &ticks_while_writing;
        for (std::size_t i = 0; i < kBytes / kPiece; ++i) {
          const asio::const_buffer b(sent.data(), kPiece);
          EXPECT_FALSE(co_await stream.WriteAll({&b, 1}));
        }
        done = true;
        client.shutdown(asio::socket_base::shutdown_receive);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Takes what the server writes, so that its socket keeps room.
        char buf[65536];
        while (!done) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTuple);
          if (ec) break;
        }
      },
      asio::detached);
  io.run();
  // Every read and every write found its socket ready: without stepping aside the ticker would
  // not have run in between at all.
  constexpr int kTurns = static_cast<int>(kBytes / kPiece / Stream::kTurnSteps);
  EXPECT_GE(ticks_while_reading, kTurns / 2);
  EXPECT_GE(ticks_while_writing, kTurns / 2);
}

}  // namespace
}  // namespace velmora::httpserver
