// Pieces of the reply writer shared by every protocol.
#include "httpserver/http/reply_writer.h"

#include <algorithm>
#include <memory>

#include "platform/file.h"

namespace velmora::httpserver {

asio::awaitable<WriteResult> ReplyWriter::WriteFile(int fd, int64_t offset, int64_t n) {
  constexpr std::size_t kChunk = 64 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  WriteResult total;
  while (n > 0) {
    // want is what remains, capped at 64 KiB: n = 150000 reads 65536, 65536, then 18928 bytes.
    const auto want = static_cast<std::size_t>(std::min<int64_t>(n, kChunk));
    int err = 0;
    const int64_t got = platform::ReadFileAt(fd, buf.get(), want, offset, &err);
    // A read of zero bytes is end of file and ends the copy with no error; only a negative result
    // carries the platform's error.
    if (got <= 0) {
      if (got < 0) total.ec = std::error_code(err, std::system_category());
      co_return total;
    }
    auto r = co_await Write(std::string_view(buf.get(), static_cast<std::size_t>(got)));
    // Bytes Write took count even when it fails, so a partial write shows in total.n.
    total.n += r.n;
    if (r.ec) {
      total.ec = r.ec;
      co_return total;
    }
    offset += got;
    n -= got;
  }
  co_return total;
}

asio::awaitable<void> ErrorReply(ReplyWriter& w, std::string_view message, int code) {
  Header& h = w.header();
  h.Set(field::kContentType, "text/plain; charset=utf-8");
  h.Set(field::kContentTypeOptions, "nosniff");
  // The fields are set first, since the head takes its fields when the status is written.
  w.WriteStatus(code);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await w.Write(body);
}

}  // namespace velmora::httpserver
