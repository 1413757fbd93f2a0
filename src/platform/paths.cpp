#include "platform/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

#include "base/utf16.h"
#include "platform/syserror.h"

namespace velmora::platform {

namespace {

bool IsWindowsSeparator(char c) { return c == '/' || c == '\\'; }

// The lexical cleaning rules over a path without volume name; `windows` takes "\" as a
// separator too and writes "\".
std::string Clean(std::string_view path, bool windows) {
  const auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  const char sep = windows ? '\\' : '/';
  if (path.empty()) return ".";
  const bool rooted = is_sep(path[0]);
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back(sep);
  // dotdot: the length of out below which ".." may not back up (leading ".." elements of a
  // relative path stay; those directly after the root vanish).
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = path.size();
  while (i < n) {
    if (is_sep(path[i])) {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || is_sep(path[i + 1]))) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || is_sep(path[i + 2]))) {
      i += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      while (i < n && !is_sep(path[i])) out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// The volume name as written in a cleaned path: with "\" for its separators.
std::string WindowsVolume(std::string_view path) {
  std::string vol(path.substr(0, WindowsVolumeNameLength(path)));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  return vol;
}

}  // namespace

std::string CleanPath(std::string_view path) { return Clean(path, false); }

std::string CleanRootedPath(std::string_view path, bool keep_trailing_slash) {
  std::string rooted;
  rooted.reserve(path.size() + 1);
  rooted.push_back('/');
  rooted.append(path);
  std::string out = Clean(rooted, false);
  if (keep_trailing_slash && !path.empty() && path.back() == '/' && out.size() > 1) {
    out.push_back('/');
  }
  return out;
}

bool IsCleanRootedPath(std::string_view p, bool keep_trailing_slash) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') {
    if (!keep_trailing_slash) return false;
    p.remove_suffix(1);
  }
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view element = p.substr(i, j - i);
    if (element.empty() || element == "." || element == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string LinuxDirectoryPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::size_t WindowsVolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // A UNC prefix: two separators, a server name, one separator, a share name.
  const size_t n = path.size();
  if (n < 5 || !IsWindowsSeparator(path[0]) || !IsWindowsSeparator(path[1]) ||
      IsWindowsSeparator(path[2]) || path[2] == '.') {
    return 0;
  }
  size_t i = 3;
  while (i < n && !IsWindowsSeparator(path[i])) ++i;
  // One separator after the server name, then a share name that is not empty and does not
  // begin with "." or a second separator.
  if (i + 1 >= n || IsWindowsSeparator(path[i + 1]) || path[i + 1] == '.') return 0;
  i += 1;
  while (i < n && !IsWindowsSeparator(path[i])) ++i;
  return i;
}

std::string CleanWindowsPath(std::string_view path) {
  const size_t vol = WindowsVolumeNameLength(path);
  // A share alone is its own root ("\\server\share"); a drive alone means its current
  // directory ("C:" -> "C:.").
  if (vol == path.size() && vol > 2) return WindowsVolume(path);
  return WindowsVolume(path) + Clean(path.substr(vol), true);
}

std::string WindowsDirectoryPart(std::string_view path) {
  const size_t vol = WindowsVolumeNameLength(path);
  size_t last = path.size();
  while (last > vol && !IsWindowsSeparator(path[last - 1])) --last;
  return WindowsVolume(path) + Clean(path.substr(vol, last - vol), true);
}

#ifdef _WIN32

std::string DirectoryPart(std::string_view path) { return WindowsDirectoryPart(path); }

Result<std::string> AbsolutePath(std::string_view dir) {
  const std::u16string wide = Utf8ToUtf16(dir);
  const auto* in = reinterpret_cast<const wchar_t*>(wide.c_str());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(in, static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      const DWORD code = ::GetLastError();
      return Error{SysErrorText(static_cast<int>(code)), static_cast<int>(code)};
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n, L'\0');  // n counts the terminating NUL when the buffer was too small
  }
  return CleanWindowsPath(
      Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size())));
}

#else

std::string DirectoryPart(std::string_view path) { return LinuxDirectoryPart(path); }

Result<std::string> AbsolutePathWith(std::string_view dir, std::optional<std::string_view> pwd) {
  if (!dir.empty() && dir[0] == '/') return CleanPath(dir);
  struct stat dot;
  if (::stat(".", &dot) != 0) return PathError("stat", ".", errno);
  std::string wd;
  if (pwd && !pwd->empty() && (*pwd)[0] == '/') {
    struct stat st;
    const std::string p(*pwd);
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      wd = p;
    }
  }
  if (wd.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return SyscallError("getwd", errno);
    wd = buf;
    // The kernel marks a working directory outside this process's root so; it is no path.
    if (wd.empty() || wd[0] != '/') return SyscallError("getwd", ENOENT);
  }
  return CleanPath(wd + "/" + std::string(dir));
}

Result<std::string> AbsolutePath(std::string_view dir) {
  const char* pwd = std::getenv("PWD");
  return AbsolutePathWith(dir, pwd ? std::optional<std::string_view>(pwd) : std::nullopt);
}

#endif

}  // namespace velmora::platform
