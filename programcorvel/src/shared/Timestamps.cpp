/*
 * Converts between UTC seconds and timestamp text. ParseTimestamp reads strictly from left to
 * right with one shared position, which Digits and Expect move forward, and the text must be used
 * up exactly. A text with a zone is worked out here by DaysFromCivil, while one without is left to
 * the platform's local time rules. ShownTimestamp chains the parser and LocalTimestampAt, and
 * falls back to the text it was given.
 */
#include "shared/Timestamps.h"

#include "platform/Files.h"

#include <cstdio>
#include <ctime>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long year, unsigned month, unsigned day) {
    // Years are counted from March, so the leap day comes last and shifts no other month: January
    // and February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Division truncates towards zero, so negative years are
    // moved down first to keep yoe within 0 to 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    // March counts as month 0 and February as 11; the 153 / 5 step yields the run of 31 and 30 day
    // months. 1 January is day 306.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01 itself, era 4 and doe
    // 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// `count` digits at `at`, moving past them.
bool Digits(const std::string& text, std::size_t& at, int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        // On failure `at` stays at the offending character and `value` holds a partial number, so
        // callers give up on the whole text.
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
        value = value * 10 + (text[at] - '0');
    }
    return true;
}

bool Expect(const std::string& text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

std::string LocalTimestampAt(long long utcSeconds) {
    std::tm local{};
    long offset = 0;
    if (!Platform::LocalAt(utcSeconds, local, offset)) return {};
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    // The sign is written apart, so the minutes are taken from the absolute value: -12600 gives
    // 210 minutes and "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    // The remainder by 100 holds the hours to two digits, so the zone takes 6 characters and fits
    // its buffer.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60 % 100, minutes % 60);
    return std::string(text) + zone;
}

bool ParseTimestamp(const std::string& text, long long& utcSeconds) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, at, 4, year) || !Expect(text, at, '-') || !Digits(text, at, 2, month) || !Expect(text, at, '-') ||
        !Digits(text, at, 2, day) || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    // A bare date skips this block and keeps 00:00:00. A zone can follow only a time, since the
    // date must be followed by 'T' or a blank.
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') return false;
        ++at;
        if (!Digits(text, at, 2, hour) || !Expect(text, at, ':') || !Digits(text, at, 2, minute) || hour > 23 ||
            minute > 59)
            return false;
        if (at < text.size() && text[at] == ':') {
            ++at;
            // 60 is let through for a leap second.
            if (!Digits(text, at, 2, second) || second > 60) return false;
            if (at < text.size() && text[at] == '.') {
                ++at;
                // Fraction digits are passed over without being kept, so "03.25" counts as 3
                // seconds, but a point needs at least one digit behind it.
                std::size_t digits = at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
                if (at == digits) return false;
            }
        }
    }
    if (at == text.size()) {  // no zone: local time
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        return Platform::UtcOfLocal(local, utcSeconds);
    }
    long long offset = 0;
    if (text[at] == 'Z' && at + 1 == text.size()) {
        offset = 0;
    } else if (text[at] == '+' || text[at] == '-') {
        // The sign covers hours, minutes and seconds together: "-03:30" is -(10800 + 1800) =
        // -12600.
        const int sign = text[at++] == '-' ? -1 : 1;
        int hours = 0, minutes = 0, seconds = 0;
        if (!Digits(text, at, 2, hours)) return false;
        // The colon before the minutes is optional, so "+01", "+0100" and "+01:00" all give 3600.
        if (at < text.size() && text[at] == ':') ++at;
        if (at < text.size() && !Digits(text, at, 2, minutes)) return false;
        if (at < text.size() && (!Expect(text, at, ':') || !Digits(text, at, 2, seconds))) return false;
        if (at != text.size()) return false;
        offset = sign * (hours * 3600LL + minutes * 60LL + seconds);
    } else {
        return false;
    }
    // The offset is what local time is ahead of UTC, so it is subtracted: 01:02:03+01:00 is
    // 00:02:03 UTC.
    utcSeconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600LL + minute * 60LL + second - offset;
    return true;
}

std::string ShownTimestamp(const std::string& text) {
    long long seconds = 0;
    if (!ParseTimestamp(text, seconds)) return text;
    std::string shown = LocalTimestampAt(seconds);
    // An empty result means the platform gave no local time for these seconds; the original text
    // is shown then.
    return shown.empty() ? text : shown;
}
