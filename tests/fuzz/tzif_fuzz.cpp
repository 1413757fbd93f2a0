// Zone files: the reader must refuse or accept any bytes without fault, and an accepted zone
// must answer lookups at any moment.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto zone = velmora::platform::Zone::FromTzif(bytes);
  if (!zone) return 0;
  const int64_t moments[] = {INT64_MIN,  -(int64_t{1} << 40), -1,       0, 1700000000,
                             4102444800, int64_t{1} << 40,    INT64_MAX};
  for (int64_t t : moments) {
    (void)zone->ToLocal(t);
    for (const auto& type : zone->types()) {
      (void)zone->OffsetOfAbbreviation(type.abbreviation, t);
    }
  }
  return 0;
}
