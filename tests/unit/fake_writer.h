#pragma once
// A reply writer that records what a handler did with it, for the unit tests of handlers.
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/http/reply_writer.h"

namespace velmora::fakes {

class FakeWriter : public httpserver::ReplyWriter {
 public:
  httpserver::Header& header() override { return header_; }

  void WriteStatus(int code) override {
    ++status_calls;
    if (status != 0) return;
    status = code;
    sent = header_;
  }

  asio::awaitable<httpserver::WriteResult> Write(std::string_view bytes) override {
    if (status == 0) WriteStatus(200);
    writes.push_back(bytes.size());
    if (status == 304) co_return httpserver::WriteResult{0, asio::error::operation_not_supported};
    if (fail_after >= 0 && body.size() + bytes.size() > static_cast<std::size_t>(fail_after)) {
      co_return httpserver::WriteResult{0, asio::error::broken_pipe};
    }
    body.append(bytes);
    co_return httpserver::WriteResult{static_cast<int64_t>(bytes.size()), {}};
  }

  // The head as sent: fields captured when the status was written.
  std::string Sent(std::string_view name) const { return std::string(sent.Get(name)); }
  bool Has(std::string_view name) const { return sent.Has(name); }

  int status = 0;
  int status_calls = 0;
  httpserver::Header sent;
  std::string body;
  std::vector<std::size_t> writes;
  long fail_after = -1;  // refuse writes that would carry the body past this many bytes

 private:
  httpserver::Header header_;
};

// Runs one handler coroutine to its end on a fresh io_context; rethrows what escapes it.
template <typename Awaitable>
void RunToEnd(Awaitable&& a) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::forward<Awaitable>(a), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::fakes
