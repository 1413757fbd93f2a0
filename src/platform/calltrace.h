#pragma once
// The call trace of the calling thread, for fault log lines.
#include <cstddef>
#include <string>

namespace velmora::platform {

// One frame a line (symbol names where the system gives them, else addresses), cut to at most
// max_bytes.
std::string CallTrace(std::size_t max_bytes);

}  // namespace velmora::platform
