/*
 * Captures the calling thread's return addresses and writes each as a hexadecimal line, stopping
 * once the text reaches max_bytes.
 */
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/calltrace.h"

namespace velmora::platform {

std::string CallTrace(std::size_t max_bytes) {
  void* frames[62];  // the most the call takes on older systems
  const USHORT n = ::CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  // The length is checked only before a line is added, so the last line may run past max_bytes.
  for (USHORT i = 0; i < n && out.size() < max_bytes; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "0x%jx\n",
                  static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(frames[i])));
    out += line;
  }
  // Cuts that overrun, so the result never exceeds max_bytes.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace velmora::platform
