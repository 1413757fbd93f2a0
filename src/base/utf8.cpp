/*
 * Decodes and encodes UTF-8 and applies the Unicode rules used on text: white space, trimming and
 * simple lower-casing. ReadUtf8 is the one validating decoder. DecodeUtf8 reduces its three
 * outcomes to a length, and the trimming and lower-casing functions work through that length.
 * Lower-casing looks code points up in a table of runs, searched by binary search.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velmora::platform {
namespace {

// Every `stride`-th character from `first` to `last` maps to itself plus `delta`.
struct LowerRun {
  char32_t first, last;
  int32_t delta;
  int32_t stride;
};
constexpr LowerRun kLowerRuns[] = {
#include "base/lower_table.inc"
};

}  // namespace

Utf8 ReadUtf8(std::string_view s, std::size_t i, char32_t* cp, std::size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // ASCII bytes are their own code points and need no table or range checks.
  if (b0 < 0x80) {
    *cp = b0;
    *len = 1;
    return Utf8::kValid;
  }
  std::size_t need;
  char32_t value;
  // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    // E0 needs a second byte of A0 or more, so overlong E0 80..9F is refused. ED needs 9F or less,
    // so ED A0 and above, the surrogates, are refused.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    // F0 needs 90 or more, so overlong four-byte forms are refused. F4 needs 8F or less, so
    // nothing above U+10FFFF is accepted.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80..BF as leads, C0 and C1 (overlong two-byte forms) and F5..FF begin no
    // sequence.
    return Utf8::kInvalid;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The end is reached only after every earlier byte passed its check. "\xE2" alone is
    // incomplete, while "\xE2\x28" is invalid.
    if (i + k >= s.size()) return Utf8::kIncomplete;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return Utf8::kInvalid;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  *len = need;
  return Utf8::kValid;
}

std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp) {
  std::size_t len;
  return ReadUtf8(s, i, cp, &len) == Utf8::kValid ? len : 0;
}

// Writes the one- to four-byte form by the size of c: U+00E9 gives C3 A9.
void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t UnicodeSpaceAt(std::string_view s, std::size_t i) {
  char32_t c;
  const std::size_t n = DecodeUtf8(s, i, &c);
  // An invalid or incomplete sequence counts as no white space.
  return n != 0 && IsUnicodeSpace(c) ? n : 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (const std::size_t n = s.empty() ? 0 : UnicodeSpaceAt(s, 0)) s.remove_prefix(n);
  // Every white-space character is one to three bytes long: the one that ends s is the suffix
  // of that length that decodes as a whole.
  for (;;) {
    std::size_t n = 1;
    while (n <= 3 && n <= s.size() && UnicodeSpaceAt(s, s.size() - n) != n) ++n;
    if (n > 3 || n > s.size()) return s;
    s.remove_suffix(n);
  }
}

char32_t SimpleLower(char32_t c) {
  // ASCII is mapped directly: only A-Z change.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const auto* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                     [](char32_t v, const LowerRun& r) { return v < r.first; });
  // A code point below the first run has no mapping.
  if (run == std::begin(kLowerRuns)) return c;
  --run;
  // Past the run's end, or off its stride, c stays as it is. A run starting at F with stride 2
  // maps F, F + 2, F + 4 and so on, but not F + 1.
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + run->delta);
}

std::string UnicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t n = DecodeUtf8(text, i, &c);
    if (n == 0) {
      // A byte that begins no valid sequence is copied as it is, one byte at a time.
      out += text[i++];
      continue;
    }
    AppendUtf8(&out, SimpleLower(c));
    i += n;
  }
  return out;
}

}  // namespace velmora::platform
