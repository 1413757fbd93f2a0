// Media-type validation and the stored form of system-table types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "staticfiles/mime_types.h"

using velmora::staticfiles::MediaType;
using velmora::staticfiles::ParseMediaType;
using velmora::staticfiles::StoredMediaType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MediaType mt;
  const bool valid = ParseMediaType(text, &mt);
  const std::optional<std::string> stored = StoredMediaType(text);
  if (stored && !valid) std::abort();
  if (stored) {
    // A stored type is valid again and stored unchanged a second time.
    const std::optional<std::string> again = StoredMediaType(*stored);
    if (!again || *again != *stored) std::abort();
  }
  return 0;
}
