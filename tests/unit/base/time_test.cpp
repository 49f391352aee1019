/*
 * Tests RFC 3339 parsing and formatting in base/time, where a Timestamp is seconds since 1970 plus
 * nanoseconds. Parsing takes only the strict form, with a four-digit year and an explicit offset.
 * It folds the offset into UTC, and every error it reports starts with one fixed prefix.
 * Formatting writes UTC with a chosen fraction length and suffix, and it also reaches years
 * outside 0000..9999. The round-trip tests tie the two together: what format_rfc3339 writes for a
 * four-digit year must parse back to the same instant.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavro {
namespace {

// Seconds from the epoch to the first and last second of the four-digit years. An offset can carry
// a parsed instant past either end, as the valid cases below show.
constexpr std::int64_t kYear0 = -62'167'219'200;        // 0000-01-01T00:00:00Z
constexpr std::int64_t kYear9999End = 253'402'300'799;  // 9999-12-31T23:59:59Z

struct ValidCase {
    std::string text;
    std::int64_t seconds;
    std::uint32_t nanos;
};

TEST(ParseRfc3339, AcceptsValidDateTimes) {
    // A negative instant keeps its nanos non-negative: 1969-12-31T23:59:59.999999999Z is second -1
    // plus 999'999'999. A fraction scales to nanoseconds, so .52 gives 520'000'000. An offset is
    // subtracted, so 12:00:27.87+00:20 is 11:40:27.87 UTC.
    const ValidCase cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1970-01-01t00:00:00z", 0, 0},
        {"1985-04-12T23:20:50.52Z", 482'196'050, 520'000'000},
        {"1996-12-19T16:39:57-08:00", 851'042'397, 0},
        {"1937-01-01T12:00:27.87+00:20", -1'041'337'173, 870'000'000},
        {"2026-11-18T09:30:05.123456700+00:00", 1'794'994'205, 123'456'700},
        {"1970-01-01T00:00:00.5Z", 0, 500'000'000},
        {"1970-01-01T00:00:00.000000001Z", 0, 1},
        {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
        {"1970-01-01T00:00:00-00:00", 0, 0},
        // Offsets move the instant to UTC, across day, month and year boundaries.
        {"1970-01-01T05:30:00+05:30", 0, 0},
        {"1969-12-31T23:00:00-01:00", 0, 0},
        {"1970-01-01T23:59:00+23:59", 0, 0},
        // Leap years: divisible by 4, except centuries, except every 400 years; year 0 is one.
        {"2000-02-29T00:00:00Z", 951'782'400, 0},
        {"2024-02-29T12:00:00Z", 1'709'208'000, 0},
        {"2100-03-01T00:00:00Z", 4'107'542'400, 0},
        {"0000-02-29T00:00:00Z", kYear0 + 59 * 86'400, 0},
        // The ends of the four-digit range, also pushed beyond it by an offset.
        {"0000-01-01T00:00:00Z", kYear0, 0},
        {"0000-01-01T00:00:00+01:00", kYear0 - 3600, 0},
        {"9999-12-31T23:59:59.999999999Z", kYear9999End, 999'999'999},
        {"9999-12-31T23:59:59-23:59", kYear9999End + 23 * 3600 + 59 * 60, 0},
        // Leap seconds stand in at the end of a UTC month and fold onto the last nanosecond of :59.
        {"1990-12-31T23:59:60Z", 662'687'999, 999'999'999},
        {"1990-12-31T15:59:60-08:00", 662'687'999, 999'999'999},
        {"2021-06-30T23:59:60.25Z", 1'625'097'599, 999'999'999},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        // ASSERT stops the test at the first refused case, so later cases are not reported until
        // that one passes.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->seconds, c.seconds) << c.text;
        EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    }
}

// Each refused text breaks one rule. Fields have exact widths. Only 'T' or 't' may join date and
// time. A fraction is one to nine digits after a dot. The offset is Z, z or ±hh:mm, with hh below
// 24 and mm below 60. Nothing may come before or after.
TEST(ParseRfc3339, RefusesInvalidDateTimes) {
    const std::string cases[] = {
        "",
        "2024-01-01",
        "2024-01-01T",
        "2024-01-01T00:00",
        "2024-01-01T00:00:00",   // no offset
        "2024-01-01 00:00:00Z",  // space instead of T: the strict form only
        "2024-01-01_00:00:00Z",
        "2024-1-01T00:00:00Z",
        "24-01-01T00:00:00Z",
        "+2024-01-01T00:00:00Z",
        "10000-01-01T00:00:00Z",
        "2024/01/01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-32T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2100-02-29T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z",
        "2024-01-01T00:00:61Z",
        "2024-01-01T00:00:99Z",
        "2024-01-01T12:00:60Z",       // 60 outside the last minute of a UTC day
        "2021-06-29T23:59:60Z",       // last minute of a day, not of a month
        "1990-12-31T23:59:60+01:00",  // 22:59:60 in UTC
        "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00.1234567890Z",  // ten fraction digits
        "2024-01-01T00:00:00,5Z",
        "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00+01:60",
        "2024-01-01T00:00:00+0100",
        "2024-01-01T00:00:00+01",
        "2024-01-01T00:00:00+1:00",
        "2024-01-01T00:00:00UTC",
        "2024-01-01T00:00:00Z ",
        " 2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00ZZ",
        std::string("2024-01-01T00:00:00Z\0", 21),
        "2024-01-01T00:00:00\xEF\xBC\xBA",                   // fullwidth Z
        "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-01-01T00:00:00Z",  // Arabic-Indic digits
    };
    for (const auto& text : cases) {
        const auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed.has_value()) << "accepted: " << text;
        // Only the shared prefix is checked here; the exact wording is pinned by the next test.
        EXPECT_TRUE(parsed.error().starts_with("invalid RFC 3339 date-time: ")) << parsed.error();
    }
}

TEST(ParseRfc3339, ErrorSaysWhatAndWhere) {
    // Positions are zero-based byte offsets: the date "2024-01-01" fills bytes 0 to 9, so the
    // space is at byte 10.
    EXPECT_EQ(parse_rfc3339("2024-01-01 00:00:00Z").error(),
              "invalid RFC 3339 date-time: expected 'T' between date and time at byte 10");
    EXPECT_EQ(parse_rfc3339("2023-02-29T00:00:00Z").error(),
              "invalid RFC 3339 date-time: day out of range");
}

struct FormatCase {
    Timestamp time;
    FractionDigits digits;
    UtcSuffix suffix;
    std::string expected;
};

TEST(FormatRfc3339, WritesUtcWithChosenFraction) {
    using enum FractionDigits;
    using enum UtcSuffix;
    // The int64 extremes check that formatting reaches years of many digits, including negative
    // ones, with the calendar carried on past 9999 and before 0000.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Auto writes the shortest of 3, 6 or 9 digits that holds the fraction exactly: 500'000'000
    // gives .500 and 1 gives nine digits. Fixed lengths cut instead of rounding. Nanos of
    // 4'000'000'000, beyond one second, are written as .999999999.
    const FormatCase cases[] = {
        {{0, 0}, Auto, Z, "1970-01-01T00:00:00Z"},
        {{0, 500'000'000}, Auto, Z, "1970-01-01T00:00:00.500Z"},
        {{0, 123'456'000}, Auto, Z, "1970-01-01T00:00:00.123456Z"},
        {{1'794'994'205, 123'456'700}, Auto, PlusZeros, "2026-11-18T09:30:05.123456700+00:00"},
        {{0, 1}, Auto, Z, "1970-01-01T00:00:00.000000001Z"},
        {{0, 999'999'999}, Milli, Z, "1970-01-01T00:00:00.999Z"},  // cut, not rounded up
        {{0, 999'999'999}, None, Z, "1970-01-01T00:00:00Z"},
        {{0, 0}, Micro, Z, "1970-01-01T00:00:00.000000Z"},
        {{0, 0}, Nano, PlusZeros, "1970-01-01T00:00:00.000000000+00:00"},
        {{-1, 0}, Auto, Z, "1969-12-31T23:59:59Z"},
        {{951'782'400, 0}, Auto, Z, "2000-02-29T00:00:00Z"},
        {{kYear0, 0}, Auto, Z, "0000-01-01T00:00:00Z"},
        {{kYear9999End, 999'999'999}, Nano, Z, "9999-12-31T23:59:59.999999999Z"},
        {{kYear0 - 1, 0}, Auto, Z, "-0001-12-31T23:59:59Z"},
        {{kYear9999End + 1, 0}, Auto, Z, "10000-01-01T00:00:00Z"},
        {{kMax, 0}, Auto, Z, "292277026596-12-04T15:30:07Z"},
        {{kMin, 0}, Auto, Z, "-292277022657-01-27T08:29:52Z"},
        {{0, 4'000'000'000}, Auto, Z, "1970-01-01T00:00:00.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.time, c.digits, c.suffix), c.expected);
    }
}

// The first and last day of every month (so every Feb 28 or 29) from 0000 to 9999, checked
// against a plain day-by-day calendar walk that shares no arithmetic with the code under test.
TEST(Rfc3339RoundTrip, EveryMonthBoundaryOfTheFourDigitYears) {
    int year = 0;
    int month = 1;
    int day = 1;
    const auto days_in_month = [](int y, int m) {
        if (m == 2) return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
        return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
    };
    char expected[64];
    // seconds is midnight UTC of the day named by year, month and day. Each pass moves one day,
    // and the counters follow by hand, so any mismatch points at the calendar arithmetic under
    // test.
    for (std::int64_t seconds = kYear0; year <= 9999; seconds += 86'400) {
        const int last = days_in_month(year, month);
        if (day == 1 || day == last) {
            // The last second of the day plus 7 nanos, which default formatting must write with
            // all nine fraction digits.
            const Timestamp time{seconds + 86'399, 7};
            std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT23:59:59.000000007Z", year,
                          month, day);
            const std::string text = format_rfc3339(time);
            ASSERT_EQ(text, expected);
            const auto parsed = parse_rfc3339(text);
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            ASSERT_EQ(*parsed, time) << text;
        }
        // The day rolls into the next month and the month into the next year, so the loop ends
        // after 9999-12-31.
        if (++day > last) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
}

TEST(Rfc3339RoundTrip, FormatThenParseKeepsTheInstant) {
    // The step does not divide a day evenly, so about 40 instants across the four-digit range land
    // at varying times of day. Each is tried with five fractions, two fraction modes and both
    // suffixes.
    for (std::int64_t seconds = kYear0; seconds <= kYear9999End; seconds += 7'919'999'937) {
        for (const std::uint32_t nanos : {0u, 1u, 120'000'000u, 123'456'000u, 999'999'999u}) {
            const Timestamp time{seconds, nanos};
            for (const auto digits : {FractionDigits::Auto, FractionDigits::Nano}) {
                for (const auto suffix : {UtcSuffix::Z, UtcSuffix::PlusZeros}) {
                    const auto parsed = parse_rfc3339(format_rfc3339(time, digits, suffix));
                    ASSERT_TRUE(parsed.has_value()) << parsed.error();
                    EXPECT_EQ(*parsed, time);
                }
            }
        }
    }
}

TEST(Rfc3339RoundTrip, OffsetsNormaliseToUtc) {
    const std::pair<std::string, std::string> cases[] = {
        {"2024-03-10T02:30:00+05:30", "2024-03-09T21:00:00Z"},
        {"2023-12-31T20:00:00.25-04:00", "2024-01-01T00:00:00.250Z"},
        {"2024-02-28T23:30:00-00:45", "2024-02-29T00:15:00Z"},
        {"2023-02-28T23:30:00-00:45", "2023-03-01T00:15:00Z"},
        {"2024-01-01t00:00:00z", "2024-01-01T00:00:00Z"},
    };
    for (const auto& [input, utc] : cases) {
        const auto parsed = parse_rfc3339(input);
        ASSERT_TRUE(parsed.has_value()) << input << ": " << parsed.error();
        // format_rfc3339 with its defaults writes Z and Auto digits, so .25 comes back as .250 and
        // a lowercase input comes back uppercase.
        EXPECT_EQ(format_rfc3339(*parsed), utc) << input;
    }
}

TEST(NowUtc, IsAValidTimestampThatRoundTrips) {
    const Timestamp now = now_utc();
    EXPECT_LT(now.nanos, 1'000'000'000u);
    EXPECT_GT(now.seconds, 1'700'000'000);  // the clock is at least in late 2023
    const auto parsed = parse_rfc3339(format_rfc3339(now));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // now_utc can carry any nanos, so this checks that default formatting keeps every digit needed
    // to parse back the same instant.
    EXPECT_EQ(*parsed, now);
}

}  // namespace
}  // namespace tavro
