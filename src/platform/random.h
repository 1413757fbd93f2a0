#pragma once
#include <cstddef>

namespace velmora::platform {

// Fills buf with cryptographically strong random bytes. Linux: getrandom(2), or /dev/urandom
// where the call cannot be used. Windows: the system's preferred generator (BCryptGenRandom).
// False when the buffer could not be filled.
bool RandomBytes(void* buf, std::size_t n);

}  // namespace velmora::platform
