#include "platform/file.h"

#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

int64_t ReadFileAt(FileHandle f, void* buf, std::size_t n, int64_t offset, int* error) {
  while (true) {
    const ssize_t r = ::pread(f, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    *error = errno;
    return -1;
  }
}

}  // namespace velmora::platform
