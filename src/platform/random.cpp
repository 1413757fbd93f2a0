#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform {

namespace {

bool FromDevice(unsigned char* p, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t r = ::getrandom(p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FromDevice(p, n);  // ENOSYS or a seccomp refusal: the device
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace velmora::platform
