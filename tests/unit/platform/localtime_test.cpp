#include "platform/localtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hand-made version-1 file: two types (XST +1h, XDT +2h dst) and two transitions.
std::string V1Fixture() {
  std::string b = "TZif";
  b += '\0';
  b += std::string(15, '\0');
  auto u32 = [&b](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  };
  u32(0);           // isutcnt
  u32(0);           // isstdcnt
  u32(0);           // leapcnt
  u32(2);           // timecnt
  u32(2);           // typecnt
  u32(8);           // charcnt
  u32(1000000000);  // 2001-09-09T01:46:40Z -> XDT
  u32(1100000000);  // 2004-11-09T11:33:20Z -> XST
  b += '\1';
  b += '\0';
  u32(3600);
  b += '\0';
  b += '\0';  // XST at 0
  u32(7200);
  b += '\1';
  b += '\4';  // XDT at 4
  b += std::string("XST\0XDT\0", 8);
  return b;
}

// A version-2 file with one type and no transitions, so that the footer rule decides alone.
[[maybe_unused]] std::string V2FooterOnly(const std::string& footer) {
  std::string header = "TZif2" + std::string(15, '\0');
  auto u32 = [](std::string& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  };
  std::string block = header;
  for (uint32_t v : {0u, 0u, 0u, 0u, 1u, 4u}) u32(block, v);
  u32(block, 0);
  block += std::string("\0\0", 2);
  block += std::string("LMT\0", 4);
  return block + block + "\n" + footer + "\n";
}

TEST(CivilTime, RoundTripsAndKnownDates) {
  struct Case {
    int64_t unix;
    CivilTime civil;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1709535909, {2024, 3, 4, 7, 5, 9}},
      {-62135596800, {1, 1, 1, 0, 0, 0}},
      {-62167219200, {0, 1, 1, 0, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
      {253402300800, {10000, 1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const CivilTime t = CivilFromUnix(c.unix);
    EXPECT_EQ(t.year, c.civil.year) << c.unix;
    EXPECT_EQ(t.month, c.civil.month) << c.unix;
    EXPECT_EQ(t.day, c.civil.day) << c.unix;
    EXPECT_EQ(t.hour, c.civil.hour) << c.unix;
    EXPECT_EQ(t.minute, c.civil.minute) << c.unix;
    EXPECT_EQ(t.second, c.civil.second) << c.unix;
    EXPECT_EQ(UnixFromCivil(c.civil), c.unix);
  }
  // Every day over several 400-year cycles, both directions.
  for (int64_t s = -200000LL * 86400; s < 200000LL * 86400; s += 86400 - 7) {
    ASSERT_EQ(UnixFromCivil(CivilFromUnix(s)), s);
  }
}

#ifndef _WIN32
// Our reader against the C library's reading of the same zone files, over two centuries and
// beyond the last transition (where the footer rule decides).
TEST(Tzif, AgreesWithTheCLibrary) {
  const char* zones[] = {"Europe/Berlin", "America/New_York",  "Australia/Sydney",
                         "Asia/Kolkata",  "America/Santiago",  "Pacific/Chatham",
                         "Europe/Dublin", "Africa/Casablanca", "America/Godthab",
                         "Asia/Tehran",   "Etc/GMT+5",         "Pacific/Kiritimati"};
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  for (const char* name : zones) {
    const std::string path = std::string("/usr/share/zoneinfo/") + name;
    if (!fs::exists(path)) continue;
    const auto zone = Zone::FromTzif(ReadFile(path));
    ASSERT_TRUE(zone.has_value()) << name;
    setenv("TZ", (":" + path).c_str(), 1);
    tzset();
    for (int64_t t = -2208988800; t < 4102444800 + 40 * 31556952LL; t += 86400 * 3 + 3607) {
      time_t tt = static_cast<time_t>(t);
      struct tm tm;
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      const Zone::Type& type = zone->TypeAt(t);
      ASSERT_EQ(type.utc_offset, tm.tm_gmtoff) << name << " at " << t;
      ASSERT_EQ(type.is_dst, tm.tm_isdst > 0) << name << " at " << t;
      ASSERT_EQ(type.abbreviation, tm.tm_zone) << name << " at " << t;
    }
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Footer rules in every form against the C library reading the same rule text.
TEST(Tzif, FooterRulesAgreeWithTheCLibrary) {
  const char* rules[] = {
      "EST5EDT,M3.2.0,M11.1.0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
      "XST-1XDT,J60/1:30,J300/25",
      "YST3YDT2,59/2,299",
      "<+0330>-3:30",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "IST-1GMT0,M10.5.0,M3.5.0/1",
      "ZZT-2ZZS,M2.5.6/23:59:59,M11.5.6/26",
  };
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  for (const char* rule : rules) {
    const auto zone = Zone::FromTzif(V2FooterOnly(rule));
    ASSERT_TRUE(zone.has_value()) << rule;
    ASSERT_EQ(zone->footer(), rule);
    setenv("TZ", rule, 1);
    tzset();
    for (int64_t t = 946684800; t < 4102444800; t += 86400 * 5 + 3599) {
      time_t tt = static_cast<time_t>(t);
      struct tm tm;
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      const Zone::Type& type = zone->TypeAt(t);
      ASSERT_EQ(type.utc_offset, tm.tm_gmtoff) << rule << " at " << t;
      ASSERT_EQ(type.abbreviation, tm.tm_zone) << rule << " at " << t;
    }
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // A rule we cannot read leaves the transitions (here: none) in charge.
  const auto odd = Zone::FromTzif(V2FooterOnly("E5EDT"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->TypeAt(2000000000).abbreviation, "LMT");
}

#endif

TEST(Tzif, VersionOneFileAndLocalTime) {
  const auto zone = Zone::FromTzif(V1Fixture());
  ASSERT_TRUE(zone.has_value());
  EXPECT_TRUE(zone->footer().empty());
  struct Case {
    int64_t at;
    int32_t offset;
    const char* abbr;
  };
  const Case cases[] = {
      {0, 3600, "XST"},           // before the first transition: the first type
      {999999999, 3600, "XST"},   // just before
      {1000000000, 7200, "XDT"},  // at the transition
      {1099999999, 7200, "XDT"}, {1100000000, 3600, "XST"},  // the last transition holds for ever
      {4000000000, 3600, "XST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone->TypeAt(c.at).utc_offset, c.offset) << c.at;
    EXPECT_EQ(zone->TypeAt(c.at).abbreviation, c.abbr) << c.at;
  }
  const CivilTime t = zone->ToLocal(1000000000);  // 01:46:40Z + 2h
  EXPECT_EQ(t.hour, 3);
  EXPECT_EQ(t.minute, 46);
}

TEST(Tzif, RefusesDamagedFiles) {
  const std::string good = V1Fixture();
  std::vector<std::string> bad = {
      "", "TZif", "XZif" + good.substr(4), good.substr(0, good.size() - 1),  // cut short
  };
  std::string bad_index = good;
  bad_index[44 + 8] = '\5';  // transition type index out of range
  bad.push_back(bad_index);
  std::string bad_order = good;
  bad_order[44 + 4] = '\0';  // second transition before the first
  bad_order[44 + 5] = '\0';
  bad.push_back(bad_order);
  std::string no_nul = good;
  no_nul.back() = 'X';  // abbreviation without its terminating NUL
  bad.push_back(no_nul);
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(Zone::FromTzif(bad[i]).has_value()) << i;
  }
}

TEST(Tzif, OffsetOfAbbreviation) {
  const auto berlin = Zone::FromTzif(ReadFile("/usr/share/zoneinfo/Europe/Berlin"));
  const auto london = Zone::FromTzif(ReadFile("/usr/share/zoneinfo/Europe/London"));
  ASSERT_TRUE(berlin && london);
  const int64_t summer = UnixFromCivil({2024, 7, 1, 12, 0, 0});
  const int64_t winter = UnixFromCivil({2024, 1, 15, 12, 0, 0});
  const int64_t later = UnixFromCivil({2090, 7, 1, 12, 0, 0});
  EXPECT_EQ(berlin->OffsetOfAbbreviation("CEST", summer), 7200);
  EXPECT_EQ(berlin->OffsetOfAbbreviation("CET", winter), 3600);
  EXPECT_EQ(berlin->OffsetOfAbbreviation("CET", summer), 3600);  // used, though not then
  EXPECT_EQ(berlin->OffsetOfAbbreviation("CEST", later), 7200);  // from the footer rule
  EXPECT_EQ(berlin->OffsetOfAbbreviation("EST", summer), std::nullopt);
  EXPECT_EQ(berlin->OffsetOfAbbreviation("", summer), std::nullopt);
  // "BST" meant +1h in summers and +1h all year during 1968-1971: in effect, it is +1h.
  EXPECT_EQ(london->OffsetOfAbbreviation("BST", summer), 3600);
  // "GMT" is the London winter abbreviation.
  EXPECT_EQ(london->OffsetOfAbbreviation("GMT", winter), 0);
  // London used "BDST" (+2h) in some war-time summers only.
  EXPECT_EQ(london->OffsetOfAbbreviation("BDST", UnixFromCivil({1944, 6, 1, 12, 0, 0})), 7200);
  EXPECT_EQ(Zone::Utc().OffsetOfAbbreviation("UTC", summer), 0);
}

#ifndef _WIN32
TEST(ChooseZone, FollowsTheEnvironmentRule) {
  const fs::path dir = fs::temp_directory_path() / ("vm_zone_" + std::to_string(getpid()));
  fs::create_directories(dir / "a" / "Test");
  fs::create_directories(dir / "b" / "Test");
  fs::create_directories(dir / "b" / ":Test");
  {
    std::ofstream(dir / "a" / "Test" / "Bad", std::ios::binary) << "not a zone file";
    std::ofstream(dir / "b" / "Test" / "Bad", std::ios::binary) << V1Fixture();
    std::ofstream(dir / "b" / ":Test" / "Zone", std::ios::binary) << V1Fixture();
    std::ofstream(dir / "localtime", std::ios::binary) << V1Fixture();
  }
  const std::vector<std::string> dirs = {(dir / "a").string(), (dir / "missing").string(),
                                         (dir / "b").string()};
  const std::string lt = (dir / "localtime").string();
  const std::string no_lt = (dir / "nowhere").string();
  struct Case {
    std::optional<std::string_view> tz;
    std::string localtime;
    bool expect_fixture;  // else UTC
  };
  const Case cases[] = {
      {std::nullopt, lt, true},      // unset: the localtime file
      {std::nullopt, no_lt, false},  // unset, no file: UTC
      {"", lt, false},               // empty: UTC
      {"UTC", lt, false},            // exactly UTC
      {"Test/Bad", lt, true},        // an invalid file in the first dir is passed over
      {"Test/None", lt, false},      // found nowhere: UTC
      {":Test/Zone", lt, true},      // a leading ":" is part of the name
      {"/Test/Zone", lt, false},     // so is a leading "/"
      {"CET-1CEST", lt, false},      // a rule text is only a name
  };
  for (const auto& c : cases) {
    const Zone z = ChooseZone(c.tz, c.localtime, dirs);
    const std::string label = c.tz ? std::string(*c.tz) : "(unset)";
    EXPECT_EQ(z.TypeAt(1000000000).utc_offset, c.expect_fixture ? 7200 : 0) << label;
  }
  fs::remove_all(dir);
}
#endif

// Windows settings of four zones, each checked hour by hour over 25 years against the zone
// file of the same place, whose rules have not changed over those years.
TEST(WindowsZone, SettingsAgreeWithZoneFiles) {
  struct Case {
    const char* file;
    WindowsZoneSetting setting;
  };
  const Case cases[] = {
      // Pacific Standard Time: second Sunday of March 02:00 to first Sunday of November 02:00.
      {"America/Los_Angeles", {480, 0, -60, {0, 11, 0, 1, 2, 0, 0, 0}, {0, 3, 0, 2, 2, 0, 0, 0}}},
      // W. Europe Standard Time: last Sunday of March 02:00 to last Sunday of October 03:00.
      {"Europe/Berlin", {-60, 0, -60, {0, 10, 0, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}}},
      // AUS Eastern Standard Time: the southern summer, across the turn of the year.
      {"Australia/Sydney", {-600, 0, -60, {0, 4, 0, 1, 3, 0, 0, 0}, {0, 10, 0, 1, 2, 0, 0, 0}}},
      // India Standard Time: no daylight-saving rule.
      {"Asia/Kolkata", {-330, 0, 0, {}, {}}},
  };
  for (const auto& c : cases) {
    const auto file = Zone::FromTzif(ReadFile(std::string("/usr/share/zoneinfo/") + c.file));
    if (!file) GTEST_SKIP() << "no zone file " << c.file;
    const Zone zone = Zone::FromWindowsSetting(c.setting);
    const int64_t from = UnixFromCivil({2010, 1, 1, 0, 0, 0});
    const int64_t to = UnixFromCivil({2035, 1, 1, 0, 0, 0});
    int mismatches = 0;
    for (int64_t t = from; t < to && mismatches < 5; t += 3600) {
      if (zone.TypeAt(t).utc_offset != file->TypeAt(t).utc_offset) {
        ++mismatches;
        ADD_FAILURE() << c.file << " at " << t;
      }
      EXPECT_EQ(zone.TypeAt(t).is_dst, file->TypeAt(t).is_dst) << c.file << " at " << t;
    }
    // The transitions to the second (Berlin: 2024-03-31 01:00Z and 2024-10-27 01:00Z).
    if (std::string(c.file) == "Europe/Berlin") {
      const int64_t on = UnixFromCivil({2024, 3, 31, 1, 0, 0});
      const int64_t off = UnixFromCivil({2024, 10, 27, 1, 0, 0});
      EXPECT_EQ(zone.TypeAt(on - 1).utc_offset, 3600);
      EXPECT_EQ(zone.TypeAt(on).utc_offset, 7200);
      EXPECT_EQ(zone.TypeAt(off - 1).utc_offset, 7200);
      EXPECT_EQ(zone.TypeAt(off).utc_offset, 3600);
    }
  }
}

TEST(WindowsZone, FixedDatesBiasesAndBadSettings) {
  // A fixed date (a year given) recurs on that month and day: 15 March 00:00 to 1 October
  // 00:00 local, standard +2h, daylight +3h.
  WindowsZoneSetting fixed{
      -120, 0, -60, {2019, 10, 0, 1, 0, 0, 0, 0}, {2019, 3, 5, 15, 0, 0, 0, 0}};
  const Zone z = Zone::FromWindowsSetting(fixed);
  for (int64_t year : {2019, 2024, 2031}) {
    const int64_t start = UnixFromCivil({year, 3, 15, 0, 0, 0}) - 7200;
    const int64_t end = UnixFromCivil({year, 10, 1, 0, 0, 0}) - 10800;
    EXPECT_EQ(z.TypeAt(start - 1).utc_offset, 7200) << year;
    EXPECT_EQ(z.TypeAt(start).utc_offset, 10800) << year;
    EXPECT_EQ(z.TypeAt(end - 1).utc_offset, 10800) << year;
    EXPECT_EQ(z.TypeAt(end).utc_offset, 7200) << year;
  }
  // The standard bias counts too; no abbreviations, so dates name no local zone.
  const Zone shifted = Zone::FromWindowsSetting({300, 60, 0, {}, {}});
  EXPECT_EQ(shifted.TypeAt(0).utc_offset, -6 * 3600);
  EXPECT_EQ(shifted.OffsetOfAbbreviation("EST", 0), std::nullopt);
  // 23:59:59.999 is the end of the day.
  WindowsZoneSetting end_of_day{
      0, 0, -60, {0, 10, 6, 5, 23, 59, 59, 999}, {0, 3, 6, 5, 23, 59, 59, 999}};
  const Zone eod = Zone::FromWindowsSetting(end_of_day);
  // The last Saturday of March 2024 is the 30th: daylight-saving time from 31 March 00:00.
  EXPECT_EQ(eod.TypeAt(UnixFromCivil({2024, 3, 30, 23, 59, 59})).utc_offset, 0);
  EXPECT_EQ(eod.TypeAt(UnixFromCivil({2024, 3, 31, 0, 0, 0})).utc_offset, 3600);
  // Bad dates drop the daylight-saving rule; an absurd bias gives UTC.
  const WindowsZoneSetting bad[] = {
      {-60, 0, -60, {0, 13, 0, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}},
      {-60, 0, -60, {0, 10, 0, 6, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}},
      {-60, 0, -60, {0, 10, 7, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}},
      {-60, 0, -60, {0, 10, 0, 5, 24, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}},
      {-60, 0, -60, {0, 10, 0, 5, 3, 0, 0, 0}, {}},
  };
  for (const auto& s : bad) {
    const Zone b = Zone::FromWindowsSetting(s);
    EXPECT_EQ(b.TypeAt(UnixFromCivil({2024, 7, 1, 0, 0, 0})).utc_offset, 3600);
    EXPECT_EQ(b.types().size(), 1u);
  }
  EXPECT_EQ(Zone::FromWindowsSetting({100000, 0, 0, {}, {}}).TypeAt(0).utc_offset, 0);
  EXPECT_EQ(
      Zone::FromWindowsSetting({0, 0, 1 << 30, {0, 10, 0, 5, 3, 0, 0, 0}, {0, 3, 0, 5, 2, 0, 0, 0}})
          .types()
          .size(),
      1u);
}

#ifdef _WIN32
TEST(WindowsZone, LocalZoneIgnoresTz) {
  // Settled from the system's setting: a TZ set before the first use changes nothing.
  _putenv("TZ=Asia/Tokyo");
  TIME_ZONE_INFORMATION info;
  const DWORD id = GetTimeZoneInformation(&info);
  ASSERT_NE(id, TIME_ZONE_ID_INVALID);
  const int64_t now = time(nullptr);
  const int32_t offset = LocalZone().TypeAt(now).utc_offset;
  const int32_t bias =
      info.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? info.DaylightBias : info.StandardBias);
  EXPECT_EQ(offset, -bias * 60);
}
#endif

}  // namespace
}  // namespace velmora::platform
