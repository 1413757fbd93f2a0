#pragma once
// The heap: what it holds for a block, and giving back what a burst left behind.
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

// Sets the heap up so that what a burst of work takes is given back to the system afterwards:
// large blocks are mapped on their own (and unmapped when freed), and a background thread hands
// the free pages of the heaps back once they hold much more than is in use. Call once, at start.
void StartMemoryReturn();

}  // namespace velmora::platform
