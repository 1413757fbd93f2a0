/*
 * Tests reading and writing HTTP dates. FormatHttpDate writes the IMF-fixdate form in GMT, either
 * as a string whose year grows past four digits or into a fixed 29-byte buffer that clamps to
 * years 0000 through 9999. ParseHttpDate reads the fixdate, RFC 850 and asctime forms under exact
 * spacing rules and returns seconds plus nanoseconds. The zone passed in is applied only to the
 * zone field of RFC 850 dates. CurrentHttpDate is checked against the clock, and
 * ModifiedAtOrBefore against pairs of instants.
 */
#include "httpserver/http/httpdate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/localtime.h"

namespace velmora::httpserver {
namespace {

constexpr int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 UTC
constexpr int64_t kJan15 = 1768478400;      // Thu, 15 Jan 2026 12:00:00 UTC
constexpr int64_t kJul15 = 1784116800;      // Wed, 15 Jul 2026 12:00:00 UTC
constexpr int64_t kHour = 3600;

// Looks the name up with the system zoneinfo directory as the place to search.
platform::Zone ZoneNamed(const char* name) {
  return platform::ChooseZone(std::string_view(name), "", {"/usr/share/zoneinfo"});
}

// -1 lands on the last second of 1969. The weekday is computed on the proleptic calendar even for
// year 0 and for the int64 extremes, whose years run to twelve digits, with a minus sign for
// INT64_MIN.
TEST(HttpDateTest, FormatsImfFixdateInUtc) {
  const struct {
    int64_t sec;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
      {INT64_MAX, "Sun, 04 Dec 292277026596 15:30:07 GMT"},
      {INT64_MIN, "Sun, 27 Jan -292277022657 08:29:52 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHttpDate(c.sec), c.text) << c.sec;
  }
  // The fixed-size form keeps four year digits: it clamps instead of growing.
  char out[29];
  // The 29 characters exactly fill the buffer and leave no room for a terminator, so the check
  // reads a view of length 29.
  FormatHttpDate(kRfcExample, out);
  EXPECT_EQ(std::string_view(out, 29), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 2^60 seconds lies far beyond year 9999, so the output is the last second of that year; -2^60
  // likewise gives the first second of year 0.
  FormatHttpDate(int64_t{1} << 60, out);
  EXPECT_EQ(std::string_view(out, 29), "Fri, 31 Dec 9999 23:59:59 GMT");
  FormatHttpDate(-(int64_t{1} << 60), out);
  EXPECT_EQ(std::string_view(out, 29), "Sat, 01 Jan 0000 00:00:00 GMT");
}

TEST(HttpDateTest, FormattedDatesReadBack) {
  const platform::Zone utc = platform::Zone::Utc();
  // Steps of 987654321 seconds, about 31 years each, span year 0 to the end of 9999. Each date
  // formatted into the fixed buffer must read back to the very same second.
  for (int64_t t = -62167219200; t <= 253402300799; t += 987654321) {
    char out[29];
    FormatHttpDate(t, out);
    const std::optional<Instant> back = ParseHttpDate(std::string_view(out, 29), utc);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->sec, t) << out;
  }
}

TEST(HttpDateTest, CurrentDateIsNow) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The text is read between two clock samples, so it may match either sample when a second
  // boundary passes during the call.
  const int64_t before = now();
  const std::string text(CurrentHttpDate());
  const int64_t after = now();
  EXPECT_TRUE(text == FormatHttpDate(before) || text == FormatHttpDate(after)) << text;
  // Both calls return views into the same storage, so a later call on this thread reuses what an
  // earlier view shows; that is why text holds a copy.
  EXPECT_EQ(CurrentHttpDate().data(), CurrentHttpDate().data());  // the per-thread text
}

struct ReadCase {
  const char* text;
  // nsec defaults to 0 for whole-second dates.
  std::optional<int64_t> sec;  // nullopt: no date
  int32_t nsec = 0;
};

void ExpectReads(const platform::Zone& zone, std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) {
    const std::optional<Instant> t = ParseHttpDate(c.text, zone);
    // Presence is asserted first, so a missing date never reaches the reads of sec and nsec.
    ASSERT_EQ(t.has_value(), c.sec.has_value()) << '"' << c.text << '"';
    if (t) {
      EXPECT_EQ(t->sec, *c.sec) << c.text;
      EXPECT_EQ(t->nsec, c.nsec) << c.text;
    }
  }
}

// Fractions are scaled to nanoseconds by their digit count, so ".5" gives 500000000 and
// ".000000001" gives 1. The two-digit years 68 and 69 fall on opposite sides of 1970, as the
// positive and negative expected seconds show, so 68 reads as 2068 and 69 as 1969.
TEST(HttpDateTest, ReadsTheThreeForms) {
  ExpectReads(platform::Zone::Utc(),
              {
                  {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
                  {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
                  {"Sun Nov  6 08:49:37 1994", kRfcExample},
                  {"Sun Nov 06 08:49:37 1994", kRfcExample},
                  // Names in any case, runs of spaces, a one-digit hour.
                  {"sUN, 06 nOV 1994 08:49:37 GMT", kRfcExample},
                  {"SUNDAY, 06-nov-94 08:49:37 GMT", kRfcExample},
                  {"Sun,   06  Nov   1994    08:49:37  GMT", kRfcExample},
                  {"Sun, 06 Nov 1994 8:49:37 GMT", kRfcExample},
                  {"sun   nov 6   8:49:37    1994", kRfcExample},
                  // The day name is not checked against the date.
                  {"Mon, 06 Nov 1994 08:49:37 GMT", kRfcExample},
                  // Fractions of a second, one to nine digits.
                  {"Sun, 06 Nov 1994 08:49:37.5 GMT", kRfcExample, 500000000},
                  {"Sunday, 06-Nov-94 08:49:37.123456789 GMT", kRfcExample, 123456789},
                  {"Sun Nov  6 08:49:37.000000001 1994", kRfcExample, 1},
                  // Two-digit years and leap days.
                  {"Monday, 02-Jan-68 03:04:05 UTC", 3092699045},
                  {"Thursday, 02-Jan-69 03:04:05 UTC", -31438555},
                  {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
              });
}

// Fields are separated by runs of spaces, never by a tab or by nothing, and no text or space may
// stand at either end. The fixdate zone must be "GMT" as written, with a two-digit day and a
// four-digit year. Hours run from 0 to 23, minutes and seconds from 0 to 59, and a fraction needs
// one to nine digits. Days are checked against the calendar, so 31 April and 29 February 1900
// fail. The short day name belongs to fixdate and the long one to RFC 850, and mixing them fails.
TEST(HttpDateTest, RefusesWhatIsNoDate) {
  const char* const refused[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 GMT x",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun,06 Nov 1994 08:49:37 GMT",
      "Sun , 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 November 1994 08:49:37 GMT",
      "Sun, 06\tNov 1994 08:49:37 GMT",
      "Sux, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:4:37 GMT",
      "Sun, 06 Nov 1994 08:49:7 GMT",
      "Sun, 06 Nov 1994 008:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 23:60:00 GMT",
      "Sun, 06 Nov 1994 23:59:60 GMT",
      "Sun, 06 Nov 1994 08:49:37. GMT",
      "Sun, 06 Nov 1994 08:49:37.1234567890 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 31 Apr 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 32 Jan 1994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 6-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov 006 08:49:37 1994",
      "Sun Nov  6 08:49:37 1994 GMT",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(ParseHttpDate(text, platform::Zone::Utc())) << '"' << text << '"';
  }
}

// Besides UTC and GMT, a zone field passes as a GMT offset from +1 to +12 or from -1 to -14
// without a leading zero, or as one of the letter codes in the first list. The second list is
// refused; it has changed letter cases, numeric offsets, Z and an empty field.
TEST(HttpDateTest, ZoneFieldsOfRfc850Dates) {
  const platform::Zone utc = platform::Zone::Utc();
  const char* const accepted[] = {"UTC",  "GMT",   "GMT+1", "GMT+12", "GMT-1", "GMT-14", "EST",
                                  "ABCT", "ABCDT", "ChST",  "MeST",   "WITA",  "GMTT"};
  for (const char* zone : accepted) {
    // Unknown to the UTC rules: every one of them reads the clock time as UTC.
    const std::string text = std::string("Thursday, 15-Jan-26 12:00:00 ") + zone;
    const std::optional<Instant> t = ParseHttpDate(text, utc);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->sec, kJan15) << text;
  }
  const char* const refused[] = {"gmt",     "Utc",    "GMT+0", "GMT+13", "GMT-15", "GMT+05",
                                 "GMT+",    "GMT+1x", "ES",    "ABCD",   "ABCDE",  "ABCDEF",
                                 "ABCDEFT", "EsT",    "WITa",  "+0100",  "Z",      ""};
  for (const char* zone : refused) {
    const std::string text = std::string("Thursday, 15-Jan-26 12:00:00 ") + zone;
    EXPECT_FALSE(ParseHttpDate(text, utc)) << text;
  }
}

TEST(HttpDateTest, Rfc850ZonesUseTheLocalRules) {
  const platform::Zone new_york = ZoneNamed("America/New_York");
  // New York rules put 12:00 EST five hours behind UTC, so the instant is kJan15 + 5 × 3600 =
  // 1768496400; July's EDT gives four hours.
  ExpectReads(new_york, {
                            {"Thursday, 15-Jan-26 12:00:00 EST", kJan15 + 5 * kHour},
                            {"Wednesday, 15-Jul-26 12:00:00 EDT", kJul15 + 4 * kHour},
                            {"Thursday, 15-Jan-26 12:00:00 UTC", kJan15},
                            // Not among these rules: the clock time is read as UTC.
                            {"Thursday, 15-Jan-26 12:00:00 PST", kJan15},
                            {"Thursday, 15-Jan-26 12:00:00 GMT-5", kJan15},
                            // Other forms are always UTC.
                            {"Thu, 15 Jan 2026 12:00:00 GMT", kJan15},
                        });
  // Zones ahead of UTC give earlier instants: 12:00 CEST is two hours before kJul15.
  ExpectReads(ZoneNamed("Europe/Berlin"),
              {{"Wednesday, 15-Jul-26 12:00:00 CEST", kJul15 - 2 * kHour},
               {"Thursday, 15-Jan-26 12:00:00 CET", kJan15 - 1 * kHour}});
  ExpectReads(ZoneNamed("Pacific/Guam"),
              {{"Thursday, 15-Jan-26 12:00:00 ChST", kJan15 - 10 * kHour}});
  ExpectReads(ZoneNamed("Asia/Makassar"),
              {{"Thursday, 15-Jan-26 12:00:00 WITA", kJan15 - 8 * kHour}});
  // London's GMT has offset zero, matching the plain UTC reading.
  ExpectReads(ZoneNamed("Europe/London"), {{"Thursday, 15-Jan-26 12:00:00 GMT", kJan15}});
}

// Every case agrees with one rule: the modification counts as at or before the date when it is
// less than one second later. Against d.5, d+1.4 is 0.9 s later and passes, while d+1.5 is a full
// second later and fails. Equal INT64_MAX seconds must give true without overflowing.
TEST(HttpDateTest, ModifiedAtOrBeforeComparesWholeSeconds) {
  const int64_t d = kRfcExample;
  const struct {
    Instant mod, date;
    bool want;
  } cases[] = {
      {{d, 0}, {d, 0}, true},
      {{d, 900000000}, {d, 0}, true},  // 10:00:00.9 is not modified since 10:00:00
      {{d + 1, 0}, {d, 0}, false},
      {{d, 900000000}, {d - 1, 0}, false},
      {{d - 100, 0}, {d, 0}, true},
      // A date's fraction counts in the sum.
      {{d + 1, 400000000}, {d, 500000000}, true},
      {{d + 1, 500000000}, {d, 500000000}, false},
      {{INT64_MAX, 0}, {INT64_MAX, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModifiedAtOrBefore(c.mod, c.date), c.want)
        << c.mod.sec << "." << c.mod.nsec << " vs " << c.date.sec << "." << c.date.nsec;
  }
}

}  // namespace
}  // namespace velmora::httpserver
