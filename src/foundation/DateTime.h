#pragma once

#include <cstdint>
#include <string>

#include "foundation/WideString.h"

namespace nimbo {

// Broken-down date and time: month 1-12, dayOfWeek 0 = Sunday (computed on output, ignored
// on input), milliseconds 0-999.
struct SystemTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using FileTime = uint64_t;

constexpr FileTime kFileTimePerMillisecond = 10'000;
constexpr FileTime kFileTimePerSecond = 10'000'000;
constexpr FileTime kFileTimePerDay = 86'400 * kFileTimePerSecond;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11'644'473'600;
// Largest timestamp that still splits into fields.
constexpr FileTime kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFFull;

// Fields to timestamp: 1, or 0 when the fields are not a date (month 13, day 31 of April, a
// year before 1601, hour 24, ...).
int FieldsToFileTime(const SystemTime& fields, FileTime* out);
// Timestamp to fields: 1, or 0 beyond kMaxFileTime.
int FileTimeToFields(FileTime time, SystemTime* out);
// Between UTC and the wall clock of the system time zone (TZ, re-read on each call), with the
// offset that applies at that instant. A local time that falls into a spring-forward gap is
// read with the offset in force before the change; one that occurs twice is read as the later
// (standard time) one.
int LocalToUtc(FileTime local, FileTime* utc);
int UtcToLocal(FileTime utc, FileTime* local);
// 0 for instants before 1601.
FileTime UnixTimeToFileTime(int64_t seconds);
int64_t FileTimeToUnixTime(FileTime time);

// With source: a copy, or with toLocal the source taken as UTC and turned into local time.
// Without: now, in UTC (utc set) or local time. 0 when a conversion failed.
int CurrentTime(SystemTime* out, const SystemTime* source, bool utc, bool toLocal);
int UnixTimeToFields(SystemTime* out, int32_t seconds, bool toLocal);

// The ICU locale id of the user's time conventions: the first non-empty of LC_ALL, LC_TIME and
// LANG, without codeset; "C", "POSIX" and nothing at all mean en_US_POSIX.
std::string UserLocaleId();

// Date flags.
constexpr unsigned kDateShortDate = 1;
constexpr unsigned kDateLongDate = 2;
// Time flags.
constexpr unsigned kTimeNoMinutesOrSeconds = 1;
constexpr unsigned kTimeNoSeconds = 2;
constexpr unsigned kTimeNoTimeMarker = 4;
constexpr unsigned kTimeForce24Hour = 8;

// Formatting in the user's locale. fields null means now (UTC or local by utc); given fields
// are shown as they stand. On failure the text is empty and the result 0.
int FormatDate(WideString& out, unsigned flags, const SystemTime* fields, bool utc);
// Only the time of day of fields is looked at. picture, when given, replaces the locale's
// format: H HH h hh m mm s ss t tt and text in single quotes ('' is a quote); the flags apply
// to it too.
int FormatTime(WideString& out, unsigned flags, const SystemTime* fields, bool utc,
               const char16_t* picture = nullptr);

// Date-and-time flags.
constexpr unsigned kDateTimeShortTime = 1;
constexpr unsigned kDateTimeShortDate = 2;
constexpr unsigned kDateTimeLongDate = 4;
constexpr unsigned kDateTimeLongTime = 8;
constexpr unsigned kDateTimeRelative = 16;  // "Today" / "Yesterday" in place of the date

// Date, a blank, time. fields are local time; null means now (UTC or local by utc). Without
// a date or time flag: short date and short time. Falls back to FormatDateTimeFallback when
// the locale's formats cannot be had.
int FormatDateTime(WideString& out, unsigned flags, const SystemTime* fields, bool utc);
// Short date with kDateTimeShortDate, else long date; a blank; the time without seconds with
// kDateTimeShortTime, else with seconds.
int FormatDateTimeFallback(WideString& out, unsigned flags, const SystemTime* fields, bool utc);

// "H:mm:ss", "m:ss" or "s 'sec'" below a day, "h:mm:ss" with the hours counted on beyond.
// durationFields (day 1 = less than a day) take precedence over duration100ns. There is no
// locale duration format here, so picture and fallbackOnly have no effect. Returns 1.
int FormatDuration(WideString& out, uint64_t duration100ns, const SystemTime* durationFields,
                   const char16_t* picture, bool fallbackOnly);

// result := a - b as duration fields (b null: the result's own fields before the call).
// Returns the difference in 100 ns, wrapping around when b is later than a; the fields are
// then all 0, as they are when a or b is not a date (and the result is 0).
uint64_t TimeDifference(SystemTime* result, const SystemTime* a, const SystemTime* b);

// Milliseconds since the system started, counting suspended time.
uint64_t TickCount64();

}  // namespace nimbo
