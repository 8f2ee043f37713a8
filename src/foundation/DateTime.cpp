/*
 * Converts between calendar fields, timestamps in 100-nanosecond ticks since 1601 and Unix
 * seconds, and formats dates, times and durations through ICU. Zone shifts come from the C library
 * in UtcToLocal and LocalToUtc; the formatters take fields as they are and show them unshifted.
 * Formatting fetches a locale pattern or reads a time picture, splits it into tokens, lets the
 * time flags edit those, joins them again and hands the result to ICU. The locale is read from the
 * environment each time it is needed, so a changed variable takes effect on the next call.
 */
#include "foundation/DateTime.h"

#include <time.h>
#include <unicode/udat.h>
#include <unicode/udisplaycontext.h>
#include <unicode/ufieldpositer.h>
#include <unicode/uloc.h>
#include <unicode/ureldatefmt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace nimbo {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = kUnixEpochSeconds / kSecondsPerDay;

bool IsLeapYear(int64_t year) {
    // Century years count only when divisible by 400: 1900 has no leap day, 2000 has one.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table, so it must already be known to lie in 1 to 12.
int DaysInMonth(int64_t year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Proleptic Gregorian calendar, days relative to 1970-01-01.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March here, which puts the leap day at the very end; January and
    // February belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
    // moved down first: -1 gives -400 / 400 = -1 rather than 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // With months numbered from March as 0, (153 * m + 2) / 5 is the number of days before month
    // m: 0, 31, 61, 92 and so on.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the day number of 1970-01-01 counted from March 1 of year 0. That date becomes
    // year 1969, era 4, day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil, going through the same eras and years that start in March.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // The corrections take the leap days out, so that dividing by 365 cannot run into the next
    // year. The last day of an era, 146096, gives (146096 - 100 + 4 - 1) / 365 = 399; uncorrected
    // it would give 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month number from March as 0. Day 306 gives (1530 + 2) / 153 = 10, which is January of the
    // following calendar year, hence the year correction below.
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = yearOfEra + era * 400 + (*month <= 2);
}

// Timestamps begin in 1601, so earlier years have no value. The month is tested before DaysInMonth
// uses it as an index.
bool IsValidDate(const SystemTime& f) {
    return f.year >= 1601 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
           f.day <= DaysInMonth(f.year, f.month);
}

bool IsValidTimeOfDay(const SystemTime& f) {
    // A leap second written as 60 is refused too.
    return f.hour < 24 && f.minute < 60 && f.second < 60 && f.milliseconds < 1000;
}

// UTC offset in seconds of the system time zone at a Unix instant.
bool ZoneOffset(int64_t unixSeconds, int64_t* offset) {
    // localtime_r need not look at TZ itself, so the conversions call tzset before they come here.
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm parts = {};
    if (localtime_r(&t, &parts) == nullptr) {
        return false;
    }
    *offset = parts.tm_gmtoff;
    return true;
}

// Moves a timestamp by whole seconds, within the range that splits into fields.
bool ShiftFileTime(FileTime time, int64_t seconds, FileTime* out) {
    // The shift is done in signed whole seconds, so a negative offset near 1601 shows up as a
    // negative number instead of wrapping the unsigned tick count. The part below a second is
    // carried over unchanged.
    const int64_t whole = static_cast<int64_t>(time / kFileTimePerSecond) + seconds;
    const uint64_t fraction = time % kFileTimePerSecond;
    if (whole < 0 || static_cast<uint64_t>(whole) > kMaxFileTime / kFileTimePerSecond) {
        return false;
    }
    const FileTime shifted = static_cast<uint64_t>(whole) * kFileTimePerSecond + fraction;
    // In the last permitted second the fraction alone can pass the limit, so the sum is tested as
    // well.
    if (shifted > kMaxFileTime) {
        return false;
    }
    *out = shifted;
    return true;
}

// Gives negative seconds for times before 1970. Beyond kMaxFileTime it returns 0 and leaves the
// output untouched.
int UnixSecondsOf(FileTime time, int64_t* seconds) {
    if (time > kMaxFileTime) {
        return 0;
    }
    *seconds = static_cast<int64_t>(time / kFileTimePerSecond) - kUnixEpochSeconds;
    return 1;
}

FileTime NowUtc() {
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t seconds = static_cast<int64_t>(now.tv_sec) + kUnixEpochSeconds;
    return static_cast<uint64_t>(seconds) * kFileTimePerSecond + static_cast<uint64_t>(now.tv_nsec) / 100;
}

// --- Patterns ---

// One element of an ICU date pattern: a field (letter repeated count times) or literal text,
// kept in pattern syntax (quotes included).
struct PatternToken {
    // 0 marks literal text, held in text; for a field, text stays empty.
    char16_t letter = 0;
    int count = 0;
    bool shortMarker = false;  // a one-character AM/PM marker
    std::u16string text;
};
using Pattern = std::vector<PatternToken>;

bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Neighbouring literals are merged, so two literal tokens never stand side by side. RemoveFields
// depends on that to take a whole separator away as one token.
void AppendLiteral(Pattern& pattern, std::u16string_view raw) {
    if (!pattern.empty() && pattern.back().letter == 0) {
        pattern.back().text.append(raw);
    } else {
        PatternToken token;
        token.text.assign(raw);
        pattern.push_back(std::move(token));
    }
}

void AppendField(Pattern& pattern, char16_t letter, int count, bool shortMarker = false) {
    PatternToken token;
    token.letter = letter;
    token.count = count;
    token.shortMarker = shortMarker;
    pattern.push_back(std::move(token));
}

// Quoted text as ICU wants it: inside quotes, a quote is doubled.
std::u16string QuoteLiteral(std::u16string_view text) {
    // The whole text is quoted, so letters in it are not taken for pattern fields: o'clock becomes
    // 'o''clock'.
    std::u16string quoted = u"'";
    for (char16_t c : text) {
        quoted += c;
        if (c == u'\'') {
            quoted += u'\'';
        }
    }
    quoted += u'\'';
    return quoted;
}

// Splits "h:mm a" into the field h once, the literal ":", the field m twice, a literal space and
// the field a once. Literals keep their quotes, so JoinPattern gives back the same pattern.
Pattern ParseIcuPattern(std::u16string_view text) {
    Pattern pattern;
    size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (IsAsciiLetter(c)) {
            size_t end = i;
            while (end < text.size() && text[end] == c) {
                ++end;
            }
            AppendField(pattern, c, static_cast<int>(end - i));
            i = end;
        } else if (c == u'\'') {
            size_t end = i + 1;
            // Two quotes outside quoted text stand for one apostrophe; both are kept, as the
            // pattern syntax needs them.
            if (end < text.size() && text[end] == u'\'') {
                end++;
            } else {
                while (end < text.size()) {
                    if (text[end] == u'\'') {
                        // A doubled quote inside quoted text belongs to the text and does not end
                        // it. If the closing quote is absent, the literal runs to the end of the
                        // pattern.
                        if (end + 1 < text.size() && text[end + 1] == u'\'') {
                            end += 2;
                            continue;
                        }
                        ++end;
                        break;
                    }
                    ++end;
                }
            }
            AppendLiteral(pattern, text.substr(i, end - i));
            i = end;
        } else {
            AppendLiteral(pattern, text.substr(i, 1));
            ++i;
        }
    }
    return pattern;
}

// A time picture (H HH h hh m mm s ss t tt, text in single quotes) as an ICU pattern.
Pattern ParsePicture(std::u16string_view picture) {
    Pattern pattern;
    // Literal text is collected here without its quotes and quoted afresh when the next field or
    // the end is reached. "h 'o''clock'" thus gives the field h and the literal ' o''clock'.
    std::u16string literal;
    auto flushLiteral = [&]() {
        if (!literal.empty()) {
            AppendLiteral(pattern, QuoteLiteral(literal));
            literal.clear();
        }
    };
    size_t i = 0;
    while (i < picture.size()) {
        const char16_t c = picture[i];
        if (c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't') {
            size_t end = i;
            while (end < picture.size() && picture[end] == c) {
                ++end;
            }
            flushLiteral();
            // Longer runs count as two letters, so HHHH is read as HH.
            const int count = std::min(static_cast<int>(end - i), 2);
            if (c == u't') {
                // A single t asks for a one-character marker. The field stays an ordinary ICU
                // marker, and FormatPattern shortens the finished text.
                AppendField(pattern, u'a', 1, count == 1);
            } else {
                AppendField(pattern, c, count);
            }
            i = end;
        } else if (c == u'\'') {
            if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
                literal += u'\'';
                i += 2;
                continue;
            }
            ++i;
            while (i < picture.size()) {
                if (picture[i] == u'\'') {
                    if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
                        literal += u'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                literal += picture[i++];
            }
        } else {
            literal += c;
            ++i;
        }
    }
    flushLiteral();
    return pattern;
}

bool IsMarker(char16_t letter) {
    // ICU's letters for AM/PM, for AM/PM with noon and midnight, and for day periods such as "in
    // the morning".
    return letter == u'a' || letter == u'b' || letter == u'B';
}

// Drops the fields whose letter the predicate names, each with the separator that joined it to
// the field before it (or, for a leading field, to the one after it).
template <typename Predicate>
void RemoveFields(Pattern& pattern, Predicate matches) {
    size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i].letter == 0 || !matches(pattern[i].letter)) {
            ++i;
            continue;
        }
        // Taking the seconds out of "h:mm:ss a" also removes the colon before them and leaves
        // "h:mm a". A literal at index 0 has no field before it, so it is a prefix rather than a
        // separator and stays.
        if (i >= 2 && pattern[i - 1].letter == 0) {
            pattern.erase(pattern.begin() + static_cast<ptrdiff_t>(i - 1),
                          pattern.begin() + static_cast<ptrdiff_t>(i + 1));
            // The erased pair began one place earlier, so the next token to look at has moved to i
            // - 1.
            --i;
        } else if (i + 1 < pattern.size() && pattern[i + 1].letter == 0) {
            // A leading field takes the separator after it: "a h:mm" without its marker becomes
            // "h:mm".
            pattern.erase(pattern.begin() + static_cast<ptrdiff_t>(i),
                          pattern.begin() + static_cast<ptrdiff_t>(i + 2));
        } else {
            pattern.erase(pattern.begin() + static_cast<ptrdiff_t>(i));
        }
    }
}

void ApplyTimeFlags(Pattern& pattern, unsigned flags) {
    if (flags & kTimeNoMinutesOrSeconds) {
        // Seconds go along with the minutes, since they mean nothing without them; S is the
        // fraction of a second.
        RemoveFields(pattern, [](char16_t c) { return c == u'm' || c == u's' || c == u'S'; });
    } else if (flags & kTimeNoSeconds) {
        RemoveFields(pattern, [](char16_t c) { return c == u's' || c == u'S'; });
    }
    if (flags & kTimeForce24Hour) {
        for (PatternToken& token : pattern) {
            // h and K are 12-hour letters and k counts from 1 to 24. The letter count is kept, so
            // hh turns into HH.
            if (token.letter == u'h' || token.letter == u'K' || token.letter == u'k') {
                token.letter = u'H';
            }
        }
    }
    // A marker beside a 24-hour clock says nothing, so forcing 24 hours drops it as well.
    if (flags & (kTimeNoTimeMarker | kTimeForce24Hour)) {
        RemoveFields(pattern, IsMarker);
    }
}

std::u16string JoinPattern(const Pattern& pattern) {
    std::u16string text;
    for (const PatternToken& token : pattern) {
        if (token.letter == 0) {
            text += token.text;
        } else {
            text.append(static_cast<size_t>(token.count), token.letter);
        }
    }
    return text;
}

// --- ICU ---

struct DateFormatCloser {
    void operator()(UDateFormat* format) const { udat_close(format); }
};
using DateFormatPtr = std::unique_ptr<UDateFormat, DateFormatCloser>;

struct FieldIteratorCloser {
    void operator()(UFieldPositionIterator* iterator) const { ufieldpositer_close(iterator); }
};

struct RelativeFormatCloser {
    void operator()(URelativeDateTimeFormatter* format) const { ureldatefmt_close(format); }
};

// Every formatter works in UTC on fields that are already in the zone to be shown, so that the
// system zone (TZ) alone decides local time, as it does for the conversions.
constexpr const char16_t* kFormatZone = u"UTC";

// Milliseconds since 1970 of fields taken as UTC; the fields must be valid.
UDate ToUDate(const SystemTime& fields) {
    FileTime time = 0;
    FieldsToFileTime(fields, &time);
    // The count is made signed before the subtraction, because dates before 1970 come out
    // negative.
    return static_cast<UDate>(static_cast<int64_t>(time / kFileTimePerMillisecond) -
                              kUnixEpochSeconds * 1000);
}

bool LocalePattern(UDateFormatStyle timeStyle, UDateFormatStyle dateStyle, Pattern* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = UserLocaleId();
    DateFormatPtr format(
        udat_open(timeStyle, dateStyle, locale.c_str(), kFormatZone, -1, nullptr, 0, &status));
    if (U_FAILURE(status)) {
        return false;
    }
    char16_t buffer[256];
    // The false asks for the standard pattern letters instead of localized ones; the parsing and
    // the flag handling compare against those.
    const int32_t length = udat_toPattern(format.get(), false, buffer, 256, &status);
    // A pattern that fills the buffer exactly is just a warning to ICU; here it counts as a
    // failure too.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        return false;
    }
    *pattern = ParseIcuPattern(std::u16string_view(buffer, static_cast<size_t>(length)));
    return true;
}

// Formats date in the user's locale with the pattern; one-character markers keep only the
// first unit of the locale's AM/PM text.
bool FormatPattern(const Pattern& pattern, UDate date, std::u16string* text) {
    const std::u16string patternText = JoinPattern(pattern);
    const std::string locale = UserLocaleId();
    UErrorCode status = U_ZERO_ERROR;
    DateFormatPtr format(udat_open(UDAT_PATTERN, UDAT_PATTERN, locale.c_str(), kFormatZone, -1,
                                   patternText.data(), static_cast<int32_t>(patternText.size()), &status));
    if (U_FAILURE(status)) {
        return false;
    }
    // Records where each field lands in the text, which is how the AM/PM markers are found again
    // below.
    std::unique_ptr<UFieldPositionIterator, FieldIteratorCloser> fields(ufieldpositer_open(&status));
    if (U_FAILURE(status)) {
        return false;
    }
    text->assign(64, u'\0');
    int32_t length = udat_formatForFields(format.get(), date, text->data(),
                                          static_cast<int32_t>(text->size()), fields.get(), &status);
    // 64 units are enough for ordinary patterns. When they are not, ICU reports the length it
    // needs, and the second try adds one unit for the terminator.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        text->assign(static_cast<size_t>(length) + 1, u'\0');
        length = udat_formatForFields(format.get(), date, text->data(), static_cast<int32_t>(text->size()),
                                      fields.get(), &status);
    }
    if (U_FAILURE(status)) {
        return false;
    }
    text->resize(static_cast<size_t>(length));

    // One entry for each a field, in pattern order. The letters b and B are left out because ICU
    // reports them under other field numbers than UDAT_AM_PM_FIELD.
    std::vector<bool> shortMarkers;
    for (const PatternToken& token : pattern) {
        if (token.letter == u'a') {
            shortMarkers.push_back(token.shortMarker);
        }
    }
    if (std::find(shortMarkers.begin(), shortMarkers.end(), true) == shortMarkers.end()) {
        return true;
    }
    std::vector<std::pair<int32_t, int32_t>> markers;
    int32_t begin = 0;
    int32_t end = 0;
    for (int32_t field = ufieldpositer_next(fields.get(), &begin, &end); field >= 0;
         field = ufieldpositer_next(fields.get(), &begin, &end)) {
        if (field == UDAT_AM_PM_FIELD) {
            markers.emplace_back(begin, end);
        }
    }
    // Sorted by position, so that the nth marker in the text belongs to the nth a field of the
    // pattern.
    std::sort(markers.begin(), markers.end());
    // Works from the last marker to the first, so an erasure does not shift the positions still to
    // be used.
    for (size_t i = std::min(markers.size(), shortMarkers.size()); i-- > 0;) {
        const auto [from, to] = markers[i];
        // In "9:05 PM" the marker spans 5 to 7, so one unit is erased at 6 and "9:05 P" remains.
        if (shortMarkers[i] && to - from > 1) {
            text->erase(static_cast<size_t>(from) + 1, static_cast<size_t>(to - from - 1));
        }
    }
    return true;
}

// The common end of the formatters: a failure empties the output, so no earlier or partial text is
// left in it.
int Deliver(WideString& out, bool ok, const std::u16string& text) {
    if (!ok) {
        out.Assign(u"");
        return 0;
    }
    return out.Assign(text.data(), static_cast<int>(text.size()));
}

// Null fields mean the present moment, and utc matters just then. Given fields are copied without
// any shift.
bool ShownFields(const SystemTime* fields, bool utc, SystemTime* shown) {
    if (fields != nullptr) {
        *shown = *fields;
        return true;
    }
    return CurrentTime(shown, nullptr, utc, false) != 0;
}

// "Today" or "Yesterday" in the user's language when shown (in the frame of now) is one of them.
bool RelativeDay(const SystemTime& shown, const SystemTime& now, std::u16string* text) {
    SystemTime shownDate = shown;
    SystemTime nowDate = now;
    // With the time of day cleared, calendar days are compared rather than spans of 24 hours:
    // 23:59 and 00:01 two minutes later are a day apart.
    shownDate.hour = shownDate.minute = shownDate.second = shownDate.milliseconds = 0;
    nowDate.hour = nowDate.minute = nowDate.second = nowDate.milliseconds = 0;
    FileTime shownTime = 0;
    FileTime nowTime = 0;
    if (!FieldsToFileTime(shownDate, &shownTime) || !FieldsToFileTime(nowDate, &nowTime)) {
        return false;
    }
    double offset = 0;
    if (shownTime == nowTime) {
        offset = 0;
    } else if (shownTime + kFileTimePerDay == nowTime) {
        offset = -1;
    } else {
        // Tomorrow and anything older than yesterday get no word, and the caller writes the plain
        // date.
        return false;
    }
    const std::string locale = UserLocaleId();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<URelativeDateTimeFormatter, RelativeFormatCloser> format(
        ureldatefmt_open(locale.c_str(), nullptr, UDAT_STYLE_LONG,
                         UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, &status));
    if (U_FAILURE(status)) {
        return false;
    }
    char16_t buffer[128];
    // This call prefers words where the language has them, so -1 gives "Yesterday" rather than "1
    // day ago".
    const int32_t length = ureldatefmt_format(format.get(), offset, UDAT_REL_UNIT_DAY, buffer, 128, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        return false;
    }
    text->assign(buffer, static_cast<size_t>(length));
    return true;
}

}  // namespace

// --- Conversions ---

int FieldsToFileTime(const SystemTime& fields, FileTime* out) {
    // The day of the week is not looked at, so a wrong one does no harm. The output is written on
    // success alone.
    if (!IsValidDate(fields) || !IsValidTimeOfDay(fields)) {
        return 0;
    }
    // Moves the day count from 1970 to 1601 as its origin. The year test above keeps it from being
    // negative, so the unsigned cast below is sound.
    const int64_t days = DaysFromCivil(fields.year, fields.month, fields.day) + kUnixEpochDays;
    const uint64_t seconds = static_cast<uint64_t>(days) * kSecondsPerDay + fields.hour * 3600u +
                             fields.minute * 60u + fields.second;
    // Compared in seconds before the multiplication, because the ticks of a very late 16-bit year
    // would not fit in 64 bits.
    if (seconds > kMaxFileTime / kFileTimePerSecond) {
        return 0;
    }
    const FileTime time = seconds * kFileTimePerSecond + fields.milliseconds * kFileTimePerMillisecond;
    if (time > kMaxFileTime) {
        return 0;
    }
    *out = time;
    return 1;
}

int FileTimeToFields(FileTime time, SystemTime* out) {
    if (time > kMaxFileTime) {
        return 0;
    }
    const int64_t days = static_cast<int64_t>(time / kFileTimePerDay);
    const uint64_t rest = time % kFileTimePerDay;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days - kUnixEpochDays, &year, &month, &day);
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint16_t>(month);
    out->day = static_cast<uint16_t>(day);
    // Sunday is 0: day 0 gives 1, and day 6 gives 0.
    out->dayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    const uint64_t seconds = rest / kFileTimePerSecond;
    out->hour = static_cast<uint16_t>(seconds / 3600);
    out->minute = static_cast<uint16_t>(seconds / 60 % 60);
    out->second = static_cast<uint16_t>(seconds % 60);
    // Ticks below a millisecond are dropped, so converting the fields back can give a slightly
    // earlier timestamp.
    out->milliseconds = static_cast<uint16_t>(rest % kFileTimePerSecond / kFileTimePerMillisecond);
    return 1;
}

// The offset is looked up at the UTC instant, which has exactly one, so this direction has no
// ambiguous case. The result is a timestamp that counts the local wall clock.
int UtcToLocal(FileTime utc, FileTime* local) {
    int64_t seconds = 0;
    int64_t offset = 0;
    tzset();
    if (!UnixSecondsOf(utc, &seconds) || !ZoneOffset(seconds, &offset)) {
        return 0;
    }
    return ShiftFileTime(utc, offset, local) ? 1 : 0;
}

int LocalToUtc(FileTime local, FileTime* utc) {
    int64_t wall = 0;
    tzset();
    // The local wall clock is read here as if it were UTC, giving a number from which the
    // candidate offsets can be subtracted.
    if (!UnixSecondsOf(local, &wall)) {
        return 0;
    }
    // Try the offsets in force a day before and a day after: near a change only one of them may
    // give back the same wall clock, or both (a repeated hour), or neither (a skipped hour).
    int64_t before = 0;
    int64_t after = 0;
    if (!ZoneOffset(wall - kSecondsPerDay, &before) || !ZoneOffset(wall + kSecondsPerDay, &after)) {
        return 0;
    }
    const int64_t withBefore = wall - before;
    const int64_t withAfter = wall - after;
    int64_t check = 0;
    // A candidate fits when the zone really has that offset at the instant it leads to.
    const bool beforeFits = ZoneOffset(withBefore, &check) && check == before;
    const bool afterFits = ZoneOffset(withAfter, &check) && check == after;
    // The choice when neither fits. If clocks jump from 02:00 at +1 to 03:00 at +2, 02:30 does not
    // exist; taking +1 gives 01:30 UTC, which shows as 03:30.
    int64_t offset = before;
    if (beforeFits && afterFits) {
        // A repeated hour takes the later instant. When clocks go back from +2 to +1, 02:30 could
        // be 00:30 or 01:30 UTC, and 01:30 is chosen. Away from a change both offsets are equal
        // and the choice makes no difference.
        offset = withAfter > withBefore ? after : before;
    } else if (afterFits) {
        offset = after;
    }
    return ShiftFileTime(local, -offset, utc) ? 1 : 0;
}

FileTime UnixTimeToFileTime(int64_t seconds) {
    // Out-of-range seconds give 0, which is also the timestamp of the first instant of 1601, so
    // the result alone does not tell the two apart.
    if (seconds < -kUnixEpochSeconds ||
        seconds > static_cast<int64_t>(kMaxFileTime / kFileTimePerSecond) - kUnixEpochSeconds) {
        return 0;
    }
    return static_cast<uint64_t>(seconds + kUnixEpochSeconds) * kFileTimePerSecond;
}

int64_t FileTimeToUnixTime(FileTime time) {
    return static_cast<int64_t>(time / kFileTimePerSecond) - kUnixEpochSeconds;
}

// With a source, toLocal decides whether it is converted from UTC, and utc is ignored. Without one
// the clock is read, utc decides the zone, and toLocal is ignored.
int CurrentTime(SystemTime* out, const SystemTime* source, bool utc, bool toLocal) {
    if (source != nullptr) {
        if (!toLocal) {
            *out = *source;
            return 1;
        }
        FileTime time = 0;
        FileTime local = 0;
        return FieldsToFileTime(*source, &time) && UtcToLocal(time, &local) && FileTimeToFields(local, out)
                   ? 1
                   : 0;
    }
    FileTime now = NowUtc();
    if (!utc && !UtcToLocal(now, &now)) {
        return 0;
    }
    return FileTimeToFields(now, out);
}

int UnixTimeToFields(SystemTime* out, int32_t seconds, bool toLocal) {
    // A 32-bit count reaches from 1901 to 2038, well inside the range, so the 0 for out-of-range
    // seconds does not arise here.
    FileTime time = UnixTimeToFileTime(seconds);
    if (toLocal && !UtcToLocal(time, &time)) {
        return 0;
    }
    return FileTimeToFields(time, out);
}

std::string UserLocaleId() {
    std::string value;
    // The first variable that is set and not empty wins, in the order the C library uses for the
    // time category.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* setting = std::getenv(name);
        if (setting != nullptr && *setting != '\0') {
            value = setting;
            break;
        }
    }
    // language[_TERRITORY][.codeset][@modifier]
    std::string modifier;
    // The modifier is cut before the codeset: "sr_RS.UTF-8@latin" leaves "latin" as the modifier
    // and then "sr_RS" as the value.
    if (const size_t at = value.find('@'); at != std::string::npos) {
        modifier = value.substr(at + 1);
        value.resize(at);
    }
    if (const size_t dot = value.find('.'); dot != std::string::npos) {
        value.resize(dot);
    }
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
    // Unset variables, the C locale and names with unexpected characters, such as a path, end up
    // with the plain POSIX format.
    if (value.empty() || value == "C" || value == "POSIX" || !plain) {
        return "en_US_POSIX";
    }
    // The script modifiers matter for dates (Serbian in Latin letters); the rest do not.
    const char* script = modifier == "latin" ? "Latn" : modifier == "cyrillic" ? "Cyrl" : nullptr;
    if (script != nullptr) {
        // The script belongs between language and territory: sr_RS with latin becomes sr_Latn_RS,
        // and a bare sr becomes sr_Latn.
        const size_t underscore = value.find('_');
        const std::string rest = underscore == std::string::npos ? std::string() : value.substr(underscore);
        value = value.substr(0, underscore) + "_" + script + rest;
    }
    char canonical[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    uloc_canonicalize(value.c_str(), canonical, ULOC_FULLNAME_CAPACITY, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        return value;
    }
    return canonical;
}

// --- Formatting ---

int FormatDate(WideString& out, unsigned flags, const SystemTime* fields, bool utc) {
    SystemTime date = {};
    std::u16string text;
    Pattern pattern;
    bool ok = ShownFields(fields, utc, &date);
    // A date with an unusable time of day can still be shown this way, and ToUDate gets the valid
    // fields it needs.
    date.hour = date.minute = date.second = date.milliseconds = 0;
    ok = ok && IsValidDate(date) &&
         LocalePattern(UDAT_NONE, (flags & kDateLongDate) ? UDAT_LONG : UDAT_SHORT, &pattern) &&
         FormatPattern(pattern, ToUDate(date), &text);
    return Deliver(out, ok, text);
}

int FormatTime(WideString& out, unsigned flags, const SystemTime* fields, bool utc, const char16_t* picture) {
    SystemTime time = {};
    std::u16string text;
    Pattern pattern;
    bool ok = ShownFields(fields, utc, &time) && IsValidTimeOfDay(time);
    // The time of day alone is shown, so any valid date carries it.
    time.year = 2000;
    time.month = 1;
    time.day = 1;
    if (ok) {
        if (picture != nullptr) {
            pattern = ParsePicture(std::u16string_view(picture, static_cast<size_t>(TextLength(picture))));
        } else {
            // ICU's medium time style has seconds and the short one does not, so the style already
            // fits most requests before the flags are applied.
            const bool seconds = (flags & (kTimeNoSeconds | kTimeNoMinutesOrSeconds)) == 0;
            ok = LocalePattern(seconds ? UDAT_MEDIUM : UDAT_SHORT, UDAT_NONE, &pattern);
        }
    }
    if (ok) {
        // The flags edit a given picture just as they edit a locale pattern.
        ApplyTimeFlags(pattern, flags);
        ok = FormatPattern(pattern, ToUDate(time), &text);
    }
    return Deliver(out, ok, text);
}

// Writes date, space and time, whatever parts were asked for. Without a short flag both are long,
// whereas FormatDateTime without flags uses the short forms.
int FormatDateTimeFallback(WideString& out, unsigned flags, const SystemTime* fields, bool utc) {
    SystemTime shown = {};
    WideString time;
    const bool ok =
        ShownFields(fields, utc, &shown) &&
        FormatDate(out, (flags & kDateTimeShortDate) ? kDateShortDate : kDateLongDate, &shown, false) &&
        FormatTime(time, (flags & kDateTimeShortTime) ? kTimeNoSeconds : 0, &shown, false) &&
        out.AppendChar(u' ') && out.Append(time);
    if (!ok) {
        out.Assign(u"");
        return 0;
    }
    return 1;
}

int FormatDateTime(WideString& out, unsigned flags, const SystemTime* fields, bool utc) {
    SystemTime shown = {};
    // The clock is read once here, so date and time come from the same instant even around
    // midnight. From here on shown is passed on, which makes the utc argument of the later calls
    // irrelevant.
    if (!ShownFields(fields, utc, &shown)) {
        out.Assign(u"");
        return 0;
    }
    const unsigned dateFlags = flags & (kDateTimeShortDate | kDateTimeLongDate);
    const unsigned timeFlags = flags & (kDateTimeShortTime | kDateTimeLongTime);
    // Naming neither a date nor a time style asks for both.
    const bool noParts = dateFlags == 0 && timeFlags == 0;

    WideString date;
    std::u16string relative;
    if (dateFlags != 0 || noParts) {
        // "Today" means today in the frame the fields are in: local time, or UTC for UTC now.
        SystemTime now = {};
        // If no relative word applies or ICU cannot supply one, the ordinary date is written
        // instead.
        if ((flags & kDateTimeRelative) && CurrentTime(&now, nullptr, fields == nullptr && utc, false) &&
            RelativeDay(shown, now, &relative)) {
            date.Assign(relative.data(), static_cast<int>(relative.size()));
        } else if (!FormatDate(date, (dateFlags & kDateTimeLongDate) ? kDateLongDate : kDateShortDate, &shown,
                               false)) {
            return FormatDateTimeFallback(out, flags, &shown, false);
        }
    }
    WideString time;
    if (timeFlags != 0 || noParts) {
        const unsigned timeStyle = (timeFlags & kDateTimeLongTime) ? 0 : kTimeNoSeconds;
        if (!FormatTime(time, timeStyle, &shown, false)) {
            return FormatDateTimeFallback(out, flags, &shown, false);
        }
    }
    out.Assign(date);
    if (!date.IsEmpty() && !time.IsEmpty()) {
        out.AppendChar(u' ');
    }
    out.Append(time);
    return 1;
}

int FormatDuration(WideString& out, uint64_t duration100ns, const SystemTime* durationFields,
                   const char16_t* /*picture*/, bool /*fallbackOnly*/) {
    SystemTime fields = {};
    bool lessThanDay = false;
    uint64_t seconds = 0;
    FileTime total = 0;
    // Duration fields are read as a timestamp, so zero is 1601-01-01 00:00 and one day and two
    // hours is 1601-01-02 02:00. TimeDifference leaves its result in that form.
    if (durationFields == nullptr || FieldsToFileTime(*durationFields, &total)) {
        // Counted from the timestamp itself, so that months and years of a long duration are
        // not lost on the way through the fields.
        if (durationFields == nullptr) {
            total = duration100ns;
        }
        lessThanDay = total < kFileTimePerDay;
        seconds = total / kFileTimePerSecond;
        if (lessThanDay) {
            FileTimeToFields(total, &fields);
        }
    } else {
        fields = *durationFields;
        // Fields that are no valid date are counted by hand. The day still starts at 1, which is
        // why a day's 86400 seconds are taken off: day 2 at 03:04:05 is 183845 - 86400 = 97445
        // seconds. For day 0 the subtraction wraps, but the branch for less than a day does not
        // use seconds.
        lessThanDay = fields.day <= 1;
        seconds =
            ((uint64_t{fields.day} * 24 + fields.hour) * 60 + fields.minute) * 60 + fields.second - 86'400;
    }

    if (lessThanDay) {
        // The largest unit present picks the picture: 3725 seconds show as 1:02:05, 65 as 1:05 and
        // 7 as "7 sec".
        const char16_t* picture = fields.hour != 0 ? u"H:mm:ss" : fields.minute != 0 ? u"m:ss" : u"s 'sec'";
        FormatTime(out, 0, &fields, false, picture);
        return 1;
    }
    char text[64];
    // %llu needs unsigned long long, which uint64_t is not on every platform.
    const auto units = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    if (seconds >= 3600) {
        // Days are folded into the hours, which may have any number of digits: 97445 seconds give
        // 27:04:05.
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", units(seconds / 3600),
                      units(seconds / 60 % 60), units(seconds % 60));
    } else if (seconds >= 60) {
        std::snprintf(text, sizeof text, "%llu:%02llu", units(seconds / 60), units(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu sec", units(seconds));
    }
    out.AssignUtf8(std::string_view(text));
    return 1;
}

uint64_t TimeDifference(SystemTime* result, const SystemTime* a, const SystemTime* b) {
    // Without b the old content of result is subtracted, so it is copied before result is
    // overwritten.
    const SystemTime subtrahend = b != nullptr ? *b : *result;
    FileTime first = 0;
    FileTime second = 0;
    if (!FieldsToFileTime(*a, &first) || !FieldsToFileTime(subtrahend, &second)) {
        *result = {};
        return 0;
    }
    // The subtraction is unsigned and wraps when a is the earlier time, so callers pass the later
    // time as a.
    const uint64_t difference = first - second;
    if (!FileTimeToFields(difference, result)) {
        *result = {};
    }
    return difference;
}

uint64_t TickCount64() {
    struct timespec now = {};
    // This clock also runs while the system is suspended and does not jump when the date is set,
    // so it suits measuring intervals.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace nimbo
