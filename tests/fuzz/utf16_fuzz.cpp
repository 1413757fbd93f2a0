// UTF-8 and UTF-16 conversions: any bytes decode without fault; decoding in two pieces with the
// held-back bytes carried over gives what one piece gives; UTF-16 from the decoder goes back to
// UTF-8 and again to the same UTF-16.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf16.h"

namespace platform = velmora::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u16string whole;
  const size_t used = platform::DecodeUtf8Prefix(bytes, &whole);
  if (used > bytes.size() || bytes.size() - used > 3) std::abort();

  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  std::u16string pieces;
  std::string held(bytes.substr(0, cut));
  held = held.substr(platform::DecodeUtf8Prefix(held, &pieces));
  held += bytes.substr(cut);
  const size_t rest = platform::DecodeUtf8Prefix(held, &pieces);
  if (pieces != whole || held.size() - rest != bytes.size() - used) std::abort();

  const std::u16string all = platform::Utf8ToUtf16(bytes);
  if (all.compare(0, whole.size(), whole) != 0) std::abort();
  if (platform::Utf8ToUtf16(platform::Utf16ToUtf8(all)) != all) std::abort();

  // The same bytes read as UTF-16 units, with unpaired surrogates among them.
  const std::u16string units(reinterpret_cast<const char16_t*>(data), size / 2);
  const std::string utf8 = platform::Utf16ToUtf8(units);
  if (platform::Utf16ToUtf8(platform::Utf8ToUtf16(utf8)) != utf8) std::abort();
  size_t chunked = 0;
  while (chunked < units.size()) {
    const size_t n = platform::ChunkUnits(std::u16string_view(units).substr(chunked), 3);
    if (n == 0 || n > 6) std::abort();
    chunked += n;
  }
  return 0;
}
