/*
 * Turns zone data into a list of local time types plus the transitions between them, and answers
 * which type holds at a moment. FromTzif reads a TZif file: header, the 32- or 64-bit data block,
 * and for version 2 and later a footer rule in POSIX TZ form. FromWindowsSetting builds one or two
 * types and rule days from a Windows setting. TypeAt searches the transitions and falls back on
 * the rule beyond them. ToLocal and OffsetOfAbbreviation build on TypeAt, and the calendar helpers
 * convert between day counts and dates.
 */
#include "base/zone.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace velmora::platform {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Floor division, so that moments before 1970 fall on the right day.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Moves the quotient down when the division truncated toward zero with signs that differ:
  // FloorDiv(-1, 400) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day falls at the end of the counted year.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day count in 400-year eras of 146097 days, moved so that 1970-01-01 is 0. For 1970-01-01:
  // y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  // The inverse of DaysFromCivil: z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, and so
  // day 1, month 1, year 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // Clamps at the int64 limits instead of overflowing when an offset is added to an extreme
    // moment.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Big-endian reader over the file's bytes; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  // The reads below do not check bounds themselves. ReadHeader and ReadBlock call Has for a whole
  // span before the reads that consume it.
  bool Has(size_t n) const { return b_.size() - pos_ >= n; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
    return v;
  }
  int64_t I64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
    return static_cast<int64_t>(v);
  }
  unsigned char U8() { return static_cast<unsigned char>(b_[pos_++]); }
  std::string_view Take(size_t n) {
    std::string_view r = b_.substr(pos_, n);
    pos_ += n;
    return r;
  }
  void Skip(size_t n) { pos_ += n; }
  std::string_view Rest() const { return b_.substr(pos_); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

struct Header {
  char version;
  uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

bool ReadHeader(Reader& r, Header* h) {
  // 4 magic bytes, 1 version byte, 15 reserved bytes and six 4-byte counts make 44.
  if (!r.Has(44)) return false;
  if (r.Take(4) != "TZif") return false;
  h->version = static_cast<char>(r.U8());
  r.Skip(15);
  h->isutcnt = r.U32();
  h->isstdcnt = r.U32();
  h->leapcnt = r.U32();
  h->timecnt = r.U32();
  h->typecnt = r.U32();
  h->charcnt = r.U32();
  // Transition type indices are single bytes, so more than 256 types could not all be referred to.
  if (h->typecnt == 0 || h->typecnt > 256) return false;
  // The per-type indicator arrays are either absent or have one entry per type.
  if (h->isutcnt != 0 && h->isutcnt != h->typecnt) return false;
  if (h->isstdcnt != 0 && h->isstdcnt != h->typecnt) return false;
  return true;
}

uint64_t BlockSize(const Header& h, uint64_t time_size) {
  // Example: 8-byte times with timecnt 2, typecnt 1, charcnt 4 and no other entries take 16 + 2 +
  // 6 + 4 = 28 bytes.
  return uint64_t{h.timecnt} * time_size + h.timecnt + uint64_t{h.typecnt} * 6 + h.charcnt +
         uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

// Reads one data block (32- or 64-bit times) into types and transitions.
bool ReadBlock(Reader& r, const Header& h, int time_size, std::vector<Zone::Type>* types,
               std::vector<Zone::Transition>* transitions) {
  if (!r.Has(BlockSize(h, time_size))) return false;
  std::vector<int64_t> times(h.timecnt);
  // 32-bit times are sign-extended, so moments before 1970 stay negative.
  for (auto& t : times) t = time_size == 8 ? r.I64() : static_cast<int32_t>(r.U32());
  transitions->clear();
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    const unsigned char idx = r.U8();
    if (idx >= h.typecnt) return false;
    // Transition times must strictly increase; the upper_bound search in TypeAt depends on that
    // order.
    if (i > 0 && times[i] <= times[i - 1]) return false;
    transitions->push_back({times[i], idx});
  }
  struct Raw {
    int32_t off;
    bool dst;
    unsigned char idx;
  };
  std::vector<Raw> raw(h.typecnt);
  for (auto& t : raw) {
    // Each type record is 6 bytes: a 4-byte UTC offset, a 0/1 daylight-saving flag and an index
    // into the abbreviation bytes.
    t.off = static_cast<int32_t>(r.U32());
    const unsigned char dst = r.U8();
    if (dst > 1) return false;
    t.dst = dst == 1;
    t.idx = r.U8();
    // -2^31 is excluded so that negating an offset can never overflow.
    if (t.off == std::numeric_limits<int32_t>::min()) return false;
  }
  const std::string_view chars = r.Take(h.charcnt);
  types->clear();
  for (const auto& t : raw) {
    // The abbreviation starts at its index and runs up to a NUL that must lie inside the
    // abbreviation bytes.
    if (t.idx >= chars.size()) return false;
    const std::string_view rest = chars.substr(t.idx);
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return false;
    types->push_back({t.off, t.dst, std::string(rest.substr(0, nul))});
  }
  // Leap-second records and the indicator arrays are read past unused.
  r.Skip(uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt);
  return true;
}

// A small parser of POSIX TZ rule texts ("STDoffset[DST[offset][,start[/time],end[/time]]]").
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  bool Name(std::string* out) {
    // The angle-bracket form allows digits and signs, as in "<+03>", and needs at least three
    // bytes between the brackets. The plain form takes letters only, also at least three.
    if (Eat('<')) {
      const size_t end = s_.find('>', pos_);
      if (end == std::string_view::npos || end - pos_ < 3) return false;
      for (size_t i = pos_; i < end; ++i) {
        const char c = s_[i];
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-') return false;
      }
      *out = std::string(s_.substr(pos_, end - pos_));
      pos_ = end + 1;
      return true;
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && IsAlpha(s_[pos_])) ++pos_;
    if (pos_ - start < 3) return false;
    *out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // [+-]hh[:mm[:ss]] with hours up to max_hours.
  bool Time(int max_hours, int32_t* out) {
    bool neg = false;
    if (Eat('-')) {
      neg = true;
    } else {
      Eat('+');
    }
    int h;
    if (!Number(0, max_hours, &h)) return false;
    int m = 0, sec = 0;
    if (Eat(':')) {
      if (!Number(0, 59, &m)) return false;
      // ss is read only after a second ':'; "5:30" gives 19800 seconds.
      if (Eat(':') && !Number(0, 59, &sec)) return false;
    }
    const int32_t v = h * 3600 + m * 60 + sec;
    *out = neg ? -v : v;
    return true;
  }

  bool Number(int lo, int hi, int* out) {
    const size_t start = pos_;
    int v = 0;
    // At most four digits are read. Any further digit stays unread and makes the caller's next
    // check fail.
    while (pos_ < s_.size() && IsDigit(s_[pos_]) && pos_ - start < 4) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start || v < lo || v > hi) return false;
    *out = v;
    return true;
  }

 private:
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

CivilTime CivilFromUnix(int64_t unix_seconds) {
  // Floor division done so that it cannot overflow at the ends of the range.
  int64_t days = unix_seconds / kSecondsPerDay;
  // Shifts a negative remainder up by one day: -1 gives day -1 and 86399 seconds, that is
  // 1969-12-31 23:59:59.
  int64_t secs = unix_seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  CivilTime t{};
  CivilFromDays(days, &t.year, &t.month, &t.day);
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

int64_t UnixFromCivil(const CivilTime& t) {
  // Months outside 1..12 carry into the year; days, hours, minutes and seconds are linear.
  const int64_t m0 = t.month - 1;
  // Month 13 gives m0 = 12, hence the next year's January. Month 0 gives FloorDiv(-1, 12) = -1,
  // hence the previous year's December.
  const int64_t year = t.year + FloorDiv(m0, 12);
  const int64_t month = m0 - FloorDiv(m0, 12) * 12 + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + (t.day - 1);
  return days * kSecondsPerDay + int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

Zone Zone::Utc() {
  Zone z;
  z.types_.push_back({0, false, "UTC"});
  return z;
}

std::optional<Zone> Zone::FromTzif(std::string_view bytes) {
  Reader r(bytes);
  Header h;
  if (!ReadHeader(r, &h)) return std::nullopt;
  Zone z;
  // A version byte of NUL means only the 32-bit block follows.
  if (h.version == '\0') {
    if (!ReadBlock(r, h, 4, &z.types_, &z.transitions_)) return std::nullopt;
    return z;
  }
  if (h.version < '2') return std::nullopt;
  // Version 2 and later: skip the 32-bit block; the 64-bit one that follows replaces it.
  if (!r.Has(BlockSize(h, 4))) return std::nullopt;
  r.Skip(BlockSize(h, 4));
  Header h2;
  if (!ReadHeader(r, &h2)) return std::nullopt;
  if (!ReadBlock(r, h2, 8, &z.types_, &z.transitions_)) return std::nullopt;
  // The footer is the text between the newline right after the 64-bit block and the next newline.
  // Without both newlines no rule is read.
  std::string_view rest = r.Rest();
  if (!rest.empty() && rest[0] == '\n') {
    const size_t end = rest.find('\n', 1);
    if (end != std::string_view::npos) {
      // A rule we cannot read is dropped: the transitions alone still give a usable zone.
      if (!z.ParseFooter(rest.substr(1, end - 1))) {
        z.footer_.clear();
        z.footer_std_ = z.footer_dst_ = -1;
      }
    }
  }
  return z;
}

bool Zone::ParseFooter(std::string_view text) {
  // An empty rule is accepted and sets nothing.
  if (text.empty()) return true;
  RuleParser p(text);
  std::string std_name, dst_name;
  int32_t std_west = 0;
  if (!p.Name(&std_name) || !p.Time(24, &std_west)) return false;
  // POSIX offsets count hours west of UTC, so the sign flips. "EST5EDT" gives -18000 for standard
  // time and, by default, -14400 for daylight time.
  const int32_t std_off = -std_west;
  int32_t dst_off = std_off + 3600;
  RuleDay start, end;
  const bool has_dst = !p.AtEnd();
  if (has_dst) {
    if (!p.Name(&dst_name)) return false;
    if (!p.AtEnd() && !p.Peek(',')) {
      int32_t dst_west;
      if (!p.Time(24, &dst_west)) return false;
      dst_off = -dst_west;
    }
    // Without a rule the customary one applies: second Sunday of March to first of November.
    start = {RuleDay::kMonthWeekDay, 0, 2, 3, 7200};
    end = {RuleDay::kMonthWeekDay, 0, 1, 11, 7200};
    if (!p.AtEnd()) {
      auto rule_day = [&p](RuleDay* d) {
        int v;
        if (p.Eat('J')) {
          // Jn counts 1..365 and never counts 29 February; a plain number counts from 0 and does
          // count it.
          if (!p.Number(1, 365, &v)) return false;
          *d = {RuleDay::kJulian, v, 0, 0, 7200};
        } else if (p.Eat('M')) {
          int m, w, wd;
          // Mm.w.d: month, week 1..5 (5 means the last) and weekday 0..6 from Sunday.
          if (!p.Number(1, 12, &m) || !p.Eat('.') || !p.Number(1, 5, &w) || !p.Eat('.') ||
              !p.Number(0, 6, &wd)) {
            return false;
          }
          *d = {RuleDay::kMonthWeekDay, wd, w, m, 7200};
        } else {
          if (!p.Number(0, 365, &v)) return false;
          *d = {RuleDay::kZeroBased, v, 0, 0, 7200};
        }
        // Rule times may run to 167 hours, so a change can fall days after the rule's date.
        if (p.Eat('/') && !p.Time(167, &d->time)) return false;
        return true;
      };
      if (!p.Eat(',') || !rule_day(&start) || !p.Eat(',') || !rule_day(&end)) return false;
    }
  }
  if (!p.AtEnd()) return false;
  // Reuses a type with the same offset, flag and abbreviation, or appends one. The footer indices
  // therefore always point into types_.
  auto type_index = [this](int32_t off, bool dst, const std::string& name) {
    for (size_t i = 0; i < types_.size(); ++i) {
      const Type& t = types_[i];
      if (t.utc_offset == off && t.is_dst == dst && t.abbreviation == name) {
        return static_cast<int>(i);
      }
    }
    types_.push_back({off, dst, name});
    return static_cast<int>(types_.size() - 1);
  };
  footer_ = std::string(text);
  footer_std_ = type_index(std_off, false, std_name);
  footer_dst_ = has_dst ? type_index(dst_off, true, dst_name) : -1;
  dst_start_ = start;
  dst_end_ = end;
  return true;
}

Zone Zone::FromWindowsSetting(const WindowsZoneSetting& setting) {
  // Offsets beyond a day are no setting a system would report: such data is not trusted.
  constexpr int64_t kMaxOffset = 24 * 3600;
  // Windows biases are minutes with UTC = local + bias, so the offset is the negated sum in
  // seconds: bias 300 gives -18000.
  const int64_t std_off = -(int64_t{setting.bias} + setting.standard_bias) * 60;
  if (std_off > kMaxOffset || std_off < -kMaxOffset) return Utc();
  Zone z;
  z.types_.push_back({static_cast<int32_t>(std_off), false, ""});
  z.footer_std_ = 0;

  // A date of the setting as a rule day; false when it is no valid date.
  auto rule_day = [](const WindowsZoneSetting::Date& d, RuleDay* out) {
    if (d.month < 1 || d.month > 12 || d.hour < 0 || d.hour > 23 || d.minute < 0 || d.minute > 59 ||
        d.second < 0 || d.second > 59 || d.milliseconds < 0 || d.milliseconds > 999) {
      return false;
    }
    // 23:59:59.999 means the end of the day.
    const int32_t time = d.hour * 3600 + d.minute * 60 + d.second + (d.milliseconds >= 500 ? 1 : 0);
    if (d.year == 0) {
      // In the year-0 form, day is the week (5 means the last) and day_of_week counts from Sunday.
      if (d.day < 1 || d.day > 5 || d.day_of_week < 0 || d.day_of_week > 6) return false;
      *out = {RuleDay::kMonthWeekDay, d.day_of_week, d.day, d.month, time};
      return true;
    }
    // A fixed date, taken as that month and day in every year (29 February as the 28th).
    if (d.day < 1 || d.day > 31) return false;
    const int mday = std::min(d.day, DaysInMonth(2001, d.month));
    // 2001 is not a leap year, so 29 February is clamped to the 28th. 10 March gives 31 + 28 + 9 +
    // 1 = 69, that is J69.
    const int julian =
        static_cast<int>(DaysFromCivil(2001, d.month, mday) - DaysFromCivil(2001, 1, 1)) + 1;
    *out = {RuleDay::kJulian, julian, 0, 0, time};
    return true;
  };
  const int64_t dst_off = -(int64_t{setting.bias} + setting.daylight_bias) * 60;
  RuleDay start, end;
  // Daylight time is added only when both dates are set and valid and its offset is within a day;
  // otherwise the zone keeps standard time all year.
  if (setting.daylight_date.month != 0 && setting.standard_date.month != 0 &&
      dst_off <= kMaxOffset && dst_off >= -kMaxOffset && rule_day(setting.daylight_date, &start) &&
      rule_day(setting.standard_date, &end)) {
    z.types_.push_back({static_cast<int32_t>(dst_off), true, ""});
    z.footer_dst_ = 1;
    z.dst_start_ = start;
    z.dst_end_ = end;
  }
  return z;
}

const Zone::Type& Zone::FooterTypeAt(int64_t t) const {
  const Type& st = types_[footer_std_];
  // Far beyond any calendar the rule could mean (and where the year arithmetic would
  // overflow) standard time holds.
  constexpr int64_t kRuleLimit = int64_t{1} << 55;
  if (footer_dst_ < 0 || t > kRuleLimit || t < -kRuleLimit) return st;
  const Type& dt = types_[footer_dst_];
  // Seconds from the start of the year (UTC midnight) of the rule's day and time.
  auto rule_seconds = [](const RuleDay& d, int64_t year) -> int64_t {
    int64_t day = 0;  // zero-based day of the year
    switch (d.kind) {
      case RuleDay::kJulian:
        // Jn skips 29 February, so in a leap year days from J60 (1 March) on move up by one.
        day = d.day - 1 + ((IsLeap(year) && d.day >= 60) ? 1 : 0);
        break;
      case RuleDay::kZeroBased:
        day = d.day;
        break;
      case RuleDay::kMonthWeekDay: {
        const int64_t first = DaysFromCivil(year, d.month, 1);
        // The weekday of the month's first day, 0 for Sunday, because day 0 was a Thursday.
        const int64_t first_wd = FloorDiv(first + 4, 7) * -7 + first + 4;  // 1970-01-01 was Thu
        // Example: M3.2.0 in 2024. 1 March was a Friday (5), so mday = 1 + (0 - 5 + 7) % 7 + 7 =
        // 10, which is 10 March. A fifth week past the month's end steps back 7 days to the last
        // one.
        int64_t mday = 1 + (d.day - first_wd + 7) % 7 + int64_t{d.week - 1} * 7;
        if (mday > DaysInMonth(year, d.month)) mday -= 7;
        day = first + mday - 1 - DaysFromCivil(year, 1, 1);
        break;
      }
    }
    return day * kSecondsPerDay + d.time;
  };
  const int64_t local_std = SaturatingAdd(t, st.utc_offset);
  // The year is taken from local standard time, so a moment near New Year uses the rule days of
  // the local year.
  const int64_t year = CivilFromUnix(local_std).year;
  const int64_t year_start = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
  // Start is written in standard time, end in daylight-saving time.
  const int64_t start = year_start + rule_seconds(dst_start_, year) - st.utc_offset;
  const int64_t end = year_start + rule_seconds(dst_end_, year) - dt.utc_offset;
  // When start lies after end in the year (southern hemisphere), daylight time wraps around New
  // Year.
  const bool in_dst = start < end ? (t >= start && t < end) : (t < end || t >= start);
  return in_dst ? dt : st;
}

const Zone::Type& Zone::TypeAt(int64_t unix_seconds) const {
  if (transitions_.empty() || unix_seconds < transitions_.front().at) {
    // Before the first transition, the earliest type holds. With no transitions at all, the rule
    // decides when there is one.
    if (transitions_.empty() && footer_std_ >= 0) return FooterTypeAt(unix_seconds);
    return types_[0];
  }
  // From the last transition on, the footer rule replaces that transition's type.
  if (unix_seconds >= transitions_.back().at && footer_std_ >= 0) {
    return FooterTypeAt(unix_seconds);
  }
  // Picks the last transition at or before the moment.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds,
                             [](int64_t t, const Transition& tr) { return t < tr.at; });
  return types_[std::prev(it)->type];
}

CivilTime Zone::ToLocal(int64_t unix_seconds) const {
  return CivilFromUnix(SaturatingAdd(unix_seconds, TypeAt(unix_seconds).utc_offset));
}

std::optional<int32_t> Zone::OffsetOfAbbreviation(std::string_view abbreviation,
                                                  int64_t clock_as_utc) const {
  std::optional<int32_t> first;
  for (const Type& t : types_) {
    if (t.abbreviation != abbreviation) continue;
    if (!first) first = t.utc_offset;
    // The offset that is in effect when the clock shows that time with this offset.
    const Type& at = TypeAt(SaturatingAdd(clock_as_utc, -int64_t{t.utc_offset}));
    if (at.abbreviation == abbreviation) return at.utc_offset;
  }
  if (!first) return std::nullopt;
  // Not in effect at that time: the offset it had last before then, else its first one.
  std::optional<int32_t> last;
  for (const Transition& tr : transitions_) {
    // Transitions are sorted, so the scan stops at the first one after the time and the last match
    // before it remains.
    if (tr.at > clock_as_utc) break;
    if (types_[tr.type].abbreviation == abbreviation) last = types_[tr.type].utc_offset;
  }
  return last ? last : first;
}

}  // namespace velmora::platform
