#include "platform/memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(__GLIBC__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velmora::platform {

#if defined(__GLIBC__)
namespace {

// Blocks from this size up get a mapping of their own. Left to itself the allocator raises this
// limit to the largest block freed so far, after which one oversized request head keeps its
// megabyte in a thread's heap for good.
constexpr int kOwnMappingFrom = 256 * 1024;
// Free pages kept in the heaps beyond an eighth of what is in use, and at least this, are
// handed back: a burst of handshakes leaves free holes between the blocks of the connections
// that stay, which would otherwise count against every idle connection for good.
constexpr std::size_t kMinSlack = 2 * 1024 * 1024;
constexpr auto kCheckEvery = std::chrono::milliseconds(500);

std::size_t ResidentBytes() {
  // Read without the C library's streams, whose buffers would come from the heap being measured.
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long size = 0;
  unsigned long resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void ReturnLoop() {
  for (;;) {
    std::this_thread::sleep_for(kCheckEvery);
    const struct mallinfo2 mi = mallinfo2();
    const std::size_t in_use = mi.uordblks + mi.hblkhd;
    const std::size_t resident = ResidentBytes();
    // The program's own code and data count as resident too; they are far below the slack.
    if (resident > in_use + std::max(kMinSlack, in_use / 8)) malloc_trim(0);
  }
}

}  // namespace

void StartMemoryReturn() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  try {
    std::thread(ReturnLoop).detach();
  } catch (...) {
    // Without the thread the server still serves; it only keeps what bursts leave behind.
  }
}
#else
void StartMemoryReturn() {}
#endif

}  // namespace velmora::platform
