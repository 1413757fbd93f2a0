#pragma once
// Read-only access to files and directories under the served folder, the same on every system:
// the callers see one handle type, one status and one error classification.
#include <cstddef>
#include <cstdint>

namespace velmora::platform {

// An open file or directory. Linux: a file descriptor.
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Reads up to n bytes at offset without moving any file position. Returns the count (0 at the
// end of the file) or -1 with *error holding the system's code.
int64_t ReadFileAt(FileHandle f, void* buf, std::size_t n, int64_t offset, int* error);

}  // namespace velmora::platform
