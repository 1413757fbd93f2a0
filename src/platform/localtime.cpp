/*
 * Settles the process's local zone. On Linux it picks a zone file by the TZ rule and parses it
 * with Zone::FromTzif; on Windows it turns the system's time-zone setting into a Zone.
 * ReadSmallFile caps how much a zone path can pull in, LoadZoneFile turns any read or parse
 * failure into nullopt, and ChooseZone falls back to UTC whenever nothing loads. LocalZone builds
 * its zone once in a function-local static, so later calls return the first result even if TZ
 * changes afterwards.
 */
#include "platform/localtime.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>

namespace velmora::platform {
namespace {

#ifdef _WIN32
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Only the Linux zone rule reads zone files; kept working here for its tests.
  constexpr size_t kMaxZoneFile = 1 << 20;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string data;
  char buf[8192];
  size_t n;
  // The cap is checked before each append, so at most the cap plus one buffer is held; the check
  // after the loop then refuses anything over the cap.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() <= kMaxZoneFile) {
    data.append(buf, n);
  }
  const bool ok = std::ferror(f) == 0 && data.size() <= kMaxZoneFile;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return data;
}
#else
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Zone files are small; the size cap and the regular-file test keep an odd TZ value (a
  // device, a FIFO, a huge file) from stalling or exhausting the process.
  constexpr off_t kMaxZoneFile = 1 << 20;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer before fstat can reject it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxZoneFile) {
    std::string data;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      // This catches a file that grew past the cap after fstat; out stays empty, so the caller
      // gets nullopt.
      if (data.size() > static_cast<size_t>(kMaxZoneFile)) break;
    }
  }
  ::close(fd);
  return out;
}
#endif

std::optional<Zone> LoadZoneFile(const std::string& path) {
  const auto bytes = ReadSmallFile(path);
  if (!bytes) return std::nullopt;
  return Zone::FromTzif(*bytes);
}

}  // namespace

Zone ChooseZone(std::optional<std::string_view> tz, std::string_view localtime_file,
                const std::vector<std::string>& zone_dirs) {
  if (!tz) {
    if (auto z = LoadZoneFile(std::string(localtime_file))) return std::move(*z);
    return Zone::Utc();
  }
  // An empty TZ or "UTC" skips the directories; for any other name, the first directory whose file
  // reads and parses wins.
  if (tz->empty() || *tz == "UTC") return Zone::Utc();
  for (const std::string& dir : zone_dirs) {
    std::string path = dir;
    path += '/';
    path += *tz;
    if (auto z = LoadZoneFile(path)) return std::move(*z);
  }
  return Zone::Utc();
}

#ifdef _WIN32
const Zone& LocalZone() {
  static const Zone zone = [] {
    TIME_ZONE_INFORMATION info;
    // A failed query gives UTC.
    if (::GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return Zone::Utc();
    auto date = [](const SYSTEMTIME& t) {
      return WindowsZoneSetting::Date{t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                                      t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
    };
    WindowsZoneSetting setting;
    // The biases are passed through unchanged for Zone::FromWindowsSetting to interpret.
    setting.bias = static_cast<int32_t>(info.Bias);
    setting.standard_bias = static_cast<int32_t>(info.StandardBias);
    setting.daylight_bias = static_cast<int32_t>(info.DaylightBias);
    setting.standard_date = date(info.StandardDate);
    setting.daylight_date = date(info.DaylightDate);
    return Zone::FromWindowsSetting(setting);
  }();
  return zone;
}
#else
const Zone& LocalZone() {
  static const Zone zone = [] {
    const char* tz = std::getenv("TZ");
    return ChooseZone(tz ? std::optional<std::string_view>(tz) : std::nullopt, "/etc/localtime",
                      {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"});
  }();
  return zone;
}
#endif

}  // namespace velmora::platform
