#pragma once
// The media types that the Windows registry gives file-name extensions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct RegistryContentType {
  std::string extension;   // the subkey's name, "." first, UTF-8
  std::string media_type;  // its "Content Type" text up to the first NUL, not expanded
};

// Windows: every subkey of HKEY_CLASSES_ROOT whose name has at least two characters and begins
// with "." and that holds a "Content Type" value of a text type, in the registry's enumeration
// order. A subkey that cannot be opened or read is passed over; nullopt when the names cannot be
// read. Other systems keep no registry: nullopt.
std::optional<std::vector<RegistryContentType>> RegistryContentTypes();

// The same reading below HKEY_CURRENT_USER\<subkey> instead (tests).
std::optional<std::vector<RegistryContentType>> RegistryContentTypesUnderUserKey(
    std::string_view subkey);

}  // namespace velmora::platform
