#pragma once
// The reply for an open regular file: preconditions, content type, byte ranges, body copy.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "httpserver/http/httpdate.h"
#include "httpserver/http/reply_writer.h"
#include "httpserver/http/request.h"
#include "staticfiles/ranges.h"

namespace velmora::staticfiles {

// Answers the request with the file open on fd (readable from its start). `name` is the base
// name that gives the extension; `size` and `mod_time` come from the file's status. The caller
// keeps ownership of fd and closes it after this returns. Throws std::runtime_error when no
// multipart boundary can be drawn (nothing has been written then).
asio::awaitable<void> ServeFile(httpserver::ReplyWriter& w, const httpserver::Request& r,
                                std::string_view name, httpserver::Instant mod_time, int64_t size,
                                int fd);

// The first values of the conditional request fields (one pass over the request's fields).
ConditionalFields ConditionalFieldsOf(const httpserver::Header& h);

// The If-Modified-Since test of a request against a modification time (kFails: not modified).
Decision CheckIfModifiedSince(const httpserver::Request& r, httpserver::Instant mod_time);

// Status 304 with no body; drops "Content-Type" and "Content-Length" first.
void NotModifiedReply(httpserver::ReplyWriter& w);

}  // namespace velmora::staticfiles
