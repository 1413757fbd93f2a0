#pragma once
// What the heap actually holds for a block from malloc, for caches that keep blocks of one size.
#include <malloc.h>

#include <cstddef>

namespace velmora::platform {

inline std::size_t AllocationSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

}  // namespace velmora::platform
