#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

// Lexical cleaning with "/" as the only separator (runs of "/", "." and ".." elements,
// trailing "/" unless root, empty -> ".").
std::string CleanPath(std::string_view path);

// The directory part of a program path: up to and including its last "/", cleaned; "." when
// there is no "/".
std::string DirectoryPart(std::string_view path);

// The absolute form of a directory part against the working directory (the "PWD" rule, then
// getcwd with a 4096-byte buffer). Errors: "stat .: reason", "getwd: reason".
Result<std::string> AbsolutePath(std::string_view dir);

// The same with the value of "PWD" given (nullopt when it is unset), for tests.
Result<std::string> AbsolutePathWith(std::string_view dir, std::optional<std::string_view> pwd);

}  // namespace velmora::platform
