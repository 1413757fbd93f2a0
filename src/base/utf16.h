#pragma once
// UTF-8 and UTF-16 conversions for the Windows system interfaces, which speak UTF-16. Pure
// functions over char16_t, so that they build and are tested on every system.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr char16_t kReplacementChar = 0xFFFD;

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16; each byte that does not begin a valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// Decodes bytes for a console that takes UTF-16, appending to *out. Each byte that does not
// begin a valid sequence becomes U+FFFD; an incomplete but so far valid sequence at the end
// (at most three bytes) is not decoded. Returns the number of bytes used: the rest is to be
// held back and put in front of the next bytes.
std::size_t DecodeUtf8Prefix(std::string_view bytes, std::u16string* out);

// The number of UTF-16 units at the start of `units` that make up at most max_chars characters
// (a surrogate pair is one character and is never split).
std::size_t ChunkUnits(std::u16string_view units, std::size_t max_chars);

}  // namespace velmora::platform
