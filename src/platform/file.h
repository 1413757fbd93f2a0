#pragma once
// Read-only access to files and directories under the served folder, the same on every system:
// the callers see one handle type, one status and one error classification.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// An open file or directory. Linux: a file descriptor. Windows: a C runtime descriptor over the
// system's handle, so that the same int travels through the reply writers on both systems.
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Whose file-name rules apply. The pure rule functions below take it as an argument so that both
// sets can be tested on either system; kNativeFileRules is the one the program runs by.
enum class FileRules { kLinux, kWindows };
#ifdef _WIN32
inline constexpr FileRules kNativeFileRules = FileRules::kWindows;
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr FileRules kNativeFileRules = FileRules::kLinux;
inline constexpr char kPathSeparator = '/';
#endif

// True for a byte that ends a path element under the rules ("/"; on Windows "\" as well).
constexpr bool IsPathSeparator(char c, FileRules rules = kNativeFileRules) {
  return c == '/' || (rules == FileRules::kWindows && c == '\\');
}

// True when a "/"-separated name given by a client may not reach the file system: it holds the
// byte 0, or on Windows a "\" or an element that names a device (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, CONIN$, CONOUT$ in any case, with or without an extension, with trailing dots or
// spaces), which the system would open instead of a file.
bool IsRefusedName(std::string_view name, FileRules rules = kNativeFileRules);

// How a failed open or status query is answered.
enum class FileErrorClass { kNotFound, kForbidden, kOther };
FileErrorClass ClassifyFileError(int sys_code, FileRules rules = kNativeFileRules);

// Opens an existing file or directory for reading (path: the system's own form, UTF-8, ending
// in a NUL). Windows opens it as a file and, when that fails, as a directory; the error is the
// file attempt's. The error text is "open PATH: reason" with the system's code underneath.
Result<FileHandle> OpenForReading(const char* path);
void CloseFile(FileHandle f);

// Closes the handle however its owner's scope ends.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FileHandle f) : f_(f) {}
  UniqueFile(UniqueFile&& o) noexcept : f_(std::exchange(o.f_, kNoFile)) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept {
    if (this != &o) {
      Reset();
      f_ = std::exchange(o.f_, kNoFile);
    }
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  ~UniqueFile() { Reset(); }
  FileHandle get() const { return f_; }

 private:
  void Reset() {
    if (f_ != kNoFile) CloseFile(f_);
    f_ = kNoFile;
  }
  FileHandle f_ = kNoFile;
};

// The status of an open handle.
struct FileStatus {
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime_sec = 0;  // modification time since the Unix epoch (may be negative)
  int32_t mtime_nsec = 0;
};
// False with *error holding the system's code when the query fails.
bool StatFile(FileHandle f, FileStatus* st, int* error);

// Reads up to n bytes from the current position. Returns the count (0 at the end of the file)
// or -1 with *error holding the system's code.
int64_t ReadFile(FileHandle f, void* buf, std::size_t n, int* error);

// Moves the position back to the start of the file. False with *error set when the handle
// cannot seek (a pipe, for example).
bool RewindFile(FileHandle f, int* error);

// Reads up to n bytes at offset. Returns the count (0 at the end of the file) or -1 with *error
// holding the system's code. Linux leaves the position alone; Windows may move it, so callers do
// not mix it with ReadFile on one handle.
int64_t ReadFileAt(FileHandle f, void* buf, std::size_t n, int64_t offset, int* error);

// The system's handle underneath (Windows: the HANDLE as an integer; Linux: the descriptor).
std::intptr_t NativeFileHandle(FileHandle f);

// Reads a whole file: "open PATH: reason" or "read PATH: reason" on failure (an empty path fails
// as a file that does not exist). With wipe set, every buffer that held the contents on the way
// is zeroed before it is freed (key files); a failure zeroes and frees what was read.
Result<std::string> ReadWholeFile(std::string_view path, bool wipe = false);

// Zeroes memory in a way the compiler does not drop.
void WipeMemory(void* p, std::size_t n);

// One entry of a directory: its name (no separator in it) and whether it counts as a directory.
struct DirectoryEntry {
  std::string_view name;
  bool is_dir = false;
};

// Reads every entry of the open directory dir, "." and ".." left out, in the system's order;
// the names point into pool. Linux: kinds as a status query that does not follow links gives
// them, an entry that vanishes meanwhile left out, any other failed query fails the reading.
// Windows: names and kinds from the enumeration itself (the directory attribute), hidden and
// system entries included. False when the reading fails.
bool ReadDirectory(FileHandle dir, std::string& pool, std::vector<DirectoryEntry>& entries);

}  // namespace velmora::platform
