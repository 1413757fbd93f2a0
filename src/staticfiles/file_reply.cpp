/*
 * Builds the reply for an open regular file. ServeFile sets Last-Modified, evaluates the
 * conditional fields (304 or 412), and takes the content type from the extension or else from the
 * first 512 bytes, rewinding afterwards. It then parses Range into no range, one range or several
 * ranges. It completes the header before WriteStatus and writes a body only for methods other than
 * HEAD: the whole file, one range, or a multipart/byteranges body that CopyMultipart builds around
 * a freshly drawn random boundary.
 */
#include "staticfiles/file_reply.h"

#include <stdexcept>
#include <string>

#include "httpserver/http/sniff.h"
#include "platform/file.h"
#include "platform/random.h"
#include "staticfiles/mime_types.h"

namespace velmora::staticfiles {
namespace {

constexpr std::string_view kSeekerCantSeek = "seeker can't seek";
constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kFailedToOverlap = "invalid range: failed to overlap";
constexpr std::string_view kMultipartType = "multipart/byteranges; boundary=";
constexpr std::size_t kSniffLength = 512;
constexpr std::size_t kBoundaryBytes = 30;

// Reads up to n bytes from the current position; a failure ends the reading without an error.
std::size_t ReadPrefix(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    int err = 0;
    const int64_t r = platform::ReadFile(fd, buf + got, n - got, &err);
    // A zero result (end of file) or a negative one (error) stops the loop, and the error code is
    // dropped.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The type sniffed from up to 512 bytes read from the current position. Out of line so that the
// buffer stays on the stack instead of joining the coroutine frame of every file reply.
[[gnu::noinline]] std::string_view SniffFromStart(int fd) {
  char head[kSniffLength];
  // Reading leaves the file position past the sniffed bytes, which is why ServeFile rewinds
  // afterwards.
  const std::size_t got = ReadPrefix(fd, head, sizeof head);
  return httpserver::SniffContentType(std::string_view(head, got));
}

// 60 lower-case hex digits from one draw of 30 random bytes.
std::string DrawBoundary() {
  unsigned char raw[kBoundaryBytes];
  if (!platform::RandomBytes(raw, sizeof raw)) {
    throw std::runtime_error("multipart boundary: random source failed");
  }
  constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: the byte 0xA7 gives "a7".
  std::string out(2 * kBoundaryBytes, '0');
  for (std::size_t i = 0; i < kBoundaryBytes; ++i) {
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return out;
}

// With start 0 and last() 499 in a 1000-byte file, this appends "bytes 0-499/1000".
void AppendContentRange(std::string& out, const ByteRange& r, int64_t size) {
  out += "bytes ";
  out += std::to_string(r.start);
  out += '-';
  out += std::to_string(r.last());
  out += '/';
  out += std::to_string(size);
}

// The multipart body, produced part by part as the writer takes it. Stops at the first failed
// write or short file read: the body then ends short of its announced length.
asio::awaitable<void> CopyMultipart(httpserver::ReplyWriter& w, int fd,
                                    const std::vector<ByteRange>& ranges, int64_t size,
                                    std::string_view type, std::string_view boundary) {
  std::string piece;
  bool first = true;
  for (const ByteRange& r : ranges) {
    piece.clear();
    // Every part after the first begins with CRLF before its delimiter line.
    if (!first) piece += "\r\n";
    first = false;
    piece += "--";
    piece += boundary;
    piece += "\r\nContent-Range: ";
    AppendContentRange(piece, r, size);
    piece += "\r\nContent-Type: ";
    piece += type;
    piece += "\r\n\r\n";
    auto head = co_await w.Write(piece);
    // A short or failed write ends the body; later parts and the closing delimiter are not sent.
    if (head.ec || head.n != static_cast<int64_t>(piece.size())) co_return;
    auto body = co_await w.WriteFile(fd, r.start, r.length);
    if (body.ec || body.n != r.length) co_return;
  }
  // The closing delimiter is "--" boundary "--". Its result goes unchecked because nothing follows
  // it.
  piece.assign("\r\n--");
  piece += boundary;
  piece += "--\r\n";
  co_await w.Write(piece);
}

}  // namespace

ConditionalFields ConditionalFieldsOf(const httpserver::Header& h) {
  ConditionalFields f;
  for (const auto& field : h.fields()) {
    const std::string_view n = field.name();
    // The shortest name matched, "Range", has five bytes, so shorter names skip every comparison.
    if (n.size() < 5) continue;
    if (n == "If-Match") {
      f.if_match = field.value();
    } else if (n == "If-Unmodified-Since") {
      f.if_unmodified_since = field.value();
    } else if (n == "If-None-Match") {
      f.if_none_match = field.value();
    } else if (n == "If-Modified-Since") {
      f.if_modified_since = field.value();
    } else if (n == "Range") {
      f.range = field.value();
    } else if (n == "If-Range") {
      f.if_range = field.value();
    }
  }
  return f;
}

Decision CheckIfModifiedSince(const httpserver::Request& r, httpserver::Instant mod_time) {
  // All conditional fields are parsed, but only If-Modified-Since is used.
  return IfModifiedSince(r.method, ConditionalFieldsOf(r.header).if_modified_since, mod_time);
}

void NotModifiedReply(httpserver::ReplyWriter& w) {
  auto& h = w.header();
  // A 304 carries no body, so entity fields set earlier are removed before the status goes out.
  h.Del(httpserver::field::kContentType);
  h.Del(httpserver::field::kContentLength);
  w.WriteStatus(304);
}

asio::awaitable<void> ServeFile(httpserver::ReplyWriter& w, const httpserver::Request& r,
                                std::string_view name, httpserver::Instant mod_time, int64_t size,
                                int fd) {
  httpserver::Header& h = w.header();
  // An unset or epoch time produces no Last-Modified field.
  if (!IsUnsetOrEpoch(mod_time)) {
    // An HTTP date in this form is always 29 characters, for example "Sun, 06 Nov 1994 08:49:37
    // GMT".
    char date[29];
    httpserver::FormatHttpDate(mod_time.sec, date);
    h.Set(httpserver::field::kLastModified, std::string_view(date, sizeof date));
  }

  // Preconditions are settled before any content work, so a 304 or 412 never reads the file.
  const PreconditionResult pre =
      EvaluatePreconditions(r.method, ConditionalFieldsOf(r.header), mod_time);
  if (pre.outcome == Precondition::kNotModified) {
    NotModifiedReply(w);
    co_return;
  }
  if (pre.outcome == Precondition::kFailed) {
    w.WriteStatus(412);
    co_return;
  }

  std::string_view type = TypeByExtension(ExtensionOf(name));
  if (type.empty()) {
    type = SniffFromStart(fd);
    // Rewinding restores the start position the body copy expects. If it fails, the reply is a 500
    // and no body is sent.
    if (int err = 0; !platform::RewindFile(fd, &err)) {
      co_await httpserver::ErrorReply(w, kSeekerCantSeek, 500);
      co_return;
    }
  }
  h.Set(httpserver::field::kContentType, type);

  RangeParse ranges = ParseRange(pre.range, size);
  if (ranges.status == RangeStatus::kInvalid) {
    co_await httpserver::ErrorReply(w, kInvalidRange, 416);
    co_return;
  }
  if (ranges.status == RangeStatus::kNoOverlap) {
    h.Set(httpserver::field::kContentRange, "bytes */" + std::to_string(size));
    co_await httpserver::ErrorReply(w, kFailedToOverlap, 416);
    co_return;
  }
  // Ranges that ask for more than the whole file are ignored; so are several ranges whose
  // multipart length would not fit in 64 bits.
  int64_t multipart_length = 0;
  // Clearing the ranges turns the reply into a 200 carrying the whole file.
  if (SumLengthsUpTo(ranges.ranges, size) < 0) ranges.ranges.clear();
  if (ranges.ranges.size() > 1) {
    multipart_length = MultipartLength(ranges.ranges, size, type);
    if (multipart_length < 0) ranges.ranges.clear();
  }

  int status = 200;
  int64_t length = size;
  std::string boundary;
  if (ranges.ranges.size() == 1) {
    const ByteRange& one = ranges.ranges.front();
    status = 206;
    length = one.length;
    std::string content_range;
    AppendContentRange(content_range, one, size);
    h.Set(httpserver::field::kContentRange, content_range);
  } else if (ranges.ranges.size() > 1) {
    status = 206;
    // DrawBoundary may throw here, but WriteStatus has not run, so nothing has been written.
    boundary = DrawBoundary();
    length = multipart_length;
    std::string multipart(kMultipartType);
    multipart += boundary;
    // The file's own type moves into each part's header, and the reply's type becomes multipart
    // with the boundary.
    h.Set(httpserver::field::kContentType, multipart);
  }
  h.Set(httpserver::field::kAcceptRanges, "bytes");
  h.Set(httpserver::field::kContentLength, std::to_string(length));
  w.WriteStatus(status);
  // HEAD receives the same status and fields, including Content-Length, but no body.
  if (r.method == "HEAD") co_return;

  if (ranges.ranges.size() > 1) {
    co_await CopyMultipart(w, fd, ranges.ranges, size, type, boundary);
  } else if (ranges.ranges.size() == 1) {
    // The write result goes unchecked because nothing follows it.
    co_await w.WriteFile(fd, ranges.ranges.front().start, length);
  } else {
    co_await w.WriteFile(fd, 0, length);
  }
}

}  // namespace velmora::staticfiles
