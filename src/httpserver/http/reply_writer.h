#pragma once
// The reply writer that handlers answer through, whatever the protocol (HTTP/1.x or HTTP/2),
// and the handler interface. Handlers are coroutines and never learn the protocol.
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "httpserver/http/request.h"

namespace velmora::httpserver {

// Result of a body write: bytes taken, and an error when the write was refused or failed.
struct WriteResult {
  int64_t n = 0;  // a file copy may pass 4 GiB where size_t is 32 bits
  std::error_code ec;
};

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Header& header() = 0;
  // Once per reply; a repeated call is ignored and logged.
  virtual void WriteStatus(int code) = 0;
  // Body bytes; writes status 200 first when none was written.
  virtual asio::awaitable<WriteResult> Write(std::string_view bytes) = 0;
  // Copies n bytes of an open file (a platform::FileHandle) from offset. The default reads at
  // the offset and calls Write; plain HTTP/1.x overrides it with the system's file-to-socket
  // copy where there is one. Stops early at end of file or on an error.
  virtual asio::awaitable<WriteResult> WriteFile(int fd, int64_t offset, int64_t n);
};

// Result of a body read: bytes read (none, with no error, once the body has ended), and an error
// when the read failed.
struct ReadResult {
  std::size_t n = 0;
  std::error_code ec;
};

class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads up to buf size bytes of the body.
  virtual asio::awaitable<ReadResult> Read(char* buf, std::size_t size) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> Serve(ReplyWriter& w, Request& r) = 0;
};

// The error reply: "Content-Type" text/plain; charset=utf-8, "X-Content-Type-Options" nosniff,
// the status, and the message followed by one LF.
asio::awaitable<void> ErrorReply(ReplyWriter& w, std::string_view message, int code);

}  // namespace velmora::httpserver
