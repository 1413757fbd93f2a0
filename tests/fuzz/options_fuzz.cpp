// The option parser over arbitrary arguments (NUL-separated) and the integer conversion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)velmora::platform::ParseInteger(input);
  (void)velmora::platform::Quote(input);
  std::vector<std::string> args;
  size_t start = 0;
  // Splits on NUL bytes; the i == size case ends the last argument, so n NULs give n + 1 arguments
  // and empty input gives one empty argument.
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  size_t written = 0;
  // The lambda adds up the sizes of the texts the set hands it.
  velmora::platform::OptionSet set("p", [&written](std::string_view s) { written += s.size(); });
  std::string schema, ip;
  int64_t port;
  set.StringVar(&schema, "schema", "http", "schema");
  set.StringVar(&ip, "ip", "127.0.0.1", "ip");
  set.IntVar(&port, "port", 8889, "port");
  const auto outcome = set.Parse(args);
  // Any outcome other than kDone must have produced some text, or the run traps.
  if (outcome != velmora::platform::OptionSet::Outcome::kDone && written == 0) __builtin_trap();
  return 0;
}
