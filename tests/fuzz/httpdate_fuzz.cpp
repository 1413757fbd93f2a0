// Reading HTTP dates in all three forms (every date read writes and reads back to its second),
// and writing any instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "httpserver/http/httpdate.h"
#include "platform/localtime.h"

using velmora::httpserver::FormatHttpDate;
using velmora::httpserver::Instant;
using velmora::httpserver::ParseHttpDate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A zone with abbreviations and daylight-saving time, so RFC 850 zones are looked up.
  static const velmora::platform::Zone zone = velmora::platform::ChooseZone(
      std::string_view("America/New_York"), "", {"/usr/share/zoneinfo"});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= sizeof(int64_t)) {
    // Writing any instant at all, in both forms.
    int64_t sec;
    std::memcpy(&sec, data, sizeof sec);
    char out[29];
    FormatHttpDate(sec, out);
    if (FormatHttpDate(sec).size() < sizeof out) std::abort();
  }
  const std::optional<Instant> t = ParseHttpDate(text, zone);
  if (!t) return 0;
  if (t->nsec < 0 || t->nsec > 999999999) std::abort();
  const std::optional<Instant> back = ParseHttpDate(FormatHttpDate(t->sec), zone);
  if (!back || back->sec != t->sec || back->nsec != 0) std::abort();
  return 0;
}
