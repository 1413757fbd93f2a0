/*
 * Produces the quoted and duration text forms. Quote walks its input one UTF-8 sequence at a time
 * with DecodeUtf8: printable characters are copied as their own bytes and others are escaped. A
 * byte that begins no valid sequence becomes \xNN by itself and the walk moves on one byte.
 * Whether a character is printable is a binary search over a table of code point ranges.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace velmora::platform {

namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes `digits` lower-case hex digits, most significant first: v = 0x7f with four digits gives
// "007f".
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kHex[(v >> shift) & 15]);
}

}  // namespace

bool IsPrintable(char32_t c) {
  // With the ranges sorted by lo, upper_bound finds the first range that starts above c. Only the
  // range before it can hold c.
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                   [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t len = DecodeUtf8(s, i, &c);
    if (len == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // The quote and the backslash are handled first; otherwise they would be copied as printable.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintable(c)) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20) {
            out += "\\x";
            AppendHex(&out, c, 2);
          } else if (c <= 0xffff) {
            out += "\\u";
            AppendHex(&out, c, 4);
          } else {
            out += "\\U";
            AppendHex(&out, c, 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // The magnitude is computed unsigned so that the most negative duration does not overflow.
  uint64_t mag = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  // Below a second the unit is ms (6 decimals of ns), from a second on it is s (9 decimals).
  const bool seconds = mag >= 1000000000;
  const uint64_t unit = seconds ? 1000000000 : 1000000;
  std::string text = sign + std::to_string(mag / unit);
  // Adding unit and dropping the first digit pads the fraction with leading zeros. 250000 ns gives
  // "1250000", then "250000", trimmed to "25", so "0.25ms". 1.5 s gives "500000000", trimmed to
  // "5", so "1.5s".
  std::string frac = std::to_string(mag % unit + unit).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) text += "." + frac;
  return text + (seconds ? "s" : "ms");
}

}  // namespace velmora::platform
