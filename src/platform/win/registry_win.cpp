// The media types that the registry gives file-name extensions: the "Content Type" value of each
// ".ext" subkey of HKEY_CLASSES_ROOT.
#include <windows.h>

#include <algorithm>

#include "base/utf16.h"
#include "platform/registry.h"

namespace velmora::platform {
namespace {

constexpr wchar_t kContentTypeValue[] = L"Content Type";
// Key names hold at most 255 characters, so a buffer this long never comes back too short.
constexpr DWORD kMaxKeyName = 255;

// The value's text up to its first NUL, or nothing for a missing value, one that cannot be read
// and one of any type but REG_SZ or REG_EXPAND_SZ (whose text is not expanded).
std::optional<std::u16string> ContentType(HKEY key) {
  std::u16string data(64, u'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    auto bytes = static_cast<DWORD>(data.size() * sizeof(char16_t));
    const LONG rc = ::RegQueryValueExW(key, kContentTypeValue, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (rc == ERROR_MORE_DATA) {  // longer than the buffer (or grown meanwhile): ask again
      data.assign(bytes / sizeof(char16_t) + 1, u'\0');
      continue;
    }
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    data.resize(bytes / sizeof(char16_t));
    const std::size_t nul = data.find(u'\0');
    if (nul != std::u16string::npos) data.resize(nul);
    return data;
  }
  return std::nullopt;
}

std::optional<std::vector<RegistryContentType>> ReadUnder(HKEY root) {
  DWORD longest = 0;
  if (::RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<wchar_t> name(std::max(longest, kMaxKeyName) + 1);
  std::vector<RegistryContentType> out;
  for (DWORD index = 0;; ++index) {
    auto length = static_cast<DWORD>(name.size());
    const LONG rc =
        ::RegEnumKeyExW(root, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Names that cannot all be read give nothing at all.
    if (rc != ERROR_SUCCESS) return std::nullopt;
    if (length < 2 || name[0] != L'.') continue;
    HKEY sub = nullptr;
    if (::RegOpenKeyExW(root, name.data(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    std::optional<std::u16string> type = ContentType(sub);
    ::RegCloseKey(sub);
    if (!type) continue;
    out.push_back(RegistryContentType{
        Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), length)),
        Utf16ToUtf8(*type)});
  }
  return out;
}

}  // namespace

std::optional<std::vector<RegistryContentType>> RegistryContentTypes() {
  return ReadUnder(HKEY_CLASSES_ROOT);
}

std::optional<std::vector<RegistryContentType>> RegistryContentTypesUnderUserKey(
    std::string_view subkey) {
  const std::u16string wide = Utf8ToUtf16(subkey);
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(wide.c_str()), 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  auto out = ReadUnder(key);
  ::RegCloseKey(key);
  return out;
}

}  // namespace velmora::platform
