// UTC timestamps and their RFC 3339 text.
//
// A `Timestamp` counts seconds and nanoseconds since 1970-01-01T00:00:00Z on the Unix time scale
// (no leap seconds). Conversions use days-from-civil arithmetic on 64-bit integers only: no mktime,
// timegm, locale or TZ, so results do not depend on the process environment. Every function is pure
// (except `now_utc`, which reads the clock) and thread-safe. Parse errors come back as "invalid RFC
// 3339 date-time: {reason}".
//
// Accepted text (RFC 3339 section 5.6, strict form, plus its lower-case note):
//   YYYY-MM-DD ('T' | 't') hh:mm:ss [ '.' 1*9DIGIT ] ( 'Z' | 'z' | ('+' | '-') hh:mm )
// - A space in place of 'T' is refused: the RFC mentions it only as a note for readability.
// - Years 0000-9999; month, day (with leap years), hour, minute and second are range-checked; an
//   offset has hours 00-23 and minutes 00-59, and "-00:00" counts as UTC.
// - More than nine fraction digits are refused rather than rounded: nothing finer is representable.
// - Second 60 is accepted only where a leap second can stand: when the instant, moved to UTC, reads
//   23:59:60 on the last day of a month. It folds to 23:59:59.999999999 of that day, so ordering
//   with its neighbours stays right. Any other 60 is refused.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro {

struct Timestamp {
    std::int64_t seconds = 0;  // since the Unix epoch, UTC; negative before 1970
    std::uint32_t nanos = 0;   // 0..999'999'999

    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Parses in four steps:
// 1. read the fields;
// 2. check each field's range, the day against its month and year;
// 3. count the seconds and take the offset off;
// 4. fold a second 60 that can be a leap second to the last nanosecond of :59; refuse any other.
[[nodiscard]] Result<Timestamp> parse_rfc3339(std::string_view text);

// How many fraction digits `format_rfc3339` writes. The digits are cut, never rounded, so
// formatting never moves a time into the next second.
enum class FractionDigits {
    Auto,   // none when the nanoseconds are zero, else 3, 6 or 9: the fewest that lose nothing
    None,   // whole seconds
    Milli,  // always 3
    Micro,  // always 6
    Nano,   // always 9
};

// How `format_rfc3339` writes that the time is UTC.
enum class UtcSuffix {
    Z,          // "...Z"
    PlusZeros,  // "...+00:00"
};

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" (or "+00:00"). Years outside 0000-9999, which RFC 3339 cannot hold,
// are written with a leading '-' or with more digits, so the text still sorts and reads sensibly
// but does not parse back. Nanoseconds above 999'999'999 are taken as 999'999'999.
[[nodiscard]] std::string format_rfc3339(Timestamp time,
                                         FractionDigits digits = FractionDigits::Auto,
                                         UtcSuffix suffix = UtcSuffix::Z);

// The current wall-clock time (CLOCK_REALTIME). It can jump; use a steady clock to measure
// durations.
[[nodiscard]] Timestamp now_utc();

}  // namespace tavro
