/*
 * Gives the reason phrase of a status code through a compile-time array indexed by code minus 100,
 * whose entries name a row of the 59-row text table, so a lookup is one range check and two array
 * reads.
 */
#include "httpserver/http/status.h"

#include <array>
#include <cstdint>
#include <utility>

namespace velmora::httpserver {

namespace {

struct StatusRow {
  int code;
  std::string_view text;
};

// Row order does not matter for lookup, but each code may appear only once and must lie in [100,
// 600).
constexpr std::array<StatusRow, 59> kStatusTexts{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// Every code that has a text lies in [100, 600): a row number per code there, kNoRow for the
// codes without one, so a reply's status line needs no search.
constexpr int kFirstCode = 100;
constexpr int kCodeSpan = 500;
// Marks codes without a row; 0xFF cannot be a real row index because the table has fewer rows.
constexpr uint8_t kNoRow = 0xFF;
// Runs during constant evaluation: a code outside the span makes rows.at throw, a repeated code
// reaches the throw below, and either throw ends the build. Example: 404 is row 25, so entry 304
// holds 25.
constexpr auto kRowOfCode = [] {
  std::array<uint8_t, kCodeSpan> rows{};
  rows.fill(kNoRow);
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    uint8_t& row = rows.at(static_cast<std::size_t>(kStatusTexts[i].code - kFirstCode));
    if (row != kNoRow) throw "a status code twice in the table";  // stops the build
    row = static_cast<uint8_t>(i);
  }
  return rows;
}();
static_assert(kStatusTexts.size() < kNoRow);

}  // namespace

// Example: 306 lies in the span but has no row, so entry 206 is kNoRow and the result is an empty
// view, as for 99 or 600.
std::string_view StatusText(int code) {
  if (code < kFirstCode || code >= kFirstCode + kCodeSpan) return {};
  const uint8_t row = kRowOfCode[static_cast<std::size_t>(code - kFirstCode)];
  return row == kNoRow ? std::string_view() : kStatusTexts[row].text;
}

}  // namespace velmora::httpserver
