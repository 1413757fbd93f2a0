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
  // The next WriteAll is followed at once by a SendFile: the transport may hold the write's last
  // partial packet and fill it with the file's first bytes.
  virtual void FileFollows() {}
  // The connection closes once the next WriteAll is done: the transport may hold that write's
  // last bytes back and send them with its closing ones. Any later write, read or close sends
  // them.
  virtual void CloseFollows() {}
  // Ends the sending direction: shutdown(SHUT_WR) on TCP, a close-notify alert on TLS.
  virtual asio::awaitable<void> ShutdownSend() = 0;
  // Closes at once (TLS: after a close-notify when the handshake completed).
  virtual asio::awaitable<void> Close() = 0;
  // The peer's address: host ":" port, IPv6 host in brackets, IPv4-mapped written dotted.
  virtual const std::string& RemoteAddress() const = 0;

  // Fair shares. A worker serves many connections, and a socket that stays ready never makes its
  // coroutine wait, so a busy peer could keep the worker for ever. Steps that completed without
  // waiting are counted; once a turn's worth is spent, TurnSpent says so and the caller steps
  // aside (StepAside) before going on. The count is the thread's: while one coroutine runs
  // without waiting nobody else runs on its thread, and any wait begins a new turn. So an idle
  // connection carries nothing for it.
  static constexpr uint32_t kTurnSteps = 32;
  static constexpr uint32_t kTurnBytes = 1024 * 1024;
  static bool TurnSpent(std::size_t bytes) {
    Turn& t = turn_;
    t.bytes += static_cast<uint32_t>(std::min<std::size_t>(bytes, kTurnBytes));
    if (++t.steps < kTurnSteps && t.bytes < kTurnBytes) return false;
    TurnEnded();
    return true;
  }
  // A wait lets everyone else run: a new turn begins.
  static void TurnEnded() { turn_ = Turn{0, 0}; }

 private:
  struct Turn {
    uint32_t steps;
    uint32_t bytes;
  };
  static inline thread_local Turn turn_{0, 0};
};

// Lets the other work queued on this worker run before the caller goes on.
asio::awaitable<void> StepAside();

}  // namespace velmora::httpserver
