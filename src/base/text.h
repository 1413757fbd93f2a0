#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace velmora::platform {

// The quoted form of a text (what "%q" prints): double quotes, escapes for quotes, backslashes,
// control characters, invalid UTF-8 bytes (\xNN) and non-printable characters (\uNNNN, \UNNNNNNNN).
std::string Quote(std::string_view s);

// Whether a code point prints unchanged in the quoted form (Unicode letters, marks, numbers,
// punctuation and symbols, and the ASCII space).
bool IsPrintable(char32_t c);

// The text form of a duration (what "%v" prints): whole milliseconds below a second as "5ms",
// seconds as "1s" (fractions as decimals without trailing zeros: "1.5s", "0.25ms"); "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace velmora::platform
