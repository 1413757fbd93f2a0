#pragma once
// A connection's byte stream, plain TCP or TLS, as the HTTP/1.x and HTTP/2 code use it.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::httpserver {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available (at least one byte); 0 with an error (asio::error::eof) at the end.
  virtual asio::awaitable<std::pair<std::error_code, std::size_t>> ReadSome(char* buf,
                                                                            std::size_t size) = 0;
  // Waits until the stream has something to read, without holding a buffer (idle keep-alive).
  virtual asio::awaitable<std::error_code> WaitReadable() = 0;
  // Writes all of the buffers (one gathered write where the transport allows).
  virtual asio::awaitable<std::error_code> WriteAll(std::span<const asio::const_buffer> bufs) = 0;
  // Copies n bytes of a file from offset to the stream; returns the bytes copied. Plain TCP uses
  // sendfile(2); TLS reads the file and writes full-size records.
  virtual asio::awaitable<std::pair<std::error_code, int64_t>> SendFile(int fd, int64_t offset,
                                                                        int64_t n) = 0;
  // Ends the sending direction: shutdown(SHUT_WR) on TCP, a close-notify alert on TLS.
  virtual asio::awaitable<void> ShutdownSend() = 0;
  // Closes at once (TLS: after a close-notify when the handshake completed).
  virtual asio::awaitable<void> Close() = 0;
  // The peer's address: host ":" port, IPv6 host in brackets, IPv4-mapped written dotted.
  virtual const std::string& RemoteAddress() const = 0;

  // Fair shares. A worker serves many connections, and a socket that stays ready never makes its
  // coroutine wait, so a busy peer could keep the worker for ever. Steps that completed without
  // waiting are counted here; once a turn's worth is spent, TurnSpent says so and the caller
  // steps aside (StepAside) before going on.
  static constexpr uint32_t kTurnSteps = 32;
  static constexpr uint32_t kTurnBytes = 1024 * 1024;
  bool TurnSpent(std::size_t bytes) {
    const auto b = static_cast<uint32_t>(std::min<std::size_t>(bytes, kTurnBytes));
    turn_bytes_ += b;
    if (++turn_steps_ < kTurnSteps && turn_bytes_ < kTurnBytes) return false;
    TurnEnded();
    return true;
  }
  // A wait for the socket lets everyone else run: a new turn begins.
  void TurnEnded() {
    turn_steps_ = 0;
    turn_bytes_ = 0;
  }

 private:
  uint32_t turn_steps_ = 0;
  uint32_t turn_bytes_ = 0;
};

// Lets the other work queued on this worker run before the caller goes on.
asio::awaitable<void> StepAside();

}  // namespace velmora::httpserver
