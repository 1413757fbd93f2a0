#pragma once
// Byte-level text rules shared by the protocols and the file server: hexadecimal digits, percent
// escapes, decimal lengths, blank trimming and HTML escapes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora::platform {

// A set of bytes as a table, for rules checked byte by byte on hot paths: the ASCII letters and
// digits and the bytes of `more`.
constexpr std::array<bool, 256> AlphanumericAnd(std::string_view more) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : more) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// Whether eight bytes (in any order) may hold a control byte, one below 0x20 or 0x7f: never
// false when one does, so a word that passes needs no look at its single bytes.
constexpr bool MayHoldControlByte(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
  const uint64_t y = x ^ (kOnes * 0x7f);
  const uint64_t del = (y - kOnes) & ~y & kHighs;
  return (below_space | del) != 0;
}

// Whether a text may hold a control byte (HT counts as one): never false when it does. Field
// values mostly hold none, and this test is a word at a time.
inline bool MayHoldControlBytes(std::string_view v) {
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    if (MayHoldControlByte(x)) return true;
  }
  for (; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ASCII letter case: A-Z to a-z, every other byte as it is.
inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal texts when ASCII letter case is ignored.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends `in` with every "%" and the two hexadecimal digits after it turned into that byte.
// False at a "%" that is not followed by two hexadecimal digits (out then holds a part).
bool AppendPercentDecoded(std::string_view in, std::string& out);

enum class HexCase { kUpper, kLower };

// Appends `in` with every byte that `keep` refuses written as "%" and two hexadecimal digits.
void AppendPercentEscaped(std::string_view in, bool (*keep)(unsigned char), HexCase hex_case,
                          std::string& out);

// Bytes written as they are in escaped paths (redirect targets and listing links): letters,
// digits and - . _ ~ $ & + , / : ; = @; every other byte is written as "%" and two hex digits.
bool IsPathByteKept(unsigned char c);
// AppendPercentEscaped with IsPathByteKept and upper-case digits, looked up in a table: a listing
// escapes every name of its directory.
void AppendPathEscaped(std::string_view in, std::string& out);

// Appends text with & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
void AppendHtmlEscaped(std::string_view text, std::string& out);

// How a length is written: decimal digits only, at most 9,223,372,036,854,775,807.
struct LengthDigits {
  bool plus_sign = false;      // a "+" may come first
  std::size_t max_digits = 0;  // more digits than this are refused, leading zeros included (0: any)
};
bool ParseLengthDigits(std::string_view s, LengthDigits rule, int64_t& out);

// Which bytes TrimBlanks removes at both ends.
enum class Blanks {
  kSpaceTab,    // SP and HT
  kAsciiSpace,  // SP, HT, LF, VT, FF and CR
};
// Inline: the head readers trim every field line.
inline std::string_view TrimBlanks(std::string_view s, Blanks blanks) {
  const auto blank = [blanks](char c) {
    return c == ' ' || c == '\t' || (blanks == Blanks::kAsciiSpace && c >= '\n' && c <= '\r');
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace velmora::platform
