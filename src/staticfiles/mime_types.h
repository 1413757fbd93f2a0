#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "platform/file.h"
#include "platform/registry.h"

namespace velmora::staticfiles {

// The extension of a file name: from its last "." to the end, "" when none (stops at a path
// separator: "/", and on Windows "\" too).
std::string_view ExtensionOf(std::string_view name,
                             platform::FileRules rules = platform::kNativeFileRules);

// Lookup by extension: built-in table extended by the system tables, loaded once inside the
// first call. "" when there is no entry. The text lives as long as the process.
std::string_view TypeByExtension(std::string_view ext);

// Media-type validation and parameters (exposed for tests and fuzzing).
struct MediaType {
  std::string type;                                         // lower case, trimmed
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, sorted
};
bool ParseMediaType(std::string_view text, MediaType* out);

// The text a system table's media type is stored as: a "text/" type without a charset gets
// "charset=utf-8" and is re-formed, any other valid type stays as read. Empty when the type is
// invalid (or would put a line break or NUL into a header).
std::optional<std::string> StoredMediaType(std::string_view text);

// Unicode simple lower-casing of each character (bytes that are not UTF-8 stay as they are): the
// rule of the extension keys.
using platform::UnicodeLower;

// A table loader over the given system tables; the real lookup uses one over the system's own
// (tests use others). Same rules either way.
class MimeTable {
 public:
  // Reads the registry's entries (Windows); nullopt when its names cannot be read.
  using RegistryReader = std::optional<std::vector<platform::RegistryContentType>> (*)();

  // Over media-type files, read in this order.
  explicit MimeTable(std::vector<std::string> files);
  // Over the registry's entries, added in the reader's order.
  explicit MimeTable(RegistryReader reader);
  MimeTable(const MimeTable&) = delete;
  MimeTable& operator=(const MimeTable&) = delete;

  // The text lives as long as the table.
  std::string_view Lookup(std::string_view ext);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void Load();
  bool ReadFile(const std::string& path);
  void AddLine(std::string_view line);
  void Add(std::string_view ext, std::string_view media_type);

  std::vector<std::string> files_;
  RegistryReader registry_ = nullptr;
  // Filled once, by the first lookup; read without locks ever after.
  std::once_flag loaded_;
  Map exact_;  // extensions as read
  Map lower_;  // extensions lower-cased
};

}  // namespace velmora::staticfiles
