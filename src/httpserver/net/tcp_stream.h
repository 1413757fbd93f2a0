#pragma once
// The plain TCP byte stream. Reads and writes try the system call first and wait for readiness
// only when it would block, so a ready socket costs no trip through the event loop.
#include <asio/ip/tcp.hpp>
#include <string>

#include "httpserver/net/stream.h"

namespace velmora::httpserver {

// "host:port" with an IPv6 host in brackets; an IPv4-mapped IPv6 address is written dotted.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);

class TcpStream : public Stream {
 public:
  // The socket must be non-blocking (the listener makes every accepted socket so); peer is the
  // address accept gave, so that no system call asks for it again.
  TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);

  asio::awaitable<std::pair<std::error_code, std::size_t>> ReadSome(char* buf,
                                                                    std::size_t size) override;
  asio::awaitable<std::error_code> WaitReadable() override;
  asio::awaitable<std::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override;
  asio::awaitable<std::pair<std::error_code, int64_t>> SendFile(int fd, int64_t offset,
                                                                int64_t n) override;
  void FileFollows() override { file_follows_ = true; }
  asio::awaitable<void> ShutdownSend() override;
  asio::awaitable<void> Close() override;
  const std::string& RemoteAddress() const override { return remote_; }

  asio::ip::tcp::socket& socket() { return socket_; }

  // Hands over what a receive on the ring gave while the connection was idle: bytes in a pool
  // buffer (held until read), the end of the stream (0) or an error (-errno). The next ReadSome
  // returns it before reading the socket again.
  void Preload(const char* data, int result, int buffer);

  ~TcpStream() override;

 private:
  // SendFile through a buffer, where the system has no file-to-socket copy.
  asio::awaitable<std::pair<std::error_code, int64_t>> CopyFile(int fd, int64_t offset, int64_t n);

  void DropPreloaded();

  asio::ip::tcp::socket socket_;
  std::string remote_;
  const char* preloaded_ = nullptr;
  uint32_t preloaded_size_ = 0;
  int preloaded_buffer_ = -1;
  int preloaded_end_ = 1;  // 1: nothing; 0: the end of the stream; else -errno
  bool file_follows_ = false;
};

}  // namespace velmora::httpserver
