// The parts of the file layer that are the same on every system: the name and error rules, and
// whole-file reading over the system-specific calls.
#include "platform/file.h"

#include <algorithm>
#include <array>

#include "platform/syserror.h"

namespace velmora::platform {
namespace {

// The codes the classification looks for, by value so that both tables are testable anywhere.
constexpr int kLinuxEperm = 1;
constexpr int kLinuxEnoent = 2;
constexpr int kLinuxEacces = 13;
constexpr int kWinFileNotFound = 2;
constexpr int kWinPathNotFound = 3;
constexpr int kWinAccessDenied = 5;
constexpr int kWinBadNetpath = 53;

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool EqualsUpper(std::string_view s, std::string_view upper) {
  return s.size() == upper.size() && std::equal(s.begin(), s.end(), upper.begin(),
                                                [](char a, char b) { return AsciiUpper(a) == b; });
}

// The digit after COM or LPT: 0-9, or the superscripts one, two and three (UTF-8), which newer
// systems take as the same ports.
bool IsPortDigit(std::string_view s) {
  if (s.size() == 1) return s[0] >= '0' && s[0] <= '9';
  return s == "\xC2\xB9" || s == "\xC2\xB2" || s == "\xC2\xB3";
}

// One path element as the system would read it: trailing dots and spaces are dropped, and what
// stands before the first "." or ":" (its trailing spaces dropped too) names the device.
bool IsDeviceName(std::string_view element) {
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
    element.remove_suffix(1);
  }
  element = element.substr(0, element.find_first_of(".:"));
  while (!element.empty() && element.back() == ' ') element.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view d : kDevices) {
    if (EqualsUpper(element, d)) return true;
  }
  if (element.size() < 4) return false;
  const std::string_view prefix = element.substr(0, 3);
  return (EqualsUpper(prefix, "COM") || EqualsUpper(prefix, "LPT")) &&
         IsPortDigit(element.substr(3));
}

}  // namespace

bool IsRefusedName(std::string_view name, FileRules rules) {
  if (name.find('\0') != std::string_view::npos) return true;
  if (rules != FileRules::kWindows) return false;
  if (name.find('\\') != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (IsDeviceName(name.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

FileErrorClass ClassifyFileError(int sys_code, FileRules rules) {
  if (rules == FileRules::kWindows) {
    switch (sys_code) {
      case kWinFileNotFound:
      case kWinPathNotFound:
      case kWinBadNetpath:
        return FileErrorClass::kNotFound;
      case kWinAccessDenied:
        return FileErrorClass::kForbidden;
      default:
        return FileErrorClass::kOther;
    }
  }
  switch (sys_code) {
    case kLinuxEnoent:
      return FileErrorClass::kNotFound;
    case kLinuxEacces:
    case kLinuxEperm:
      return FileErrorClass::kForbidden;
    default:
      return FileErrorClass::kOther;
  }
}

void WipeMemory(void* p, std::size_t n) {
  volatile auto* q = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *q++ = 0;
}

Result<std::string> ReadWholeFile(std::string_view path, bool wipe) {
  const std::string path_text(path);
  auto opened = OpenForReading(path_text.c_str());
  if (!opened) return opened.error();
  UniqueFile f(opened.value());
  std::string data;
  char buf[16384];
  for (;;) {
    int err = 0;
    const int64_t n = ReadFile(f.get(), buf, sizeof buf, &err);
    if (n < 0) {
      if (wipe) {
        WipeMemory(buf, sizeof buf);
        WipeMemory(data.data(), data.size());
      }
      return PathError("read", path, err);
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (wipe && data.size() + got > data.capacity()) {
      // Grow by hand so that no copy of the contents is left behind in freed memory.
      std::string bigger;
      bigger.reserve(std::max(2 * data.capacity(), data.size() + got));
      bigger.assign(data);
      WipeMemory(data.data(), data.size());
      data.swap(bigger);
    }
    data.append(buf, got);
  }
  if (wipe) WipeMemory(buf, sizeof buf);
  return data;
}

}  // namespace velmora::platform
