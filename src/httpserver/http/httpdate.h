#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {
class Zone;
}  // namespace velmora::platform

namespace velmora::httpserver {

// An instant: whole seconds since the Unix epoch and nanoseconds within the second.
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;
};

// IMF-fixdate in UTC, fraction dropped: "Sun, 06 Nov 1994 08:49:37 GMT". Years outside 0..9999
// are written with all their digits (and a leading "-" before year 0).
std::string FormatHttpDate(int64_t unix_seconds);
// Writes the 29 bytes into out (no allocation). Instants outside the years 0..9999 are clamped
// to the first or last second of that range, since the form has room for four year digits.
void FormatHttpDate(int64_t unix_seconds, char out[29]);

// The "Date" text for now, rebuilt at most once a second per thread. The view stays valid until
// the same thread calls again.
std::string_view CurrentHttpDate();

// Reads IMF-fixdate, RFC 850 (zone looked up in the local zone) and asctime forms.
std::optional<Instant> ParseHttpDate(std::string_view text);
// The same with the zone abbreviations of RFC 850 dates looked up in `zone`.
std::optional<Instant> ParseHttpDate(std::string_view text, const platform::Zone& zone);

// The one-second comparison of the date preconditions: mod_time earlier than date + 1 s.
bool ModifiedAtOrBefore(Instant mod_time, Instant date);

}  // namespace velmora::httpserver
