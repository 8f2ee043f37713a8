/*
 * Checks how feed date text becomes a UTC timestamp, and two steps on the way: splitting text into
 * fields, and converting Persian fields to Gregorian ones. The table tests widen each text to
 * UTF-16, parse it and render the timestamp as text again, so a mismatch shows two readable dates.
 * Parsing applies a numeric offset to the fields first and converts a Persian date only
 * afterwards, which explains several expected values. The corpus tests read tab-separated tables,
 * skip when these are absent, print each disagreement and fail only when a total drops below its
 * floor.
 */
#include "feeds/FeedDate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

using test::U16;

// "YYYY-MM-DD HH:MM:SS" of a timestamp, "0" for none.
std::string Utc(FileTime time) {
    // Zero is the parser's answer for text it refuses, so it is caught before FileTimeToFields
    // could treat it as a real instant.
    if (time == 0) {
        return "0";
    }
    SystemTime f{};
    // No table expects this text, so a nonzero timestamp that cannot be split into fields fails
    // the comparison instead of passing for a refusal.
    if (!FileTimeToFields(time, &f)) {
        return "out of range";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", f.year, f.month, f.day, f.hour,
                  f.minute, f.second);
    return text;
}

std::string ParsedUtc(const std::string& text) {
    return Utc(ParseFeedDate(U16(text)));
}

// The expected side is the instant in UTC, after the offset has been taken off, or "0" where the
// text must be refused.
struct DateCase {
    const char* text;
    const char* expected;
};

// An offset is subtracted: 06:00 at +0200 is 04:00 UTC. Two-digit years split between 49, read as
// 2049, and 50, read as 1950. Only the ISO form may lack a time and then means midnight; the
// English, slashed and Persian forms are refused without one. After fractional seconds the offset
// is not applied, so 04:00:00.000+02:00 stays 04:00.
TEST(ParseFeedDate, DocumentedForms) {
    const DateCase cases[] = {
        {"Tue, 10 Jun 2003 04:00:00 GMT", "2003-06-10 04:00:00"},
        {"Tue, 10 Jun 2003 06:00:00 +0200", "2003-06-10 04:00:00"},
        {"10 June 2003 04:00:00 -0100", "2003-06-10 05:00:00"},
        {"Tue, 10 Jun 03 04:00:00 GMT", "2003-06-10 04:00:00"},
        {"Tue, 10 Jun 99 04:00:00 GMT", "1999-06-10 04:00:00"},
        {"Tue, 10 Jun 49 04:00:00 GMT", "2049-06-10 04:00:00"},
        {"Tue, 10 Jun 50 04:00:00 GMT", "1950-06-10 04:00:00"},
        {"Tue, 10 Jun 2003", "0"},
        {"Tue, 10 Jun 2003 04:00 GMT", "0"},
        {"2003-06-10T04:00:00Z", "2003-06-10 04:00:00"},
        {"2003-06-10T04:00:00+02:00", "2003-06-10 02:00:00"},
        {"2003-06-10T04:00:00.000+02:00", "2003-06-10 04:00:00"},
        {"2003-06-10", "2003-06-10 00:00:00"},
        {"06/10/2003 04:00:00 PM", "2003-06-10 16:00:00"},
        {"06/10/2003 12:30:00 AM", "2003-06-10 00:30:00"},
        {"1399/05/12 10:30:00", "2020-08-02 10:30:00"},
        {"1399/05/12 - 10:30", "2020-08-02 10:30:00"},
        {"1399/05/12", "0"},
        {"06/10/2003", "0"},
        {"Dienstag, 10 Juni 2003 04:00:00", "0"},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParsedUtc(c.text), c.expected);
    }
}

// PM adds 12 except to hour 12, and it does so before the offset is taken off: 04:00 PM at +0100
// is 16:00, then 15:00. A marker with a letter attached, as in PMX, is ignored, and so is an
// offset of two digits.
TEST(ParseFeedDate, MonthNamesOffsetsAndMarkers) {
    const DateCase cases[] = {
        // Month names ignore letter case; full names and "-" separators.
        {"10 DECEMBER 2003 04:00:00 GMT", "2003-12-10 04:00:00"},
        {"Wed, 10-dec-2003 04:00:00 GMT", "2003-12-10 04:00:00"},
        {"1 May 2003 04:00:00", "2003-05-01 04:00:00"},
        {"10 Sept 2003 04:00:00", "0"},
        // Offsets carry across day, month and year, both ways, with and without a colon.
        {"Thu, 01 Jan 2004 01:00:00 +0200", "2003-12-31 23:00:00"},
        {"2003-12-31T22:30:00-05:30", "2004-01-01 04:00:00"},
        {"Sat, 28 Feb 2004 23:00:00 -0200", "2004-02-29 01:00:00"},
        // Zone names leave the time as written.
        {"Tue, 10 Jun 2003 04:00:00 EST", "2003-06-10 04:00:00"},
        {"2003-06-10 04:00:00 +0100", "2003-06-10 03:00:00"},
        {"Tue, 10 Jun 2003 04:00:00 +02", "2003-06-10 04:00:00"},
        // 12-hour markers.
        {"06/10/2003 12:15:00 PM", "2003-06-10 12:15:00"},
        {"06/10/2003 01:15:00 AM", "2003-06-10 01:15:00"},
        {"06/10/2003 04:00:00 PM +0100", "2003-06-10 15:00:00"},
        {"06/10/2003 04:00:00 PMX", "2003-06-10 04:00:00"},
        // Without seconds the ISO form takes the offset's minutes for the seconds, as the next
        // colon is read.
        {"2003-06-10T04:00Z", "2003-06-10 04:00:00"},
        {"2003-06-10T04:00+02:30", "2003-06-10 04:00:30"},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParsedUtc(c.text), c.expected);
    }
}

// The wrapping cases would look valid if cut to 16 bits: 67539 is 65536 + 2003 and 65540 is 65536
// + 4. A negative hour must be refused before PM is added, since -1 + 12 would give a plausible
// 11. Persian month 7 has 30 days and month 12 of the leap year 1399 also has 30, so day 31 fails
// in both.
TEST(ParseFeedDate, FieldsThatAreNoDateGiveZero) {
    const char* cases[] = {
        "Tue, 31 Feb 2003 04:00:00 GMT",
        "Tue, 10 Jun 2003 24:00:00 GMT",
        "Tue, 10 Jun 2003 04:60:00 GMT",
        "2003-13-10T04:00:00Z",
        "2003-00-10",
        "00/10/2003 04:00:00",
        // 12 hours added to an hour past 12.
        "06/10/2003 13:00:00 PM",
        // Years past the timestamp's range, also those that would wrap into a 16-bit field.
        "Tue, 10 Jun 30829 04:00:00 GMT",
        "Tue, 10 Jun 67539 04:00:00 GMT",
        "67539-06-10T04:00:00Z",
        "2003-06-10T65540:00:00Z",
        // A negative year is no date, not 2000 plus it.
        "Tue, 10 Jun -10 04:00:00 GMT",
        "2003-06-10T-1:00:00 PM",
        // Persian month and day outside the calendar.
        "1399/13/01 10:00:00",
        "1399/00/01 10:00:00",
        "1399/07/31 10:00:00",
        "1399/12/31 10:00:00",
        // Persian years this early fall before 1601.
        "0100/05/12 10:30:00",
        "0000/01/01 00:00:00",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParsedUtc(text), "0");
    }
}

TEST(ParseFeedDate, OffsetOnFieldsWithoutTimestampKeepsTheTime) {
    // A Persian date is converted after the offset step, which has no timestamp to work on.
    EXPECT_EQ(ParsedUtc("1399/05/12 10:30:00 +0330"), "2020-08-02 10:30:00");
    // A shift that would leave the timestamp range keeps the time as written.
    EXPECT_EQ(ParsedUtc("1601-01-01T00:30:00+01:00"), "1601-01-01 00:30:00");
    // The counterpart just inside the range: 01:30 less one hour is 00:30 on the first day, while
    // 00:30 less one hour would fall in 1600.
    EXPECT_EQ(ParsedUtc("1601-01-01T01:30:00+01:00"), "1601-01-01 00:30:00");
}

TEST(ParseFeedDate, AbsurdInputFailsCleanly) {
    std::vector<std::u16string> texts = {
        u"",
        u",",
        u"          ",
        u",,,,,,,,,,,,",
        u"Tue,",
        u"10 June",
        u"10 Jun",
        u"1 J",
        u"T",
        u"2003-06-10T",
        u"2003-06-10T04",
        u"xxxxxxxxxx",
        u"----------",
        u"//////////",
        u"::::::::::",
        u"+0200",
        std::u16string(100000, u'9'),
        std::u16string(100000, u' '),
        u"9" + std::u16string(50000, u'9') + u"-1-1",
        u"Tue, 99999999999999999999999 Jun 99999999999999999999 99:99:99 +9999",
        u"2003-06-10T99999999999999999999:99999999999999999999:99999999999999999999 PM"};
    for (const std::u16string& text : texts) {
        // The trace is cut to 40 characters, as some texts are 100000 long. Narrowing each unit to
        // a char loses nothing here because the texts are all ASCII.
        SCOPED_TRACE(std::string(
            text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(text.size(), 40))));
        EXPECT_EQ(ParseFeedDate(text), 0u);
    }
    // Every prefix of well-formed dates stays inside the text (the sanitizers watch).
    for (const char* full :
         {"Tue, 10 Jun 2003 06:00:00 +02:00", "10 September 2003 04:00:00 -0100",
          "2003-06-10T04:00:00.000+02:00", "06/10/2003 12:30:00 AM +0100", "1399/05/12 - 10:30:00 +0330"}) {
        const std::u16string text = U16(full);
        for (size_t n = 0; n <= text.size(); ++n) {
            // The prefix is copied into a string of its own. A view into the full text would let a
            // read past the end land on valid characters and go unnoticed.
            const std::u16string prefix = text.substr(0, n);
            // The result is not checked, because some prefixes are dates themselves, such as
            // "2003-06-10".
            ParseFeedDate(std::u16string_view(prefix));
        }
    }
}

TEST(ParseDateFields, FailureClearsFieldsAndOffsetRecomputesThem) {
    SystemTime f{};
    // A stale value, so that the zero expected below can only come from the failed parse clearing
    // the fields.
    f.year = 7;
    EXPECT_EQ(ParseDateFields(u"Tue, 10 Jun 2003", &f), 0);
    EXPECT_EQ(f.year, 0);
    EXPECT_EQ(f.month, 0);
    EXPECT_EQ(f.day, 0);

    ASSERT_EQ(ParseDateFields(u"Tue, 10 Jun 2003 04:00:00 GMT", &f), 1);
    // That day was a Tuesday, which would be 2, so 0 shows that the field was left unset.
    EXPECT_EQ(f.dayOfWeek, 0);  // not computed without an offset
    EXPECT_EQ(f.hour, 4);

    // 23:00 at -0200 is 01:00 UTC on the next day, so the day moves to 11 and the weekday is
    // filled in, counted from Sunday as 0.
    ASSERT_EQ(ParseDateFields(u"Tue, 10 Jun 2003 23:00:00 -0200", &f), 1);
    EXPECT_EQ(f.day, 11);
    EXPECT_EQ(f.hour, 1);
    EXPECT_EQ(f.dayOfWeek, 3);  // Wednesday

    // Persian fields are returned as read; the conversion is a later step.
    ASSERT_EQ(ParseDateFields(u"1399/05/12 10:30:00", &f), 1);
    EXPECT_EQ(f.year, 1399);
    EXPECT_EQ(f.month, 5);
    EXPECT_EQ(f.day, 12);
}

TEST(PersianToGregorian, ConvertsAndRefusesDatesOutsideTheCalendar) {
    // The last three values are the fields expected afterwards. Where ok is 0 they repeat the
    // input, since a refused date must be left unchanged. 1400/12/30 is accepted and gives the
    // same day as 1401/1/1.
    struct Case {
        uint16_t y, m, d;
        int ok;
        uint16_t gy, gm, gd;
    };
    const Case cases[] = {
        {1399, 5, 12, 1, 2020, 8, 2},   {1401, 1, 1, 1, 2022, 3, 21},  {1399, 12, 30, 1, 2021, 3, 20},
        {1400, 12, 29, 1, 2022, 3, 20}, {1378, 10, 11, 1, 2000, 1, 1}, {1399, 12, 31, 0, 1399, 12, 31},
        {1400, 12, 30, 1, 2022, 3, 21}, {1399, 6, 32, 0, 1399, 6, 32}, {1399, 13, 1, 0, 1399, 13, 1},
        {1399, 1, 0, 0, 1399, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "/" << c.m << "/" << c.d);
        SystemTime f{};
        f.year = c.y;
        f.month = c.m;
        f.day = c.d;
        // A time is set to check that the conversion touches only the date.
        f.hour = 10;
        f.minute = 30;
        EXPECT_EQ(PersianToGregorian(&f), c.ok);
        EXPECT_EQ(f.year, c.gy);
        EXPECT_EQ(f.month, c.gm);
        EXPECT_EQ(f.day, c.gd);
        EXPECT_EQ(f.hour, 10);
        EXPECT_EQ(f.minute, 30);
    }
}

// --- Conformance figures over the public date corpora (reported, not asserted) ---

std::vector<std::vector<std::string>> ReadTsv(const std::filesystem::path& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    // If the file cannot be opened, this and the loop read nothing and the result is empty, which
    // the callers' floors then report as a failure.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) {
            fields.push_back(field);
        }
        // getline yields no field after a final tab: "a\tb\t" gives two fields, and this adds the
        // empty third, so the column count stays right.
        if (!line.empty() && line.back() == '\t') {
            fields.emplace_back();
        }
        rows.push_back(fields);
    }
    return rows;
}

// Turns the two-character escapes for tab and newline into the real characters, which could not
// stand inside a tab-separated field. A backslash before anything else, or at the end, is copied
// as it is.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 't' || text[i + 1] == 'n')) {
            out += text[i + 1] == 't' ? '\t' : '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(ParseFeedDateCorpus, AllDates) {
    const auto dir = test::CorporaDir();
    const auto path = dir / "dates" / "all_dates.tsv";
    // The empty folder is tested as well, because the path would then be relative and could match
    // something in the working directory.
    if (dir.empty() || !std::filesystem::exists(path)) {
        GTEST_SKIP() << "date corpus not present";
    }
    // The forms our rules read fully: English day-month-year with seconds and a UTC name or a
    // numeric offset, ISO dates with seconds and Z or an offset (no fraction), or a bare date;
    // instants before 1601 have no timestamp.
    const std::regex covered(
        R"(^([A-Za-z]{3}, *)?\d{1,2}[ -][A-Za-z]{3,9}[ -]\d{2,4} +\d\d:\d\d:\d\d( (GMT|UT|UTC|Z|[+-]\d{4}))?$|)"
        R"(^\d{4}-\d\d-\d\d(T\d\d:\d\d:\d\d(Z|[+-]\d\d:?\d\d)?)?$)");
    int total = 0, withInstant = 0, coveredCount = 0, coveredAgree = 0, parsed = 0, invalid = 0,
        invalidRefused = 0;
    for (const auto& row : ReadTsv(path)) {
        if (row.size() < 4) {
            continue;
        }
        ++total;
        const std::string input = Unescape(row[2]);
        const std::string& expected = row[3];
        const FileTime time = ParseFeedDate(U16(input));
        parsed += time != 0;
        // Accepts only the shape 2003-06-10T04:00:00Z: 20 characters with T at index 10 and Z at
        // index 19.
        const bool isInstant = expected.size() == 20 && expected[10] == 'T' && expected[19] == 'Z';
        // Counted before the filter below, which drops these rows because they carry no instant.
        if (expected == "INVALID" || expected.rfind("INVALID:", 0) == 0) {
            ++invalid;
            invalidRefused += time == 0;
        }
        if (!isInstant) {
            continue;
        }
        ++withInstant;
        // Comparing text works because the year comes first with four digits: "1600-12-31..."
        // sorts before "1601", while "1601-01-01..." is longer and sorts after it.
        if (expected < "1601" || !std::regex_match(input, covered)) {
            continue;
        }
        ++coveredCount;
        // Dropping the Z and replacing the T with a space gives the form Utc returns, so the two
        // compare as text.
        std::string want = expected.substr(0, 19);
        want[10] = ' ';
        if (Utc(time) == want) {
            ++coveredAgree;
        } else {
            std::printf("  differs: \"%s\" -> %s, expected %s\n", input.c_str(), Utc(time).c_str(),
                        want.c_str());
        }
    }
    std::printf(
        "all_dates: %d inputs, %d parsed to a date; %d with an expected instant, %d in forms our rules "
        "cover, "
        "%d of those agree; %d marked invalid, %d of those refused\n",
        total, parsed, withInstant, coveredCount, coveredAgree, invalid, invalidRefused);
    // Floors at what the rules reach today: a change that reads fewer of these fails.
    EXPECT_GE(coveredAgree, 53);
    EXPECT_GE(invalidRefused, 69);
    // Counts every nonzero result, right or wrong, so it guards against refusing more inputs,
    // while the floor above guards against accepting more invalid ones.
    EXPECT_GE(parsed, 241);
}

TEST(ParseFeedDateCorpus, PersianMonthStarts) {
    const auto dir = test::CorporaDir();
    const auto path = dir / "dates" / "persian_icu_month_starts.tsv";
    if (dir.empty() || !std::filesystem::exists(path)) {
        GTEST_SKIP() << "Persian calendar corpus not present";
    }
    int total = 0, agree = 0;
    for (const auto& row : ReadTsv(path)) {
        if (row.size() < 4) {
            continue;
        }
        ++total;
        SystemTime f{};
        // A cell that does not start with a number makes stoi throw, which fails the test.
        f.year = static_cast<uint16_t>(std::stoi(row[0]));
        f.month = static_cast<uint16_t>(std::stoi(row[1]));
        f.day = static_cast<uint16_t>(std::stoi(row[2]));
        // Stays in place when the conversion refuses the date, so the row cannot match a date and
        // the printed line says why.
        char got[32] = "refused";
        if (PersianToGregorian(&f)) {
            std::snprintf(got, sizeof got, "%04u-%02u-%02u", f.year, f.month, f.day);
        }
        if (row[3] == got) {
            ++agree;
        } else {
            // The input is printed from the row, because a successful conversion has overwritten
            // f. The fifth column is optional.
            std::printf("  differs: %s/%s/%s -> %s, expected %s %s\n", row[0].c_str(), row[1].c_str(),
                        row[2].c_str(), got, row[3].c_str(), row.size() > 4 ? row[4].c_str() : "");
        }
    }
    std::printf("persian_icu_month_starts: %d of %d agree\n", agree, total);
    EXPECT_GE(agree, 2574);  // today's figure: a change that agrees less often fails
}

}  // namespace
}  // namespace nimbo
