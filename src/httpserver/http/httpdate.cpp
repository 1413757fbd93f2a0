/*
 * Formats and parses the HTTP date forms. FormatParts splits a second count into a day count and a
 * second of the day and fills the fixed-width text on either side of the year; the string
 * formatter writes the year with as many digits as it has, while the buffer formatter clamps to
 * four-digit years and keeps the last result per thread, and CurrentHttpDate keeps one text per
 * thread per second on top of it. ParseHttpDate tries IMF-fixdate, then RFC 850, then asctime,
 * each reading with a Reader and ending in Assemble, which rejects days the month lacks.
 */
#include "httpserver/http/httpdate.h"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/localtime.h"

namespace velmora::httpserver {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Proleptic Gregorian calendar over day counts from 1970-01-01, valid for every int64 second
// count divided into days.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts February, and so any leap day, at the end of the year. Worked
  // through for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromDays(int64_t z) {
  // 719468 is the day count from 0000-03-01 to 1970-01-01; the rest inverts DaysFromCivil, with
  // negative day counts rounded down to whole 400-year eras.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(int64_t y, int m) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Rounds toward negative infinity, where C++ division rounds toward zero: FloorDiv(-1, 86400) is 0
// - 1 = -1, the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Everything of the form but the year: "Sun, 06 Nov " and " 08:49:37 GMT".
void FormatParts(int64_t unix_seconds, char head[12], char tail[13], int64_t* year) {
  const int64_t days = FloorDiv(unix_seconds, kSecondsPerDay);
  // The remainder of a negative count is negative, so it is moved up by a day: -1 gives 86399,
  // which is 23:59:59.
  int64_t secs = unix_seconds % kSecondsPerDay;  // not from days: that product can overflow
  if (secs < 0) secs += kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  // Adding 7 brings a negative remainder back into 0..6 before the epoch's weekday is added: days
  // = -1 gives (−1 + 7 + 4) % 7 = 3, a Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const std::string_view day_name = kShortDays[weekday];
  const std::string_view month_name = kMonths[c.month - 1];
  head[0] = day_name[0], head[1] = day_name[1], head[2] = day_name[2];
  head[3] = ',', head[4] = ' ';
  Put2(head + 5, c.day);
  head[7] = ' ';
  head[8] = month_name[0], head[9] = month_name[1], head[10] = month_name[2];
  head[11] = ' ';
  tail[0] = ' ';
  Put2(tail + 1, static_cast<int>(secs / 3600));
  tail[3] = ':';
  Put2(tail + 4, static_cast<int>(secs / 60 % 60));
  tail[6] = ':';
  Put2(tail + 7, static_cast<int>(secs % 60));
  tail[9] = ' ', tail[10] = 'G', tail[11] = 'M', tail[12] = 'T';
  *year = c.year;
}

// The first and last second of the years 0000..9999.
constexpr int64_t kFirstFourDigitSecond = -62167219200;
constexpr int64_t kLastFourDigitSecond = 253402300799;

// A reader over the date text; every method consumes only on success.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }
  std::string_view Rest() const { return s_.substr(i_); }

  bool Char(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // One or more spaces (0x20 only).
  bool Spaces() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    return i_ > start;
  }

  // The index of the name at the reader, compared without regard to ASCII case; -1 when none.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t k = 0; k < N; ++k) {
      const std::string_view name = names[k];
      // A name matches a prefix of the rest of the text; the caller's next step rejects what
      // follows, so "Sunday," fails in ReadImfFixdate at the ',' check after "Sun".
      if (s_.size() - i_ < name.size()) continue;
      bool equal = true;
      for (size_t j = 0; j < name.size() && equal; ++j) {
        equal = AsciiLower(s_[i_ + j]) == AsciiLower(name[j]);
      }
      if (equal) {
        i_ += name.size();
        return static_cast<int>(k);
      }
    }
    return -1;
  }

  // Between min_digits and max_digits decimal digits, as many as there are.
  bool Number(size_t min_digits, size_t max_digits, int* out) {
    size_t n = 0;
    int v = 0;
    // At most max_digits are read, so the four-digit year is at most 9999 and fits an int.
    while (n < max_digits && i_ + n < s_.size() && IsDigit(s_[i_ + n])) {
      v = v * 10 + (s_[i_ + n] - '0');
      ++n;
    }
    if (n < min_digits) return false;
    i_ += n;
    *out = v;
    return true;
  }

  // Hour (1 or 2 digits), ":", minute, ":", second (2 digits each), then an optional fraction of
  // one to nine digits.
  bool Clock(int* seconds_of_day, int32_t* nsec) {
    int h, m, s;
    if (!Number(1, 2, &h) || !Char(':') || !Number(2, 2, &m) || !Char(':') || !Number(2, 2, &s)) {
      return false;
    }
    if (h > 23 || m > 59 || s > 59) return false;
    *seconds_of_day = h * 3600 + m * 60 + s;
    *nsec = 0;
    if (Char('.')) {
      size_t n = 0;
      int32_t v = 0;
      while (n < 9 && i_ < s_.size() && IsDigit(s_[i_])) {
        v = v * 10 + (s_[i_] - '0');
        ++i_, ++n;
      }
      if (n == 0) return false;
      // The fraction is scaled to nanoseconds: ".5" gives 500000000.
      for (size_t k = n; k < 9; ++k) v *= 10;
      *nsec = v;
    }
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

  std::string_view s_;
  size_t i_ = 0;
};

// The instant of a calendar date and clock time read as UTC; empty when the day does not exist.
std::optional<Instant> Assemble(int64_t year, int month, int day, int seconds_of_day,
                                int32_t nsec) {
  // The month comes from a name index and so is always 1..12; the day is checked against the year,
  // so 29 Feb 1900 is rejected and 29 Feb 2000 accepted.
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  return Instant{DaysFromCivil(year, month, day) * kSecondsPerDay + seconds_of_day, nsec};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Instant> ReadImfFixdate(std::string_view text) {
  Reader r(text);
  int day, year, clock;
  int32_t nsec;
  if (r.Name(kShortDays) < 0 || !r.Char(',') || !r.Spaces() || !r.Number(2, 2, &day) ||
      !r.Spaces()) {
    return std::nullopt;
  }
  const int month = r.Name(kMonths) + 1;
  // The fraction is accepted here though the form has none, and the text must end in exactly
  // "GMT".
  if (month == 0 || !r.Spaces() || !r.Number(4, 4, &year) || !r.Spaces() ||
      !r.Clock(&clock, &nsec) || !r.Spaces() || r.Rest() != "GMT") {
    return std::nullopt;
  }
  return Assemble(year, month, day, clock, nsec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Instant> ReadAsctime(std::string_view text) {
  Reader r(text);
  int day, year, clock;
  int32_t nsec;
  if (r.Name(kShortDays) < 0 || !r.Spaces()) return std::nullopt;
  const int month = r.Name(kMonths) + 1;
  // The day may be one digit, as asctime pads it with a space that Spaces() consumes.
  if (month == 0 || !r.Spaces() || !r.Number(1, 2, &day) || !r.Spaces() ||
      !r.Clock(&clock, &nsec) || !r.Spaces() || !r.Number(4, 4, &year) || !r.AtEnd()) {
    return std::nullopt;
  }
  return Assemble(year, month, day, clock, nsec);
}

bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }

// The zone texts an RFC 850 date may carry.
bool IsZoneText(std::string_view z) {
  // Fixed texts of mixed case or with letters after "T" that the general rule below would not
  // accept.
  if (z == "UTC" || z == "GMT" || z == "ChST" || z == "MeST" || z == "WITA") return true;
  if (z.size() >= 5 && z.substr(0, 3) == "GMT" && (z[3] == '+' || z[3] == '-')) {
    // A whole number of hours written without leading zeros: +1..+12 or -1..-14.
    const std::string_view n = z.substr(4);
    if (n.size() == 1 && n[0] >= '1' && n[0] <= '9') return true;
    if (n.size() == 2 && n[0] == '1' && n[1] >= '0' && n[1] <= (z[3] == '+' ? '2' : '4')) {
      return true;
    }
    return false;
  }
  if (z.size() < 3 || z.size() > 5) return false;
  for (char c : z) {
    if (!IsCapital(c)) return false;
  }
  // Three capitals, or four or five ending in T: "EST" and "CEST" pass, "ABCD" does not.
  return z.size() == 3 || z.back() == 'T';
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Instant> ReadRfc850(std::string_view text, const platform::Zone& zone) {
  Reader r(text);
  int day, year, clock;
  int32_t nsec;
  if (r.Name(kLongDays) < 0 || !r.Char(',') || !r.Spaces() || !r.Number(2, 2, &day) ||
      !r.Char('-')) {
    return std::nullopt;
  }
  const int month = r.Name(kMonths) + 1;
  if (month == 0 || !r.Char('-') || !r.Number(2, 2, &year) || !r.Spaces() ||
      !r.Clock(&clock, &nsec) || !r.Spaces()) {
    return std::nullopt;
  }
  const std::string_view zone_text = r.Rest();
  if (!IsZoneText(zone_text)) return std::nullopt;
  // Two-digit years 00..68 fall in 2000..2068, 69..99 in 1969..1999: "94" is 1994, "05" is 2005.
  year += year < 69 ? 2000 : 1900;
  std::optional<Instant> t = Assemble(year, month, day, clock, nsec);
  if (t && zone_text != "UTC") {
    // An abbreviation the local rules do not use leaves the clock time read as UTC.
    if (std::optional<int32_t> offset = zone.OffsetOfAbbreviation(zone_text, t->sec)) {
      // Local time is UTC plus the offset, so the offset is taken off: 10:00 CEST with offset 7200
      // becomes 08:00 UTC.
      t->sec -= *offset;
    }
  }
  return t;
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  char head[12], tail[13];
  int64_t year;
  FormatParts(unix_seconds, head, tail, &year);
  std::string out(head, sizeof head);
  // Years before 0 keep their digits after a "-": year -5 is written "-0005", year 12345 in full.
  if (year < 0) out += '-';
  const std::string digits = std::to_string(year < 0 ? -year : year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
  out.append(tail, sizeof tail);
  return out;
}

void FormatHttpDate(int64_t unix_seconds, char out[29]) {
  // After clamping the year is 0..9999, so its two halves each fit Put2 below.
  if (unix_seconds < kFirstFourDigitSecond) unix_seconds = kFirstFourDigitSecond;
  if (unix_seconds > kLastFourDigitSecond) unix_seconds = kLastFourDigitSecond;
  // Replies name the same time again and again (a file's modification time): the last one this
  // thread formatted is kept.
  struct Last {
    // No clamped second can equal the minimum, so the first call always formats.
    int64_t second = std::numeric_limits<int64_t>::min();
    char text[29];
  };
  thread_local Last last;
  if (unix_seconds != last.second) {
    int64_t year;
    // The text is laid out as 12 bytes of head, four year digits at 12..15, and 13 bytes of tail
    // at 16..28, 29 in all.
    FormatParts(unix_seconds, last.text, last.text + 16, &year);
    const int y = static_cast<int>(year);
    Put2(last.text + 12, y / 100);
    Put2(last.text + 14, y % 100);
    last.second = unix_seconds;
  }
  std::memcpy(out, last.text, sizeof last.text);
}

std::string_view CurrentHttpDate() {
  struct Cache {
    int64_t second = std::numeric_limits<int64_t>::min();
    char text[29];
  };
  thread_local Cache cache;
  // Whole seconds since the epoch from the system clock; a change of second, or a clock set back,
  // triggers a rebuild.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (now != cache.second) {
    FormatHttpDate(now, cache.text);
    cache.second = now;
  }
  // The view points into this thread's cache, so the next call on the thread may overwrite it.
  return {cache.text, sizeof cache.text};
}

std::optional<Instant> ParseHttpDate(std::string_view text) {
  return ParseHttpDate(text, platform::LocalZone());
}

std::optional<Instant> ParseHttpDate(std::string_view text, const platform::Zone& zone) {
  // The three readers are tried in this order; their leading name and punctuation differ, so at
  // most one can succeed on a given text.
  if (std::optional<Instant> t = ReadImfFixdate(text)) return t;
  if (std::optional<Instant> t = ReadRfc850(text, zone)) return t;
  return ReadAsctime(text);
}

bool ModifiedAtOrBefore(Instant mod_time, Instant date) {
  // The largest second has no next second to compare against, and date.sec + 1 would overflow.
  if (date.sec == std::numeric_limits<int64_t>::max()) return true;
  const int64_t limit = date.sec + 1;
  // Worked through for date 100 s + 500 ns: limit is 101, so a mod_time of 100.9 s passes, 101 s +
  // 200 ns passes, and 101 s + 500 ns does not.
  return mod_time.sec < limit || (mod_time.sec == limit && mod_time.nsec < date.nsec);
}

}  // namespace velmora::httpserver
