#pragma once
#include <string>
#include <string_view>

namespace velmora::platform {

// The quoted form of a text (what "%q" prints): double quotes, escapes for quotes, backslashes,
// control characters, invalid UTF-8 bytes (\xNN) and non-printable characters (\uNNNN, \UNNNNNNNN).
std::string Quote(std::string_view s);

}  // namespace velmora::platform
