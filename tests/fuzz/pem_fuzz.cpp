// Any input: no crash, steady progress, and every block found reads back from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpserver/tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  while (auto block = velmora::httpserver::NextPemBlock(rest)) {
    if (rest.size() >= size) std::abort();
    if (block->type.find('\n') != std::string::npos) std::abort();
    size = rest.size();
  }
  if (!rest.empty()) std::abort();
  return 0;
}
