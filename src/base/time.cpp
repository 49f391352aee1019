/*
 * Converts between RFC 3339 text and Timestamp values using integer calendar arithmetic only.
 * Parsing runs four steps in order: scan reads the text through a Cursor into a Fields record
 * without judging any value; check_ranges tests the values; to_unix_seconds removes the offset;
 * the leap-second test comes last because it has to be asked in UTC. Formatting goes the other
 * way: floor division splits the seconds into a day number and a second of that day,
 * civil_from_days turns the day into a date, and fixed-width numbers plus an optional cut fraction
 * are appended. now_utc only reads the real-time clock.
 */
#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace tavro {
namespace {

// Unix time has no leap seconds, so every day is exactly this long.
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// A nanosecond count has nine decimal digits, so this bounds both the fraction the parser accepts
// and the digits the formatter can write.
constexpr int kMaxFractionDigits = 9;

// A proleptic Gregorian date. The year is 64-bit so that civil_from_days can return any year a
// 64-bit day count reaches, including negative years.
struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Division rounded toward negative infinity, where built-in division truncates toward zero. The
// built-in quotient is lowered by one when there is a remainder and the operands have opposite
// signs. Example: floor_div(-1, 86400) gives 0 - 1 = -1, the day before the epoch, where -1 /
// 86400 would give 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date, counted in 400-year eras so that it needs no
// table and no branch per month. Valid for every year a 64-bit day count can reach.
constexpr std::int64_t days_from_civil(CivilDate date) {
    // January and February count as months 11 and 12 of the previous year. A leap day is then
    // always the last day of its counted year, so the month lengths from March on never depend on
    // leap years.
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t year_of_era = y - era * 400;                                    // [0, 399]
    const std::int64_t month_from_march = (date.month + 9) % 12;                       // March = 0
    // (153 * m + 2) / 5 is the number of days in the months from March up to month m; for April (m
    // = 1) it gives 155 / 5 = 31. Adding the day of the month minus one gives the day of the
    // counted year.
    const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;  // [0, 365]
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // [0, 146096]
    // An era is 400 years of 146097 days. The subtraction moves the origin from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 the counted year is 1969: era 4, year of era 369, day of year
    // 306, day of era 135080, and 4 * 146097 + 135080 is exactly 719468, giving 0. Likewise
    // 2000-03-01 is day 0 of era 5: 730485 - 719468 = 11017.
    return era * 146'097 + day_of_era - 719'468;
}

// The inverse of `days_from_civil`.
constexpr CivilDate civil_from_days(std::int64_t days) {
    // Moves the origin back to 0000-03-01, so the era is found by floor division and the day of
    // the era is never negative.
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t day_of_era = z - era * 146'097;  // [0, 146096]
    // The divisions remove the leap days the era has had before this day before the plain division
    // by 365. The era's last day, 146096, is its extra leap day and stays in year 399: (146096 -
    // 100 + 4 - 1) / 365 = 399.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
    // Inverts the month formula of days_from_civil. Trace for day -1: z = 719467, era 4, day of
    // era 135079, year of era 369, day of year 305, and (5 * 305 + 2) / 153 = 9, which is
    // December.
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;           // [0, 11]
    const int day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    // Months counted from March map back to 3..12 and then to 1..2.
    const int month =
        static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    // The counted year ends in February, so January and February belong to the next civil year. In
    // the trace above the month is 12, so the year stays 4 * 400 + 369 = 1969, and the day is 305
    // - 275 + 1 = 31.
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Compile-time checks of both conversions: at the epoch, at the start of a 400-year era, and one
// day before the epoch. An edit that breaks the formulas therefore fails the build.
static_assert(days_from_civil({1970, 1, 1}) == 0);
static_assert(days_from_civil({2000, 3, 1}) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

constexpr bool is_leap_year(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1..12 to index the table, which is why check_ranges tests the month before it
// asks for the month's length.
constexpr int days_in_month(std::int64_t year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The fields as written, before any range check.
struct Fields {
    // Reads of four and two digits keep every integer non-negative and at most 9999. check_ranges
    // therefore tests only upper bounds, plus the lower bounds of month and day, which may be
    // written as zero.
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    // A numeric offset always sets this to +1 or -1, even "-00:00", whose zero hours and minutes
    // then remove nothing.
    int offset_sign = 0;  // 0 for Z, else +1 or -1
    int offset_hour = 0, offset_minute = 0;
};

// Reads the text left to right; the position only moves forward and never passes the end.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] std::size_t position() const { return pos_; }
    [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
    [[nodiscard]] bool peek_digit() const { return !at_end() && is_digit(text_[pos_]); }

    // Exactly `count` ASCII digits.
    [[nodiscard]] bool digits(int count, int& out) {
        // Checks the length first, so no character past the end is read. On any failure the
        // position does not move and `out` is left unchanged, which lets the caller report where
        // the field began.
        if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text_[pos_ + static_cast<std::size_t>(i)];
            if (!is_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        pos_ += static_cast<std::size_t>(count);
        out = value;
        return true;
    }

    // One of the characters in `set`; returns it, or '\0' when the next character is not one of
    // them.
    [[nodiscard]] char one_of(std::string_view set) {
        // Consumes the character only when it matches. '\0' doubles as the no-match result, so
        // callers test the returned character as a truth value.
        if (at_end() || set.find(text_[pos_]) == std::string_view::npos) return '\0';
        return text_[pos_++];
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Both overloads give the error the same context text. This one also appends the byte offset where
// the bad field starts.
std::unexpected<std::string> invalid(std::string_view reason, std::size_t position) {
    return fail(with_context("invalid RFC 3339 date-time",
                             std::string(reason) + " at byte " + std::to_string(position)));
}

std::unexpected<std::string> invalid(std::string_view reason) {
    return fail(with_context("invalid RFC 3339 date-time", reason));
}

// Reads the grammar of the header comment into `Fields`; ranges are checked afterwards.
Result<Fields> scan(std::string_view text) {
    enum class State {
        DateFullYear,
        DateMonth,
        DateMDay,
        TimeSeparator,
        TimeHour,
        TimeMinute,
        TimeSecond,
        TimeSecFrac,
        TimeOffset,
        TimeNumOffsetMinute,
        End,
    };
    Cursor in(text);
    Fields f;
    State state = State::DateFullYear;
    for (;;) {
        // Taken at the start of each state, so an error names where the expected field begins, not
        // where reading stopped.
        const std::size_t at = in.position();
        switch (state) {
            case State::DateFullYear:
                if (!in.digits(4, f.year)) return invalid("expected a four-digit year", at);
                state = State::DateMonth;
                break;
            case State::DateMonth:
                if (!in.one_of("-") || !in.digits(2, f.month))
                    return invalid("expected \"-MM\"", at);
                state = State::DateMDay;
                break;
            case State::DateMDay:
                if (!in.one_of("-") || !in.digits(2, f.day)) return invalid("expected \"-DD\"", at);
                state = State::TimeSeparator;
                break;
            case State::TimeSeparator:
                if (!in.one_of("Tt")) return invalid("expected 'T' between date and time", at);
                state = State::TimeHour;
                break;
            case State::TimeHour:
                if (!in.digits(2, f.hour)) return invalid("expected a two-digit hour", at);
                state = State::TimeMinute;
                break;
            case State::TimeMinute:
                if (!in.one_of(":") || !in.digits(2, f.minute))
                    return invalid("expected \":mm\"", at);
                state = State::TimeSecond;
                break;
            case State::TimeSecond:
                if (!in.one_of(":") || !in.digits(2, f.second))
                    return invalid("expected \":ss\"", at);
                // The fraction is optional: without a '.' the time goes straight to the offset.
                state = in.one_of(".") ? State::TimeSecFrac : State::TimeOffset;
                break;
            case State::TimeSecFrac: {
                int count = 0;
                int digit = 0;
                while (in.peek_digit()) {
                    // The count rises before the digit is read, so the tenth digit is refused at
                    // its own position.
                    if (++count > kMaxFractionDigits) {
                        return invalid("more than nine fraction digits", in.position());
                    }
                    // Cannot fail: peek_digit just saw one.
                    (void)in.digits(1, digit);  // cannot fail: a digit was seen
                    // At most nine digits give at most 999999999, which fits in 32 bits.
                    f.nanos = f.nanos * 10 + static_cast<std::uint32_t>(digit);
                }
                if (count == 0) return invalid("expected a digit after '.'", at);
                // Pads a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten
                // eight more times, giving 500000000.
                for (int i = count; i < kMaxFractionDigits; ++i) f.nanos *= 10;
                state = State::TimeOffset;
                break;
            }
            case State::TimeOffset:
                if (in.one_of("Zz")) {
                    state = State::End;
                } else if (const char sign = in.one_of("+-")) {
                    f.offset_sign = sign == '+' ? 1 : -1;
                    if (!in.digits(2, f.offset_hour))
                        return invalid("expected offset hours", at + 1);
                    state = State::TimeNumOffsetMinute;
                } else {
                    return invalid("expected 'Z' or a \"+hh:mm\"/\"-hh:mm\" offset", at);
                }
                break;
            case State::TimeNumOffsetMinute:
                if (!in.one_of(":") || !in.digits(2, f.offset_minute)) {
                    return invalid("expected \":mm\" in the offset", at);
                }
                state = State::End;
                break;
            case State::End:
                // Every field has been read, so anything left over is an error; only a complete
                // match returns the fields.
                if (!in.at_end()) return invalid("unexpected text after the date-time", at);
                return f;
        }
    }
}

Status check_ranges(const Fields& f) {
    if (f.month < 1 || f.month > 12) return invalid("month out of range");
    // Uses the leap-year rule of the written year: 2000-02-29 passes, 1900-02-29 does not.
    if (f.day < 1 || f.day > days_in_month(f.year, f.month)) return invalid("day out of range");
    if (f.hour > 23) return invalid("hour out of range");
    if (f.minute > 59) return invalid("minute out of range");
    // Second 60 passes here; parse_rfc3339 decides later whether it can be a leap second.
    if (f.second > 60) return invalid("second out of range");
    if (f.offset_hour > 23 || f.offset_minute > 59) return invalid("offset out of range");
    return {};
}

// Seconds from the epoch to the written instant with the offset taken off; second 60 counts as 59.
std::int64_t to_unix_seconds(const Fields& f) {
    const std::int64_t days = days_from_civil({f.year, f.month, f.day});
    // Second 60 counts as 59, so the leap-second test can ask whether the following second starts
    // a month.
    const std::int64_t local =
        days * kSecondsPerDay + f.hour * 3600 + f.minute * 60 + std::min(f.second, 59);
    // The offset says how far local time is ahead of UTC, so it is subtracted:
    // "1970-01-01T02:00:00+02:00" gives 7200 - 7200 = 0, the epoch.
    return local - f.offset_sign * (f.offset_hour * 3600 + f.offset_minute * 60);
}

// Leap seconds are inserted after 23:59:59 UTC on the last day of a month, so the second after a
// valid stand-in must start a new month.
bool is_leap_second_stand_in(std::int64_t utc_seconds_at_59) {
    const std::int64_t next = utc_seconds_at_59 + 1;
    // The next second must start a day (a zero remainder, which also holds for negative counts),
    // and that day must be the first of its month. Example: "1972-07-01T00:59:60+01:00" becomes
    // 1972-06-30T23:59:59 UTC, and its next second is midnight of 1972-07-01, so it is accepted.
    return next % kSecondsPerDay == 0 && civil_from_days(next / kSecondsPerDay).day == 1;
}

// Writes `value` with at least `width` digits into `out`.
void append_number(std::string& out, std::int64_t value, int width) {
    char buffer[32];
    // '*' takes the width from the argument and '0' pads with zeros; 32 bytes hold any 64-bit
    // value with its sign.
    const int len =
        std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    out.append(buffer, static_cast<std::size_t>(len));
}

// Picks the fewest of 3, 6 or 9 digits that still show every nonzero digit. 1500000 nanoseconds is
// not a whole number of milliseconds but is a whole number of microseconds, so 6 digits give
// ".001500".
int auto_fraction_digits(std::uint32_t nanos) {
    if (nanos == 0) return 0;
    if (nanos % 1'000'000 == 0) return 3;
    if (nanos % 1'000 == 0) return 6;
    return 9;
}

int fraction_digit_count(FractionDigits digits, std::uint32_t nanos) {
    switch (digits) {
        case FractionDigits::Auto:
            return auto_fraction_digits(nanos);
        case FractionDigits::None:
            return 0;
        case FractionDigits::Milli:
            return 3;
        case FractionDigits::Micro:
            return 6;
        case FractionDigits::Nano:
            return 9;
    }
    // Reached only by a value outside the named enumerators.
    return 0;
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
    // 1. Read the fields.
    const Fields f = TAVRO_TRY(scan(text));
    // 2. Check every field's range, the day against its month and year.
    TAVRO_TRY(check_ranges(f));
    // 3. Count the seconds and take the offset off.
    const std::int64_t seconds = to_unix_seconds(f);
    // 4. A second 60 must be a possible leap second once in UTC; it folds to the last nanosecond of
    // :59.
    if (f.second == 60) {
        if (!is_leap_second_stand_in(seconds))
            return invalid("second 60 is not at the end of a UTC month");
        // The written fraction is dropped: a leap second always becomes the last nanosecond of its
        // :59, whatever digits followed the 60.
        return Timestamp{seconds, kNanosPerSecond - 1};
    }
    return Timestamp{seconds, f.nanos};
}

std::string format_rfc3339(Timestamp time, FractionDigits digits, UtcSuffix suffix) {
    // Keeps the fraction within nine digits, so the scaled value fits the width passed to
    // append_number.
    const std::uint32_t nanos = std::min(time.nanos, kNanosPerSecond - 1);
    // Floor division keeps times before 1970 on the right day. -1 second gives day -1 and, after
    // the adjustment below, second 86399 of it, which formats as 1969-12-31T23:59:59.
    const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
    // Taken by remainder, not as seconds - days * 86400, which overflows near the lowest seconds.
    std::int64_t second_of_day = time.seconds % kSecondsPerDay;
    // The remainder takes the sign of the dividend, so a negative one is moved into 0..86399 to
    // match the floored day.
    if (second_of_day < 0) second_of_day += kSecondsPerDay;
    const CivilDate date = civil_from_days(days);

    std::string out;
    out.reserve(36);
    // A negative year is written as '-' followed by its magnitude padded to four digits. Years
    // above 9999 simply get more digits.
    if (date.year < 0) {
        out.push_back('-');
        append_number(out, -date.year, 4);
    } else {
        append_number(out, date.year, 4);
    }
    out.push_back('-');
    append_number(out, date.month, 2);
    out.push_back('-');
    append_number(out, date.day, 2);
    out.push_back('T');
    // Hours, minutes and seconds come from the second of the day by division and remainder, each
    // padded to two digits.
    append_number(out, second_of_day / 3600, 2);
    out.push_back(':');
    append_number(out, second_of_day / 60 % 60, 2);
    out.push_back(':');
    append_number(out, second_of_day % 60, 2);

    const int count = fraction_digit_count(digits, nanos);
    if (count > 0) {
        std::uint32_t scaled = nanos;
        // Drops the low digits without rounding: 123456789 nanoseconds at three digits is divided
        // by ten six times, giving 123 and ".123".
        for (int i = count; i < kMaxFractionDigits; ++i) scaled /= 10;
        out.push_back('.');
        append_number(out, scaled, count);
    }
    out.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
    return out;
}

Timestamp now_utc() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace tavro
