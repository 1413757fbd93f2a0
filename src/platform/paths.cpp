#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/syserror.h"

namespace velmora::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // dotdot: the length of out below which ".." may not back up (leading ".." elements of a
  // relative path stay; those directly after the root vanish).
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < n && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirectoryPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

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

}  // namespace velmora::platform
