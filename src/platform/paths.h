#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::platform {

// Lexical cleaning with "/" as the only separator (runs of "/", "." and ".." elements,
// trailing "/" unless root, empty -> ".").
std::string CleanPath(std::string_view path);

// Cleaning of a path taken as rooted ("/" put in front). With keep_trailing_slash a trailing "/"
// of the path stays on a result other than "/" ("a/b/../" -> "/a/").
std::string CleanRootedPath(std::string_view path, bool keep_trailing_slash);

// Whether CleanRootedPath would give the path as it is: "/" first, no empty, "." or ".."
// element (but the trailing one that keep_trailing_slash allows). Saves the copy of cleaning in
// the common case.
bool IsCleanRootedPath(std::string_view path, bool keep_trailing_slash);

// The directory part of the program path under the rules of the system the program runs on
// (LinuxDirectoryPart or WindowsDirectoryPart).
std::string DirectoryPart(std::string_view path);

// Linux: up to and including the last "/", cleaned; "." when there is no "/".
std::string LinuxDirectoryPart(std::string_view path);

// Windows path rules, pure so that they are tested on every system. "\" and "/" both separate.
// The length of the leading volume name: a drive ("C:") or a UNC prefix ("\\server\share",
// running to the next separator or the end); 0 when there is none.
std::size_t WindowsVolumeNameLength(std::string_view path);
// Lexical cleaning that keeps the volume name whole and writes "\" as the separator
// ("C:/a/../b/" -> "C:\b", "//server/share/x/.." -> "\\server\share\", "C:" -> "C:.").
std::string CleanWindowsPath(std::string_view path);
// The volume name, then the cleaned text after it up to and including the last separator
// ("." when there is none): "C:/site/velmora.exe" -> "C:\site", "velmora.exe" -> ".".
std::string WindowsDirectoryPart(std::string_view path);

// The absolute form of a directory part, cleaned.
//   Linux: against the working directory (the "PWD" rule, then getcwd with a 4096-byte buffer).
//   Errors: "stat .: reason", "getwd: reason".
//   Windows: the system's full-path conversion (GetFullPathNameW). Error: the system's message.
Result<std::string> AbsolutePath(std::string_view dir);

#ifndef _WIN32
// The Linux form with the value of "PWD" given (nullopt when it is unset), for tests.
Result<std::string> AbsolutePathWith(std::string_view dir, std::optional<std::string_view> pwd);
#endif

}  // namespace velmora::platform
