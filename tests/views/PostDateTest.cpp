/*
 * Checks how a post's date is written for its reader and which locale the desktop asks for. Each
 * formatter gets a locale, a time zone and a fixed present moment, so the expected texts do not
 * depend on the day or place of the run. The locale test changes the process environment and puts
 * it back at the end.
 */
#include "views/PostDate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace nimbo {
namespace {

// 2026-12-31 12:00 UTC.
const FileTime kNow = UnixTimeToFileTime(1798718400);

// A date given by its distance from noon UTC on 31 December 2026. At(-2 * 3600) is 10:00 UTC, so
// 11:00 in Berlin and 5:00 in New York.
FileTime At(int64_t secondsFromNow) {
    return UnixTimeToFileTime(1798718400 + secondsFromNow);
}

TEST(PostDateFormatter, InTheUsersLocaleAndTimeZone) {
    struct Case {
        const char* locale;
        const char* zone;
        FileTime date;
        std::string contains;
        std::string lacks;
    };
    const Case cases[] = {
        // Today shows the time alone, in the zone's local time.
        {"de_DE", "Europe/Berlin", At(-2 * 3600), "11:00", "2026"},
        {"en_GB", "UTC", At(-2 * 3600), "10:00", "2026"},
        {"en_US", "America/New_York", At(-2 * 3600), "5:00", "Dec"},
        // Another day shows the date too, written as the locale writes it.
        {"de_DE", "Europe/Berlin", At(-26 * 3600), "30.12.2026", ""},
        {"en_US", "UTC", At(-26 * 3600), "Dec 30, 2026", ""},
        {"fr_FR", "UTC", At(-40 * 86400), "nov. 2026", ""},
        // The zone decides what today is: 23:30 UTC is already tomorrow in Berlin.
        {"de_DE", "Europe/Berlin", At(11 * 3600 + 1800), "01.01.2027", ""},
        {"en_GB", "UTC", At(11 * 3600 + 1800), "23:30", "2027"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.zone);
        const PostDateFormatter dates(c.locale, c.zone, kNow);
        const std::string text = dates.Format(c.date).Utf8();
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
        if (!c.lacks.empty()) {
            EXPECT_EQ(text.find(c.lacks), std::string::npos) << text;
        }
    }
    // No date read from the feed: nothing to write.
    EXPECT_TRUE(PostDateFormatter("de_DE", "UTC", kNow).Format(0).IsEmpty());
}

TEST(PostDateFormatter, TheDesktopsTimeLocale) {
    // The variables as set for one case; a null pointer means unset, which is not the same as set
    // to an empty string.
    struct Case {
        const char* all;
        const char* time;
        const char* lang;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "sv_SE.UTF-8", "sv_SE"},
        {nullptr, "de_DE.UTF-8@euro", "en_GB.UTF-8", "de_DE"},
        {"pl_PL.UTF-8", "de_DE.UTF-8", "en_GB.UTF-8", "pl_PL"},
        {nullptr, nullptr, "C.UTF-8", ""},
        {nullptr, nullptr, nullptr, ""},
    };
    const char* names[] = {"LC_ALL", "LC_TIME", "LANG"};
    // The value and whether there was one are kept apart, so that an unset variable is unset again
    // afterwards instead of left empty.
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* value = std::getenv(names[i]);
        had[i] = value != nullptr;
        saved[i] = value ? value : "";
    }
    for (const Case& c : cases) {
        // Same order as names, since one index serves both arrays.
        const char* values[] = {c.all, c.time, c.lang};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_EQ(PostDateFormatter::DesktopLocale(), c.expected);
    }
    for (int i = 0; i < 3; ++i) {
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

}  // namespace
}  // namespace nimbo
