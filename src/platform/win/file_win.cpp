// The file layer on Windows: system handles opened by UTF-16 path, wrapped in C runtime
// descriptors so that the callers pass the same int as on Linux.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "base/utf16.h"
#include "platform/file.h"
#include "platform/syserror.h"

namespace velmora::platform {
namespace {

// 100-nanosecond ticks between 1601-01-01 and the Unix epoch.
constexpr int64_t kEpochTicks = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;
// Largest single read: the system's count is a DWORD, and the callers ask for far less.
constexpr std::size_t kMaxRead = 1u << 30;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE SystemHandle(FileHandle f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(f)); }

// UTF-8 to UTF-16 ending in a NUL; a byte that is not UTF-8 fails the conversion (with the
// system's code) rather than naming some other file.
bool WidePath(const char* path, std::wstring* out, DWORD* error) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) {
    *error = ::GetLastError();
    return false;
  }
  out->resize(static_cast<std::size_t>(n));
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out->data(), n) != n) {
    *error = ::GetLastError();
    return false;
  }
  return true;
}

}  // namespace

Result<FileHandle> OpenForReading(const char* path) {
  // The system would take the empty name for the working directory's entry; it names no file.
  if (*path == '\0') return PathError("open", path, ERROR_FILE_NOT_FOUND);
  std::wstring wide;
  DWORD err = 0;
  if (!WidePath(path, &wide, &err)) return PathError("open", path, static_cast<int>(err));
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A directory opens only with backup semantics; when that fails too, the file attempt's
    // error is the one that tells what is wrong.
    err = ::GetLastError();
    h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return PathError("open", path, static_cast<int>(err));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(h);
    return PathError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

void CloseFile(FileHandle f) { ::_close(f); }

bool StatFile(FileHandle f, FileStatus* st, int* error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(SystemHandle(f), &info)) {
    *error = static_cast<int>(::GetLastError());
    return false;
  }
  st->is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st->size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  const auto ticks =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  int64_t since_epoch = ticks - kEpochTicks;
  int64_t sec = since_epoch / kTicksPerSecond;
  int64_t rest = since_epoch % kTicksPerSecond;
  if (rest < 0) {  // whole seconds round down before the epoch
    --sec;
    rest += kTicksPerSecond;
  }
  st->mtime_sec = sec;
  st->mtime_nsec = static_cast<int32_t>(rest * 100);
  return true;
}

int64_t ReadFile(FileHandle f, void* buf, std::size_t n, int* error) {
  DWORD got = 0;
  if (!::ReadFile(SystemHandle(f), buf, static_cast<DWORD>(std::min(n, kMaxRead)), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    *error = static_cast<int>(err);
    return -1;
  }
  return got;
}

bool RewindFile(FileHandle f, int* error) {
  const HANDLE h = SystemHandle(f);
  // Moving the position of a pipe or a device has no meaning; only files on disk can seek.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    *error = ERROR_SEEK_ON_DEVICE;
    return false;
  }
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) {
    *error = static_cast<int>(::GetLastError());
    return false;
  }
  return true;
}

int64_t ReadFileAt(FileHandle f, void* buf, std::size_t n, int64_t offset, int* error) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!::ReadFile(SystemHandle(f), buf, static_cast<DWORD>(std::min(n, kMaxRead)), &got, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    *error = static_cast<int>(err);
    return -1;
  }
  return got;
}

std::intptr_t NativeFileHandle(FileHandle f) { return ::_get_osfhandle(f); }

// Names and kinds straight from the enumeration of the open directory: no status query per
// entry, and the directory attribute marks directories, their links and junctions included.
// Kept out of line so that its buffer stays on the stack instead of joining the caller's
// coroutine frame.
[[gnu::noinline]] bool ReadDirectory(FileHandle dir, std::string& pool,
                                     std::vector<DirectoryEntry>& entries) {
  struct Raw {
    std::size_t offset;
    std::size_t length;
    bool is_dir;
  };
  std::vector<Raw> raw;
  const HANDLE h = SystemHandle(dir);
  alignas(8) unsigned char buf[32 * 1024];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(h, kind, buf, sizeof buf)) {
      // The normal end; a first answer of "not found" is a directory without even "." and
      // ".." (a volume's root can be one).
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      if (err == ERROR_FILE_NOT_FOUND && kind == FileIdBothDirectoryRestartInfo) break;
      return false;
    }
    kind = FileIdBothDirectoryInfo;
    std::size_t off = 0;
    while (true) {
      const auto* d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + off);
      const std::u16string_view name(reinterpret_cast<const char16_t*>(d->FileName),
                                     d->FileNameLength / sizeof(wchar_t));
      if (name != u"." && name != u"..") {
        const std::string utf8 = Utf16ToUtf8(name);
        raw.push_back(
            Raw{pool.size(), utf8.size(), (d->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        pool.append(utf8);
      }
      if (d->NextEntryOffset == 0) break;
      off += d->NextEntryOffset;
    }
  }
  entries.reserve(raw.size());
  for (const Raw& e : raw) {
    entries.push_back(DirectoryEntry{std::string_view(pool).substr(e.offset, e.length), e.is_dir});
  }
  return true;
}

}  // namespace velmora::platform
