#pragma once
// UTF-8 and the Unicode character rules that the server applies to text: decoding, white space,
// simple lower-case mapping.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

enum class Utf8 { kValid, kInvalid, kIncomplete };

// Reads the UTF-8 sequence that begins at s[i] (i < s.size()). kValid sets *cp and *len;
// kInvalid: the byte there begins no valid sequence (overlong forms, surrogates and values above
// U+10FFFF are invalid); kIncomplete: the bytes up to the end of s begin a valid sequence that
// later bytes could still complete.
Utf8 ReadUtf8(std::string_view s, std::size_t i, char32_t* cp, std::size_t* len);

// The length of the valid sequence at s[i] with *cp set, or 0 when none begins there (an
// incomplete one included).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp);

void AppendUtf8(std::string* out, char32_t c);

// Characters with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// The byte length of the white-space character at s[i], 0 when there is none.
std::size_t UnicodeSpaceAt(std::string_view s, std::size_t i);

// s without the Unicode white space (UTF-8) at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

// The simple lower-case mapping of a character (itself when it has none).
char32_t SimpleLower(char32_t c);

// Every valid character mapped by SimpleLower; bytes that are not valid UTF-8 stay as they are.
std::string UnicodeLower(std::string_view text);

}  // namespace velmora::platform
