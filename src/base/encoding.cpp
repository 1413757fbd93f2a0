/*
 * Implements the byte-level text helpers declared beside it: ASCII case folding, percent decoding
 * and escaping, HTML escaping and decimal length parsing. Each Append function adds to the end of
 * the caller's string and never clears it, so one buffer can collect several pieces. The escapers
 * copy unchanged bytes in runs between the bytes they rewrite. Their rules are 256-entry tables
 * built at compile time and indexed by the byte as unsigned char.
 */
#include "base/encoding.h"

#include <array>

namespace velmora::platform {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool AppendPercentDecoded(std::string_view in, std::string& out) {
  std::size_t pct = in.find('%');
  // A text with no '%' is appended whole, without a reserve.
  if (pct == std::string_view::npos) {
    out.append(in);
    return true;
  }
  out.reserve(out.size() + in.size());
  std::size_t i = 0;
  while (pct != std::string_view::npos) {
    // Each '%' needs two bytes after it, so "%4" at the end fails here. Decoding resumes at pct +
    // 3, so "%2541" yields "%41" and the decoded '%' is not read again.
    if (pct + 2 >= in.size()) return false;
    const int hi = HexDigitValue(in[pct + 1]), lo = HexDigitValue(in[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out.append(in.substr(i, pct - i));
    // The two digits form one byte, high digit first: "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i = pct + 3;
    pct = in.find('%', i);
  }
  out.append(in.substr(i));
  return true;
}

namespace {

// The bytes that AppendPathEscaped and IsPathByteKept leave as they are; every other byte,
// including every byte of 0x80 and above, is escaped.
constexpr std::array<bool, 256> kPathKept = AlphanumericAnd("-._~$&+,/:;=@");

// Bytes that HTML text holds as they are.
constexpr std::array<bool, 256> kHtmlPlain = [] {
  std::array<bool, 256> t{};
  t.fill(true);
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = false;
  return t;
}();

template <typename Keep>
void AppendEscapedWith(std::string_view in, Keep keep, HexCase hex_case, std::string& out) {
  const char* digits = hex_case == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Kept bytes go in runs, one append each: listings escape thousands of names.
  std::size_t start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (keep(c)) continue;
    out.append(in.data() + start, i - start);
    // The high four bits pick the first digit and the low four the second: 0xE9 becomes "%E9" with
    // upper-case digits.
    const char escaped[3] = {'%', digits[c >> 4], digits[c & 15]};
    out.append(escaped, sizeof escaped);
    start = i + 1;
  }
  out.append(in.data() + start, in.size() - start);
}

}  // namespace

void AppendPercentEscaped(std::string_view in, bool (*keep)(unsigned char), HexCase hex_case,
                          std::string& out) {
  AppendEscapedWith(in, keep, hex_case, out);
}

bool IsPathByteKept(unsigned char c) { return kPathKept[c]; }

void AppendPathEscaped(std::string_view in, std::string& out) {
  AppendEscapedWith(
      in, [](unsigned char c) { return kPathKept[c]; }, HexCase::kUpper, out);
}

namespace {

// The entity of a byte that HTML text must not hold as it is; empty for any other byte.
std::string_view HtmlEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

}  // namespace

void AppendHtmlEscaped(std::string_view text, std::string& out) {
  // Plain bytes go in runs, one append each.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The table is false only for the five bytes that HtmlEntity maps, so the entity appended
    // below is never empty.
    if (kHtmlPlain[static_cast<unsigned char>(text[i])]) continue;
    const std::string_view entity = HtmlEntity(text[i]);
    out.append(text.data() + start, i - start);
    out.append(entity);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

bool ParseLengthDigits(std::string_view s, LengthDigits rule, int64_t& out) {
  // The '+' is removed before the length check, so max_digits counts digits only.
  if (rule.plus_sign && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (rule.max_digits != 0 && s.size() > rule.max_digits)) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int d = c - '0';
    // Refuses before v * 10 + d could pass INT64_MAX. For "9223372036854775808" the last step has
    // v = 922337203685477580 and d = 8, while (INT64_MAX - 8) / 10 = 922337203685477579, so it
    // fails; d = 7 passes. out is left unchanged on every failure.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace velmora::platform
