#pragma once
#include <cstddef>

namespace velmora::platform {

// Fills buf with cryptographically strong random bytes: getrandom(2), or /dev/urandom where the
// call cannot be used. False when neither source could fill the buffer.
bool RandomBytes(void* buf, std::size_t n);

}  // namespace velmora::platform
