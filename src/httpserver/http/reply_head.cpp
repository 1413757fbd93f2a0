#include "httpserver/http/reply_head.h"

#include <algorithm>
#include <cstdio>

#include "httpserver/http/sniff.h"

namespace velmora::httpserver {

void ReplyHead::Reset() {
  header_.Clear();
  if (scratch_made_) scratch_.Clear();
  scratch_made_ = false;
  status_written_ = false;
  status_ = 0;
}

Header& ReplyHead::header() {
  if (!status_written_) return header_;
  if (!scratch_made_) {
    scratch_ = header_;
    scratch_made_ = true;
  }
  return scratch_;
}

bool ReplyHead::SetStatus(int code) {
  if (status_written_) return false;
  status_written_ = true;
  status_ = code;
  return true;
}

std::size_t FormatStatusCode(int status, char (&out)[16]) {
  if (status >= 100 && status <= 999) {
    // The usual case without a trip through printf.
    out[0] = static_cast<char>('0' + status / 100);
    out[1] = static_cast<char>('0' + status / 10 % 10);
    out[2] = static_cast<char>('0' + status % 10);
    out[3] = '\0';
    return 3;
  }
  return static_cast<std::size_t>(std::snprintf(out, sizeof out, "%03d", status));
}

void SortByName(std::vector<const Header::Field*>& fields) {
  // Byte order. The names of a head mostly differ in their first byte, which settles the
  // comparison without a call to compare the rest.
  std::sort(fields.begin(), fields.end(), [](const Header::Field* a, const Header::Field* b) {
    const std::string_view x = a->name(), y = b->name();
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  });
}

std::string_view CompletedContentType(std::string_view body_start) {
  constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
  return body_start.empty() ? kPlainText : SniffContentType(body_start.substr(0, kSniffLength));
}

}  // namespace velmora::httpserver
