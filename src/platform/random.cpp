/*
 * Fills a caller's buffer with random bytes from the system's generator, looping until every byte
 * is written. On Windows each BCryptGenRandom call is capped because its count is a ULONG. On
 * Linux getrandom is retried after EINTR and after short counts, and any other failure hands the
 * unfilled rest to /dev/urandom, which is read the same way.
 */
#include "platform/random.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::platform {

#ifdef _WIN32

bool RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // With n = 0x18000000, this makes two calls, of 0x10000000 and 0x8000000 bytes.
    const ULONG part = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    p += part;
    n -= part;
  }
  return true;
}

#else

namespace {

bool FromDevice(unsigned char* p, std::size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 bytes counts as failure, so the loop cannot spin on a device that gives nothing.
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

#endif

}  // namespace velmora::platform
