#pragma once
// The local time zone, chosen once per run.
// Linux: TZ unset -> /etc/localtime; "" or "UTC" -> UTC; another name -> the three zone
// directories in order; anything that fails -> UTC. Zone files are read by our own reader.
// Windows: the system's setting (GetTimeZoneInformation); TZ plays no part; unreadable -> UTC.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"

namespace velmora::platform {

// The zone choice rule over a given environment value and zone directories (for tests).
// tz: nullopt when TZ is unset.
Zone ChooseZone(std::optional<std::string_view> tz, std::string_view localtime_file,
                const std::vector<std::string>& zone_dirs);

// The process's local zone, settled once at first use from the real environment (Linux) or the
// system's setting (Windows).
const Zone& LocalZone();

}  // namespace velmora::platform
