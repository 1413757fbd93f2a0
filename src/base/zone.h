#pragma once
// Time zones as rules: civil time, zone files (TZif) and their footer rule, and the Windows
// zone setting, read from bytes and values alone. The choice of the local zone is the
// platform's (platform/localtime.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct CivilTime {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// Days-from-civil and back, proleptic Gregorian, for any 64-bit year range we need.
CivilTime CivilFromUnix(int64_t unix_seconds);
int64_t UnixFromCivil(const CivilTime& t);

// The system's time-zone setting on Windows, as GetTimeZoneInformation reports it (the fields
// that matter, in the system's units), so that its conversion is tested on every system.
struct WindowsZoneSetting {
  // A date of the setting (a SYSTEMTIME). With year 0 it recurs: `day` is the week of the month
  // (1 to 5, 5 = the last) and `day_of_week` the weekday (0 = Sunday); otherwise it is a fixed
  // month and day. Month 0: the setting has no daylight-saving rule.
  struct Date {
    int year = 0, month = 0, day_of_week = 0, day = 0;
    int hour = 0, minute = 0, second = 0, milliseconds = 0;
  };
  int32_t bias = 0;  // minutes; UTC = local time + bias
  int32_t standard_bias = 0;
  int32_t daylight_bias = 0;
  Date standard_date;  // when daylight-saving time ends, in daylight-saving local time
  Date daylight_date;  // when it begins, in standard local time
};

class Zone {
 public:
  struct Type {
    int32_t utc_offset;  // seconds east of UTC
    bool is_dst;
    std::string abbreviation;
  };
  struct Transition {
    int64_t at;  // unix seconds
    int type;    // index into types()
  };

  static Zone Utc();
  // Parses a TZif file (versions 1 to 3; the 64-bit data block when present, and the footer's
  // POSIX rule for times after the last transition). Empty optional when it is not a valid file.
  static std::optional<Zone> FromTzif(std::string_view bytes);
  // The zone of a Windows setting: its standard offset and, where it has a daylight-saving
  // rule, that rule applied alike to every year. The setting names no abbreviations (its names
  // are long texts such as "W. Europe Standard Time"), so the zone's types have none.
  static Zone FromWindowsSetting(const WindowsZoneSetting& setting);

  // The offset (seconds east of UTC) and type in effect at a moment.
  const Type& TypeAt(int64_t unix_seconds) const;
  CivilTime ToLocal(int64_t unix_seconds) const;

  // Abbreviation lookup for reading dates: when the zone's rules use `abbreviation`, the offset
  // that it had at the moment whose clock time, read as UTC, is `clock_as_utc` (where the rules
  // give it several offsets, the one in effect at that time). Empty when the rules never use it.
  std::optional<int32_t> OffsetOfAbbreviation(std::string_view abbreviation,
                                              int64_t clock_as_utc) const;

  const std::vector<Type>& types() const { return types_; }
  const std::vector<Transition>& transitions() const { return transitions_; }
  // The rule text for times after the last transition ("" when the file has none or it could
  // not be read).
  const std::string& footer() const { return footer_; }

 private:
  // One end of a daylight-saving period within a year: a day rule and the local time of day.
  struct RuleDay {
    enum Kind { kJulian, kZeroBased, kMonthWeekDay } kind = kMonthWeekDay;
    int day = 0;    // kJulian 1..365, kZeroBased 0..365, kMonthWeekDay weekday 0..6 (0 = Sunday)
    int week = 0;   // kMonthWeekDay: 1..5, 5 = the last one in the month
    int month = 0;  // kMonthWeekDay: 1..12
    int32_t time = 7200;  // seconds after local midnight, may be negative or above a day
  };
  bool ParseFooter(std::string_view text);
  const Type& FooterTypeAt(int64_t unix_seconds) const;

  std::vector<Type> types_;
  std::vector<Transition> transitions_;
  std::string footer_;   // POSIX TZ rule text after the last transition, may be empty
  int footer_std_ = -1;  // index into types_ of the footer's standard type, -1 without footer
  int footer_dst_ = -1;  // index of its daylight-saving type, -1 when it has none
  RuleDay dst_start_, dst_end_;
  friend struct ZoneAccess;
};

}  // namespace velmora::platform
