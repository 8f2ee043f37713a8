/*
 * Checks the conversions between calendar fields, 100-nanosecond timestamps counted from 1601 and
 * Unix seconds, and the text made from them for a locale. The cases build fields with Fields,
 * convert them through ToFileTime and ToFields, and compare them as text made by Show. Formatting
 * and local time depend on LC_ALL, LC_TIME, LANG and TZ, which are shared by the whole process, so
 * ScopedEnv and ScopedLocale set them for one scope and put them back. A guard has to be in place
 * before the call it is meant to influence, and nested guards unwind in reverse order.
 */
#include "foundation/DateTime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// Sets (or with nullptr unsets) an environment variable for one scope; TZ changes are
// announced to the C library both ways.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before Set runs, because changing the environment may invalidate
        // the pointer that getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly after a later guard had set it
    // again.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value) {
        if (value != nullptr) {
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
        // The C library may keep the zone it read earlier, so without this call a new TZ value
        // could go unnoticed by local time conversions.
        tzset();
    }
    std::string name_;
    // Empty optional means the variable was not set, which differs from being set to an empty
    // text; the destructor unsets it in the first case and restores "" in the second.
    std::optional<std::string> old_;
};

// The locale environment reduced to one LC_ALL value.
class ScopedLocale {
public:
    // LC_TIME and LANG are unset as well, so nothing from the machine running the tests can show
    // through.
    explicit ScopedLocale(const char* locale)
        : all_("LC_ALL", locale), time_("LC_TIME", nullptr), lang_("LANG", nullptr) {}

private:
    ScopedEnv all_;
    ScopedEnv time_;
    ScopedEnv lang_;
};

// Nothing is checked here, so impossible dates such as month 13 can be built for the failure
// tests. The weekday stays 0, which matters wherever the result is compared through Show.
SystemTime Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    SystemTime f = {};
    f.year = static_cast<uint16_t>(year);
    f.month = static_cast<uint16_t>(month);
    f.day = static_cast<uint16_t>(day);
    f.hour = static_cast<uint16_t>(hour);
    f.minute = static_cast<uint16_t>(minute);
    f.second = static_cast<uint16_t>(second);
    f.milliseconds = static_cast<uint16_t>(ms);
    return f;
}

std::string Show(const SystemTime& f) {
    // Large enough for any field values: eight numbers of up to 5 digits and 11 separating
    // characters make 51, plus the terminator.
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", f.year, f.month, f.day,
                  f.hour, f.minute, f.second, f.milliseconds, f.dayOfWeek);
    return text;
}

FileTime ToFileTime(const SystemTime& f) {
    FileTime time = 0;
    // A non-fatal check, since the fatal ones can only be used in functions returning void. After
    // a failure the caller gets the initial 0.
    EXPECT_EQ(FieldsToFileTime(f, &time), 1) << Show(f);
    return time;
}

SystemTime ToFields(FileTime time) {
    SystemTime f = {};
    EXPECT_EQ(FileTimeToFields(time, &f), 1);
    return f;
}

// --- Conversions ---

TEST(DateTimeConversion, UnixTimeAroundTheEpoch) {
    SystemTime f = {};
    ASSERT_EQ(UnixTimeToFields(&f, 0, false), 1);
    EXPECT_EQ(Show(f), "1970-01-01 00:00:00.000 dow 4");
    ASSERT_EQ(UnixTimeToFields(&f, -1, false), 1);
    EXPECT_EQ(Show(f), "1969-12-31 23:59:59.000 dow 3");
    // The smallest 32-bit value is 2147483648 seconds before 1970, which is still well after 1601
    // and therefore has valid fields.
    ASSERT_EQ(UnixTimeToFields(&f, INT32_MIN, false), 1);
    EXPECT_EQ(Show(f), "1901-12-13 20:45:52.000 dow 5");

    // 11644473600 seconds lie between 1601 and 1970; times 10,000,000 units per second this gives
    // the number here.
    EXPECT_EQ(UnixTimeToFileTime(0), 116444736000000000ull);
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000ull), 0);
    // A timestamp is unsigned, so one second before its zero point would wrap to a huge value; the
    // expected answer is 0 instead.
    EXPECT_EQ(UnixTimeToFileTime(-kUnixEpochSeconds - 1), 0u);  // before 1601
}

TEST(DateTimeConversion, FieldsAndTimestampsRoundTrip) {
    // Marks rows that check only the round trip and give no timestamp of their own.
    constexpr FileTime kAnyTime = ~FileTime{0};
    struct Case {
        SystemTime fields;
        FileTime time;
        const char* shown;
    };
    // Fields stop at milliseconds, or 10,000 units, so the last row rounds the largest timestamp
    // down to a whole millisecond; otherwise the two directions could not agree. The weekday is
    // computed on the way back, as the input fields carry 0.
    const Case cases[] = {
        {Fields(1601, 1, 1), 0, "1601-01-01 00:00:00.000 dow 1"},
        {Fields(1601, 1, 1, 0, 0, 0, 1), 10'000, "1601-01-01 00:00:00.001 dow 1"},
        {Fields(2000, 2, 29, 23, 59, 59, 999), kAnyTime, "2000-02-29 23:59:59.999 dow 2"},
        {Fields(2026, 12, 18, 10, 30, 45), kAnyTime, "2026-12-18 10:30:45.000 dow 5"},
        {Fields(30828, 9, 14, 2, 48, 5, 477), kMaxFileTime / 10'000 * 10'000,
         "30828-09-14 02:48:05.477 dow 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const FileTime time = ToFileTime(c.fields);
        if (c.time != kAnyTime) {
            EXPECT_EQ(time, c.time);
        }
        EXPECT_EQ(Show(ToFields(time)), c.shown);
    }
    SystemTime f = {};
    EXPECT_EQ(FileTimeToFields(kMaxFileTime + 1, &f), 0);
}

TEST(DateTimeConversion, InvalidFieldsFail) {
    // One field is out of range in most rows. 1900 has no 29 February because a century year is a
    // leap year only if divisible by 400, and the last row is valid as a date but lies just beyond
    // the largest timestamp.
    const SystemTime cases[] = {
        Fields(2026, 13, 1),
        Fields(2026, 0, 1),
        Fields(1600, 12, 31, 23, 59, 59),
        Fields(2026, 4, 31),
        Fields(2023, 2, 29),
        Fields(1900, 2, 29),
        Fields(2026, 1, 0),
        Fields(2026, 1, 1, 24),
        Fields(2026, 1, 1, 0, 60),
        Fields(2026, 1, 1, 0, 0, 60),
        Fields(2026, 1, 1, 0, 0, 0, 1000),
        Fields(30828, 9, 14, 2, 48, 6),
    };
    for (const SystemTime& f : cases) {
        FileTime time = 42;
        EXPECT_EQ(FieldsToFileTime(f, &time), 0) << Show(f);
        // The 42 must survive: a failed conversion leaves the output as it was.
        EXPECT_EQ(time, 42u);
    }
}

TEST(DateTimeConversion, LocalTimeFollowsDaylightSavingInBerlin) {
    ScopedEnv tz("TZ", "Europe/Berlin");
    struct Case {
        SystemTime utc;
        SystemTime local;
    };
    // Summer time began 2026-03-29 01:00 UTC and ends 2026-10-25 01:00 UTC.
    const Case cases[] = {
        {Fields(2026, 1, 15, 12), Fields(2026, 1, 15, 13)},
        {Fields(2026, 7, 1, 12), Fields(2026, 7, 1, 14)},
        {Fields(2026, 3, 29, 0, 59, 59), Fields(2026, 3, 29, 1, 59, 59)},
        {Fields(2026, 3, 29, 1), Fields(2026, 3, 29, 3)},
        {Fields(2026, 10, 25, 0, 30), Fields(2026, 10, 25, 2, 30)},  // first 02:30 (summer time)
        {Fields(2026, 10, 25, 1, 30), Fields(2026, 10, 25, 2, 30)},  // second 02:30
        {Fields(2026, 12, 31, 23, 30), Fields(2027, 1, 1, 0, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.utc));
        FileTime local = 0;
        ASSERT_EQ(UtcToLocal(ToFileTime(c.utc), &local), 1);
        // The expected fields take the same detour through a timestamp so that they get a weekday;
        // straight from Fields it would be 0 and the texts would differ.
        EXPECT_EQ(Show(ToFields(local)), Show(ToFields(ToFileTime(c.local))));
    }

    // A separate table, because the way back is not the mirror of the way there. 00:30 UTC on 25
    // October shows as 02:30 local, but 02:30 local goes back to 01:30 UTC.
    struct Back {
        SystemTime local;
        SystemTime utc;
    };
    const Back back[] = {
        {Fields(2026, 7, 1, 14), Fields(2026, 7, 1, 12)},
        {Fields(2026, 3, 29, 1, 59, 59), Fields(2026, 3, 29, 0, 59, 59)},
        {Fields(2026, 3, 29, 3), Fields(2026, 3, 29, 1)},
        // Skipped by the clock: read with winter time, so it lands an hour later.
        {Fields(2026, 3, 29, 2, 30), Fields(2026, 3, 29, 1, 30)},
        // Seen twice: the later one.
        {Fields(2026, 10, 25, 2, 30), Fields(2026, 10, 25, 1, 30)},
        {Fields(2026, 10, 25, 1, 59), Fields(2026, 10, 24, 23, 59)},
        {Fields(2026, 10, 25, 3), Fields(2026, 10, 25, 2)},
    };
    for (const Back& c : back) {
        SCOPED_TRACE(Show(c.local));
        FileTime utc = 0;
        ASSERT_EQ(LocalToUtc(ToFileTime(c.local), &utc), 1);
        EXPECT_EQ(Show(ToFields(utc)), Show(ToFields(ToFileTime(c.utc))));
    }

    SystemTime f = {};
    ASSERT_EQ(UnixTimeToFields(&f, 1782907200, true), 1);  // 2026-07-01 12:00 UTC
    EXPECT_EQ(Show(f), "2026-07-01 14:00:00.000 dow 3");
    const SystemTime source = Fields(2026, 1, 15, 12, 0, 0, 250);
    // The given fields take the place of the clock and are read as UTC: 12:00 becomes 13:00 in
    // winter, and the 250 milliseconds are kept.
    ASSERT_EQ(CurrentTime(&f, &source, false, true), 1);
    EXPECT_EQ(Show(f), "2026-01-15 13:00:00.250 dow 4");
    ASSERT_EQ(CurrentTime(&f, &source, false, false), 1);
    // Without conversion the fields come back untouched, including the weekday of 0 that Fields
    // left in them.
    EXPECT_EQ(Show(f), Show(source));
    const SystemTime invalid = Fields(2026, 13, 1);
    EXPECT_EQ(CurrentTime(&f, &invalid, false, true), 0);
    // A zone west of UTC cannot move the first instant before 1601.
    ScopedEnv west("TZ", "America/New_York");
    FileTime local = 0;
    // Local time in New York is behind UTC, so the result would be negative, which an unsigned
    // timestamp cannot hold.
    EXPECT_EQ(UtcToLocal(0, &local), 0);
}

TEST(DateTimeConversion, TimeDifference) {
    const SystemTime a = Fields(2026, 3, 1, 12, 3, 4);
    const SystemTime b = Fields(2026, 2, 28, 10);
    SystemTime result = {};
    // From 28 February 10:00 to 1 March 12:03:04 is one day, 2 hours, 3 minutes and 4 seconds, as
    // 2026 is not a leap year. The fields show this as a moment counted from 1601-01-01, so one
    // full day reads as day 2.
    EXPECT_EQ(TimeDifference(&result, &a, &b), (26ull * 3600 + 3 * 60 + 4) * kFileTimePerSecond);
    EXPECT_EQ(Show(result), "1601-01-02 02:03:04.000 dow 2");

    // The result is input and output here: it is read as the second date before it is overwritten
    // with the difference.
    result = b;  // b missing: the result's own fields
    EXPECT_EQ(TimeDifference(&result, &a, nullptr), (26ull * 3600 + 3 * 60 + 4) * kFileTimePerSecond);
    EXPECT_EQ(result.day, 2);

    // A later b wraps around and leaves no fields.
    EXPECT_EQ(TimeDifference(&result, &b, &a), 0 - (26ull * 3600 + 3 * 60 + 4) * kFileTimePerSecond);
    EXPECT_EQ(Show(result), Show(SystemTime{}));

    const SystemTime invalid = Fields(2026, 13, 1);
    // An invalid date gives 0, the same value as two equal dates, so the return value alone does
    // not tell them apart.
    EXPECT_EQ(TimeDifference(&result, &invalid, &b), 0u);
}

// --- Locale ---

TEST(DateTimeLocale, UserLocaleFromEnvironment) {
    struct Case {
        const char* all;
        const char* time;
        const char* lang;
        const char* id;
    };
    // LC_ALL goes before LC_TIME and LC_TIME before LANG, and an empty value counts as not set.
    // The encoding after the dot is dropped, @latin becomes a script and @euro disappears. "C",
    // "POSIX", no setting at all and a value that is no locale name end in en_US_POSIX; "C.UTF-8"
    // does so even though LANG names German.
    const Case cases[] = {
        {"de_DE.UTF-8", "en_GB.UTF-8", "fr_FR.UTF-8", "de_DE"},
        {"", "en_GB.UTF-8", "fr_FR.UTF-8", "en_GB"},
        {nullptr, nullptr, "fr_FR.UTF-8", "fr_FR"},
        {nullptr, nullptr, nullptr, "en_US_POSIX"},
        {"C.UTF-8", nullptr, "de_DE.UTF-8", "en_US_POSIX"},
        {"POSIX", nullptr, nullptr, "en_US_POSIX"},
        {"sr_RS.UTF-8@latin", nullptr, nullptr, "sr_Latn_RS"},
        {"de_DE@euro", nullptr, nullptr, "de_DE"},
        {"/etc/../evil", nullptr, nullptr, "en_US_POSIX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ScopedEnv all("LC_ALL", c.all);
        ScopedEnv time("LC_TIME", c.time);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(UserLocaleId(), c.id);
    }
}

// --- Formatting ---

const SystemTime kMorning = Fields(2026, 12, 18, 10, 30, 45);
// An afternoon hour tells 15 from 3 PM, and the one-digit minute and second show where zeros are
// padded.
const SystemTime kAfternoon = Fields(2026, 12, 18, 15, 5, 9);
const SystemTime kLongAgo = Fields(2003, 6, 10, 15, 5, 9);

// The return value is dropped because a failure leaves the text empty, which no expected date
// matches.
std::u16string Date(unsigned flags, const SystemTime& f) {
    WideString out;
    FormatDate(out, flags, &f, false);
    return std::u16string(out.View());
}

// No picture means the locale's own pattern, whereas an empty picture is a pattern of its own and
// gives empty text.
std::u16string Time(unsigned flags, const SystemTime& f, const char16_t* picture = nullptr) {
    WideString out;
    FormatTime(out, flags, &f, false, picture);
    return std::u16string(out.View());
}

TEST(DateTimeFormat, DatesAndTimesInTheUserLocale) {
    struct Case {
        const char* locale;
        const char* shortDate;
        const char* longDate;
        const char* time;
        const char* timeNoSeconds;
    };
    // U+202F (narrow no-break space) stands before the marker in current US data.
    const Case cases[] = {
        {"de_DE.UTF-8", "18.12.26", "18. Dezember 2026", "10:30:45", "10:30"},
        {"en_US.UTF-8", "12/18/26", "December 18, 2026", "10:30:45\u202fAM", "10:30\u202fAM"},
        {"en_GB.UTF-8", "18/12/2026", "18 December 2026", "10:30:45", "10:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedLocale locale(c.locale);
        EXPECT_EQ(Date(kDateShortDate, kMorning), U16(c.shortDate));
        // Without flags the short date is used.
        EXPECT_EQ(Date(0, kMorning), U16(c.shortDate));
        EXPECT_EQ(Date(kDateLongDate, kMorning), U16(c.longDate));
        EXPECT_EQ(Time(0, kMorning), U16(c.time));
        EXPECT_EQ(Time(kTimeNoSeconds, kMorning), U16(c.timeNoSeconds));
    }
}

TEST(DateTimeFormat, TimeFlagsAndPictures) {
    ScopedLocale locale("en_US.UTF-8");
    struct Case {
        unsigned flags;
        const char16_t* picture;
        const char* text;
    };
    // Flags also edit a given picture and take the neighbouring separator along: dropping seconds
    // from "h:mm:ss tt" leaves "3:05 PM", and dropping the marker from "tt h:mm" leaves "3:05".
    // Forcing 24 hours turns h into 15 and removes the marker. In quoted text '' stands for one
    // quote, and characters without a meaning, such as "(x)", are copied.
    const Case cases[] = {
        {kTimeNoMinutesOrSeconds, nullptr, "3\u202fPM"},
        {kTimeNoTimeMarker, nullptr, "3:05:09"},
        {kTimeForce24Hour, nullptr, "15:05:09"},
        {kTimeForce24Hour | kTimeNoSeconds, nullptr, "15:05"},
        {0, u"H:mm:ss", "15:05:09"},
        {0, u"HH:mm", "15:05"},
        {0, u"hh:mm tt", "03:05 PM"},
        {0, u"h:mm t", "3:05 P"},
        {0, u"tt h", "PM 3"},
        {0, u"s 'sec'", "9 sec"},
        {0, u"'It''s' H 'o''clock'", "It's 15 o'clock"},
        {0, u"H 'h' m 'min' (x)", "15 h 5 min (x)"},
        {kTimeNoSeconds, u"h:mm:ss tt", "3:05 PM"},
        {kTimeNoTimeMarker, u"tt h:mm", "3:05"},
        {kTimeForce24Hour, u"h:mm tt", "15:05"},
        {0, u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Time(c.flags, kAfternoon, c.picture), U16(c.text));
    }
}

TEST(DateTimeFormat, InvalidFieldsGiveEmptyText) {
    ScopedLocale locale("de_DE.UTF-8");
    for (const SystemTime& f : {Fields(2026, 13, 1), Fields(1600, 6, 1), Fields(2026, 2, 30)}) {
        SCOPED_TRACE(Show(f));
        // The old text must go even on failure, or a caller ignoring the return value would show a
        // stale date.
        WideString out(u"old text");
        EXPECT_EQ(FormatDate(out, kDateShortDate, &f, false), 0);
        EXPECT_TRUE(out.IsEmpty());
        out = u"old text";
        EXPECT_EQ(FormatDateTime(out, 21, &f, false), 0);
        EXPECT_TRUE(out.IsEmpty());
    }
    WideString out(u"old text");
    // The date is valid and only the hour is out of range, so this failure comes from the time
    // part.
    const SystemTime lateHour = Fields(2026, 1, 1, 24);
    EXPECT_EQ(FormatTime(out, 0, &lateHour, false), 0);
    EXPECT_TRUE(out.IsEmpty());
}

TEST(DateTimeFormat, NowInUtcAndLocalTime) {
    ScopedLocale locale("de_DE.UTF-8");
    ScopedEnv tz("TZ", "Asia/Kolkata");  // +05:30 all year: UTC and local time never share hh:mm
    SystemTime utcNow = {};
    SystemTime localNow = {};
    WideString utcText;
    WideString localText;
    // Formatting now can straddle a minute; one retry is enough.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The fields are taken just before the texts. If the minute changes in between, they
        // disagree once and the second round starts right after the change.
        CurrentTime(&utcNow, nullptr, true, false);
        CurrentTime(&localNow, nullptr, false, false);
        FormatTime(utcText, kTimeNoSeconds, nullptr, true);
        FormatTime(localText, kTimeNoSeconds, nullptr, false);
        if (utcText.View() == Time(kTimeNoSeconds, utcNow) &&
            localText.View() == Time(kTimeNoSeconds, localNow)) {
            break;
        }
    }
    EXPECT_EQ(utcText.View(), Time(kTimeNoSeconds, utcNow));
    EXPECT_EQ(localText.View(), Time(kTimeNoSeconds, localNow));
    // Guards against both calls using the same clock, which the two comparisons above would also
    // notice only if the fields were right.
    EXPECT_NE(utcText, localText);
}

TEST(DateTimeFormat, DateTimeFallback) {
    ScopedLocale locale("en_US.UTF-8");
    struct Case {
        unsigned flags;
        const char* text;
    };
    // Without flags this function gives the long date and long time, unlike FormatDateTime, which
    // gives the short forms of both.
    const Case cases[] = {
        {21, "December 18, 2026 3:05\u202fPM"},
        {kDateTimeShortDate | kDateTimeShortTime, "12/18/26 3:05\u202fPM"},
        {0, "December 18, 2026 3:05:09\u202fPM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        WideString out;
        EXPECT_EQ(FormatDateTimeFallback(out, c.flags, &kAfternoon, false), 1);
        EXPECT_EQ(out.View(), U16(c.text));
    }
}

TEST(DateTimeFormat, DateTimeWithRelativeDays) {
    ScopedLocale locale("en_US.UTF-8");
    ScopedEnv tz("TZ", "Europe/Berlin");
    struct Case {
        unsigned flags;
        const char* text;
    };
    // A date flag alone gives only the date and a time flag alone only the time; no flags at all
    // give both in short form.
    const Case cases[] = {
        {21, "June 10, 2003 3:05\u202fPM"},  // long ago: the date itself
        {kDateTimeShortDate | kDateTimeShortTime, "6/10/03 3:05\u202fPM"},
        {kDateTimeLongDate | kDateTimeLongTime, "June 10, 2003 3:05:09\u202fPM"},
        {kDateTimeShortDate, "6/10/03"},
        {kDateTimeLongTime, "3:05:09\u202fPM"},
        {0, "6/10/03 3:05\u202fPM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        WideString out;
        EXPECT_EQ(FormatDateTime(out, c.flags, &kLongAgo, false), 1);
        EXPECT_EQ(out.View(), U16(c.text));
    }

    SystemTime today = {};
    ASSERT_EQ(CurrentTime(&today, nullptr, false, false), 1);
    // Fixes the visible part of the time; the seconds stay as the clock gave them, since the
    // formats used below do not show them.
    today.hour = 15;
    today.minute = 5;
    // Subtracting on the timestamp carries over month and year ends, which lowering the day field
    // would not. The time of day stays 15:05, because no zone conversion takes part.
    SystemTime yesterday = ToFields(ToFileTime(today) - kFileTimePerDay);
    SystemTime earlier = ToFields(ToFileTime(today) - 2 * kFileTimePerDay);
    WideString out;
    FormatDateTime(out, 21, &today, false);
    EXPECT_EQ(out.View(), U16("Today 3:05\u202fPM"));
    FormatDateTime(out, 21, &yesterday, false);
    EXPECT_EQ(out.View(), U16("Yesterday 3:05\u202fPM"));
    FormatDateTime(out, 21, &earlier, false);
    // Two days back has no name of its own, so the long date is used.
    EXPECT_EQ(out.View(), Date(kDateLongDate, earlier) + U16(" 3:05\u202fPM"));
    FormatDateTime(out, kDateTimeShortDate | kDateTimeShortTime, &today, false);  // relative not asked
    EXPECT_EQ(out.View(), Date(kDateShortDate, today) + U16(" 3:05\u202fPM"));

    // Hides the US locale until the end of the test; the day name, the 24-hour clock and the plain
    // blank all come from the German one.
    ScopedLocale german("de_DE.UTF-8");
    FormatDateTime(out, 21, &yesterday, false);
    EXPECT_EQ(out.View(), U16("Gestern 15:05"));
}

TEST(DateTimeFormat, Durations) {
    ScopedLocale locale("en_US.UTF-8");
    constexpr uint64_t kSecond = kFileTimePerSecond;
    struct Case {
        uint64_t duration;
        const char* text;
    };
    // Below a minute the text is in seconds, below an hour m:ss, and from there h:mm:ss with hours
    // that do not turn into days. Parts of a second are cut off, not rounded: 42.999 seconds stay
    // "42 sec".
    const Case cases[] = {
        {0, "0 sec"},
        {42 * kSecond + 999 * kFileTimePerMillisecond, "42 sec"},
        {(5 * 60 + 3) * kSecond, "5:03"},
        {(59 * 60 + 59) * kSecond, "59:59"},
        {2 * 3600 * kSecond, "2:00:00"},
        {(23 * 3600 + 59 * 60 + 59) * kSecond, "23:59:59"},
        {24 * 3600 * kSecond, "24:00:00"},
        {(26 * 3600 + 3 * 60 + 4) * kSecond, "26:03:04"},
        // Beyond a month the hours keep counting.
        {40 * 24 * 3600 * kSecond, "960:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WideString out;
        EXPECT_EQ(FormatDuration(out, c.duration, nullptr, nullptr, true), 1);
        EXPECT_EQ(out.View(), U16(c.text));
        // The same through duration fields; the 64-bit value is then not looked at.
        const SystemTime fields = ToFields(c.duration);
        // The 40-day row becomes 1601-02-10 as fields. Counting only the day of the month would
        // give 9 days, or 216 hours, so month and year have to be included to reach 960.
        EXPECT_EQ(FormatDuration(out, 0, &fields, nullptr, false), 1);
        EXPECT_EQ(out.View(), U16(c.text));
    }

    // Fields that are no timestamp still follow the day/hour/minute/second rule.
    SystemTime loose = {};
    // Year and month are 0, so no timestamp can be made. Days count from 1, which gives (2 - 1) *
    // 24 + 2 = 26 hours here and plain 2 hours for day 1 below.
    loose.day = 2;
    loose.hour = 2;
    loose.minute = 3;
    loose.second = 4;
    WideString out;
    FormatDuration(out, 0, &loose, nullptr, true);
    EXPECT_EQ(out.View(), U16("26:03:04"));
    loose.day = 1;
    FormatDuration(out, 0, &loose, nullptr, true);
    EXPECT_EQ(out.View(), U16("2:03:04"));

    // A difference of two dates 40 days apart.
    SystemTime difference = {};
    const SystemTime a = Fields(2026, 3, 13, 8);
    const SystemTime b = Fields(2026, 2, 1, 8);
    // 27 days from 1 to 28 February and 13 more in March make 40, and the equal hours leave no
    // rest.
    TimeDifference(&difference, &a, &b);
    FormatDuration(out, 0, &difference, nullptr, false);
    EXPECT_EQ(out.View(), U16("960:00:00"));
}

}  // namespace
}  // namespace nimbo
