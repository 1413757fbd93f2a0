#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmora::staticfiles {

// The extension of a file name: from its last "." to the end, "" when none (stops at "/").
std::string_view ExtensionOf(std::string_view name);

// Lookup by extension: built-in table extended by the system tables, loaded once inside the
// first call. "" when there is no entry.
std::string TypeByExtension(std::string_view ext);

// Media-type validation and parameters (exposed for tests and fuzzing).
struct MediaType {
  std::string type;                                         // lower case, trimmed
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, sorted
};
bool ParseMediaType(std::string_view text, MediaType* out);

// A table loader over other files than the system's (tests). Same rules as the real loading.
class MimeTable {
 public:
  explicit MimeTable(std::vector<std::string> files);
  std::string Lookup(std::string_view ext);
};

}  // namespace velmora::staticfiles
