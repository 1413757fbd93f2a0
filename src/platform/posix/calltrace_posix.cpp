/*
 * Returns up to 64 frames of the calling thread's stack, one symbolized frame per line.
 */
#include <execinfo.h>

#include <cstdlib>

#include "platform/calltrace.h"

namespace velmora::platform {

std::string CallTrace(std::size_t max_bytes) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && out.size() < max_bytes; ++i) {
      out.append(names[i]);
      out.push_back('\n');
    }
    std::free(names);
  }
  // The loop checks the limit only before each line, so the last line can run past it.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace velmora::platform
