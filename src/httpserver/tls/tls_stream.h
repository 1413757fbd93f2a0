#pragma once
// A server-side TLS connection over a TCP socket. We own the byte stream: OpenSSL reads from and
// writes to our buffers through a small BIO of our own, so that we screen the first record,
// choose what goes on the wire, and hold no buffers while the connection is idle.
#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "httpserver/net/stream.h"
#include "httpserver/tls/tls_context.h"
#include "httpserver/tls/tls_hello.h"
#include "httpserver/tls/tls_state.h"
#include "platform/recv_ring.h"

namespace velmora::httpserver {

// Record-sized buffers (OpenSSL's per-connection read and write buffers, which it frees whenever
// they are empty, and ours) come from a small per-thread cache, so that busy keep-alive
// connections do not make the heap grow and shrink on every request. Takes effect only when
// called before OpenSSL's first allocation; false otherwise.
bool InstallTlsAllocator();

// A record-sized buffer from that cache.
struct RecordBufferDeleter {
  void operator()(char* p) const;
};
using RecordBuffer = std::unique_ptr<char[], RecordBufferDeleter>;
RecordBuffer NewRecordBuffer(std::size_t n);

class TlsStream final : public Stream {
 public:
  // peer: the address accept gave, so that no system call asks for it again.
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsContext> context,
            const asio::ip::tcp::endpoint& peer);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The server handshake; the error is the text of the handshake log line. Whatever alert the
  // handshake sends has gone out when this returns.
  asio::awaitable<std::optional<platform::Error>> Handshake();
  // The application protocol agreed through ALPN or NPN; empty when none.
  std::string Protocol() const;
  TlsState State() const;

  asio::awaitable<std::pair<std::error_code, std::size_t>> ReadSome(char* buf,
                                                                    std::size_t size) override;
  asio::awaitable<std::error_code> WaitReadable() override;
  // WaitReadable in two halves, for a connection that waits without a coroutine of its own (an
  // idle HTTP/1.x connection): what comes before the wait (held bytes sent, idle buffers given
  // back; `readable` when there is something to read at once), and the bytes of a receive armed
  // on the worker's ring, taken as the wait would take them.
  asio::awaitable<std::error_code> SettleBeforeWait(bool& readable);
  std::error_code TakeReceived(const platform::RecvRing::Completion& c);
  asio::ip::tcp::socket& socket() { return socket_; }
  asio::awaitable<std::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override;
  asio::awaitable<std::pair<std::error_code, int64_t>> SendFile(int fd, int64_t offset,
                                                                int64_t n) override;
  void CloseFollows() override { hold_last_write_ = true; }
  asio::awaitable<void> ShutdownSend() override;
  asio::awaitable<void> Close() override;
  const std::string& RemoteAddress() const override { return remote_; }

 private:
  friend struct TlsBio;
  int BioRead(char* out, int n);
  int BioWrite(const char* data, int n);

  // Reads more bytes from the socket into the input buffer; while it has to wait for them, it
  // holds no buffer. wait_first: the socket was just found empty.
  asio::awaitable<std::error_code> Fill(bool wait_first = false);
  // A wait for bytes through the worker's ring, where that is allowed (see the definition) and
  // the ring has room: the receive's completion; nullopt when the caller must wait for
  // readability instead.
  asio::awaitable<std::optional<platform::RecvRing::Completion>> ReceiveOnRing();
  // Fill without waiting: false when the socket has nothing yet (ec is then untouched).
  bool FillNow(std::error_code& ec);
  // Room in the input buffer for n more bytes after those OpenSSL has not taken yet.
  void MakeRoom(std::size_t n);
  // Counts n bytes just placed after the input buffer's end (and shows them to the hello check).
  void Appended(std::size_t n);
  // Sends everything OpenSSL has produced so far. closing: the socket is closed right after,
  // so the last bytes may wait in the kernel and leave in one packet with the FIN.
  asio::awaitable<std::error_code> Flush(bool closing = false);
  // The close-notify alert, sent with whatever is still held.
  asio::awaitable<void> SendCloseNotify(bool closing);
  // SSL_write of all bytes; flushes along the way so that at most a few records are held.
  asio::awaitable<std::error_code> Encrypt(const char* data, std::size_t n);
  // SSL_write of n bytes without flushing; the last record of a write may go to the socket at
  // once.
  std::error_code EncryptNow(const char* data, std::size_t n, bool last);
  // Whether Flush has anything to do: bytes to send, a send to wait for, or an error to report.
  bool FlushNeeded() const { return writing_ || write_error_ || !out_.empty(); }
  asio::awaitable<std::error_code> SendRaw(std::string_view bytes);
  // One writer of application data at a time, so that one write's bytes are never split by
  // another's when a send has to wait.
  class WriteTurn {
   public:
    explicit WriteTurn(TlsStream* s) : stream_(s) { s->app_writing_ = true; }
    WriteTurn(WriteTurn&& o) noexcept : stream_(std::exchange(o.stream_, nullptr)) {}
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    WriteTurn& operator=(WriteTurn&&) = delete;
    ~WriteTurn();

   private:
    TlsStream* stream_;
  };
  // Waits until no other writer holds the turn; the caller then takes it at once.
  asio::awaitable<void> AwaitWriteTurn();
  // What waiting senders and writers wait on, and their wake-up.
  asio::steady_timer& WriteDone();
  void WakeWriters();
  std::string HandshakeErrorText(int ssl_error);
  std::string ReadErrorText(std::error_code ec) const;
  void ReleaseIdleBuffers();

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const TlsContext> context_;
  TlsConnectionState state_;
  SSL* ssl_ = nullptr;
  std::string remote_;

  RecordBuffer in_;  // socket bytes not yet taken by OpenSSL: in_[in_pos_, in_end_)
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::size_t in_cap_ = 0;
  bool in_eof_ = false;
  std::string out_;               // OpenSSL's output not yet handed to the socket
  bool writing_ = false;          // a send to the socket is under way
  bool app_writing_ = false;      // a WriteTurn is held
  bool send_direct_ = false;      // BioWrite may hand the record to the socket itself
  bool hold_last_write_ = false;  // see CloseFollows
  std::error_code write_error_;
  // Made on the first wait: most connections never have two writers at once.
  std::unique_ptr<asio::steady_timer> write_done_;

  bool handshake_done_ = false;
  bool close_notify_sent_ = false;
  bool closed_ = false;
  bool sent_any_ = false;  // a handshake record has gone out (a version was agreed)
  bool tracking_ = true;   // record framing is followed until the handshake ends
  tls::RecordTracker tracker_;
};

}  // namespace velmora::httpserver
