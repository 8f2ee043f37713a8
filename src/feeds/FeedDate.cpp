#include "feeds/FeedDate.h"

#include <algorithm>
#include <array>

#include "foundation/Ascii.h"

namespace nimbo {

namespace {

constexpr size_t kNone = std::u16string_view::npos;
// Numbers saturate here, as the C library's conversion does at its limit; anything this
// large fails the field check anyway.
constexpr int64_t kNumberLimit = 0x7FFF'FFFF;
constexpr int64_t kFileTimePerMinute = 60 * static_cast<int64_t>(kFileTimePerSecond);

constexpr std::array<std::u16string_view, 12> kMonthAbbreviations = {
    u"jan", u"feb", u"mar", u"apr", u"may", u"jun", u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
constexpr std::array<std::u16string_view, 12> kMonthNames = {
    u"january", u"february", u"march",     u"april",   u"may",      u"june",
    u"july",    u"august",   u"september", u"october", u"november", u"december"};

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}
// Bounds-checked view of the date text: every position past the end reads as the end.
class DateText {
public:
    explicit DateText(std::u16string_view text) : text_(text) {}

    size_t Size() const { return text_.size(); }
    char16_t At(size_t i) const { return i < text_.size() ? text_[i] : u'\0'; }
    size_t Find(char16_t c, size_t from) const { return from < text_.size() ? text_.find(c, from) : kNone; }
    size_t Find(std::u16string_view s, size_t from) const {
        return from < text_.size() ? text_.find(s, from) : kNone;
    }
    size_t Clamp(size_t i) const { return std::min(i, text_.size()); }

    // Decimal conversion as the C library does it: blanks, a sign, digits. *end receives the
    // position after the digits.
    int64_t Number(size_t i, size_t* end = nullptr) const {
        while (IsSpace(At(i))) {
            ++i;
        }
        bool negative = false;
        if (At(i) == u'+' || At(i) == u'-') {
            negative = At(i) == u'-';
            ++i;
        }
        int64_t value = 0;
        for (; IsDigit(At(i)); ++i) {
            value = std::min(kNumberLimit, value * 10 + (At(i) - u'0'));
        }
        if (end) {
            *end = i;
        }
        return negative ? -value : value;
    }

    // Up to two digits at i (a zone offset's hours or minutes).
    int64_t TwoDigits(size_t i) const {
        int64_t value = 0;
        for (size_t k = i; k < i + 2 && IsDigit(At(k)); ++k) {
            value = value * 10 + (At(k) - u'0');
        }
        return value;
    }

    bool MatchesNoCase(size_t i, std::u16string_view lowerName) const {
        for (size_t k = 0; k < lowerName.size(); ++k) {
            if (FoldAscii(At(i + k)) != lowerName[k]) {
                return false;
            }
        }
        return true;
    }

private:
    std::u16string_view text_;
};

// Fields as read, before they are known to fit.
struct RawFields {
    int64_t year = 0;
    int64_t month = 0;
    int64_t day = 0;
    int64_t hour = 0;
    int64_t minute = 0;
    int64_t second = 0;
};

bool FitsField(int64_t value) {
    return value >= 0 && value <= 0xFFFF;
}

bool ToFields(const RawFields& raw, SystemTime* fields) {
    for (int64_t value : {raw.year, raw.month, raw.day, raw.hour, raw.minute, raw.second}) {
        if (!FitsField(value)) {
            return false;
        }
    }
    *fields = SystemTime{};
    fields->year = static_cast<uint16_t>(raw.year);
    fields->month = static_cast<uint16_t>(raw.month);
    fields->day = static_cast<uint16_t>(raw.day);
    fields->hour = static_cast<uint16_t>(raw.hour);
    fields->minute = static_cast<uint16_t>(raw.minute);
    fields->second = static_cast<uint16_t>(raw.second);
    return true;
}

// "10 Jun 2003 04:00:00", from the day on. *pos receives the position after the seconds.
bool ReadDayMonthYear(const DateText& t, size_t p, RawFields* f, size_t* pos) {
    if (!IsDigit(t.At(p))) {
        return false;
    }
    f->day = t.Number(p, &p);
    if (t.At(p) != u'-' && t.At(p) != u' ') {
        return false;
    }
    ++p;
    while (t.At(p) == u' ') {
        ++p;
    }
    f->month = 0;
    if (t.At(p + 3) == u'-' || t.At(p + 3) == u' ') {
        for (size_t m = 0; m < kMonthAbbreviations.size() && f->month == 0; ++m) {
            if (t.MatchesNoCase(p, kMonthAbbreviations[m])) {
                f->month = static_cast<int64_t>(m + 1);
                p += 4;
            }
        }
    } else {
        for (size_t m = 0; m < kMonthNames.size() && f->month == 0; ++m) {
            if (t.MatchesNoCase(p, kMonthNames[m])) {
                f->month = static_cast<int64_t>(m + 1);
                p += kMonthNames[m].size() + 1;
            }
        }
    }
    if (f->month == 0) {
        return false;
    }
    p = t.Clamp(p);
    size_t yearEnd = p;
    f->year = t.Number(p, &yearEnd);
    if (f->year >= 0 && f->year < 50) {
        f->year += 2000;
    } else if (f->year >= 50 && f->year < 100) {
        f->year += 1900;
    }
    p = t.Find(u' ', yearEnd);
    if (p == kNone) {
        return false;
    }
    while (t.At(p) == u' ') {
        ++p;
    }
    if (t.At(p + 2) != u':' || t.At(p + 5) != u':') {
        return false;
    }
    f->hour = t.Number(p);
    f->minute = t.Number(p + 3);
    f->second = t.Number(p + 6);
    *pos = t.Clamp(p + 8);
    return true;
}

// A 12-hour marker: blank, the marker, then the end or a blank.
bool HasMarker(const DateText& t, size_t i, char16_t first) {
    return t.At(i) == u' ' && t.At(i + 1) == first && t.At(i + 2) == u'M' &&
           (i + 3 >= t.Size() || t.At(i + 3) == u' ');
}

// The numeric forms: mm/dd/yyyy, yyyy/mm/dd and yyyy-mm-dd, with an optional time.
bool ReadNumericDate(const DateText& t, RawFields* f, size_t* pos) {
    if (t.Size() < 10) {
        return false;
    }
    size_t p = 0;
    if (t.At(2) == u'/') {
        f->month = t.Number(0);
        f->day = t.Number(3);
        f->year = t.Number(6);
        p = t.Find(u' ', 7);
    } else if (t.At(4) == u'/') {
        f->year = t.Number(0);
        f->month = t.Number(5);
        f->day = t.Number(8);
        const size_t dash = t.Find(u" - ", 9);
        p = dash != kNone ? dash + 2 : t.Find(u' ', 9);
    } else {
        f->year = t.Number(0);
        size_t q = t.Find(u'-', 0);
        if (q == kNone) {
            q = t.Find(u' ', 0);
        }
        if (q == kNone) {
            return false;
        }
        f->month = t.Number(q + 1);
        f->day = t.Number(q + 4);
        p = t.Clamp(q + 6);
    }
    if (p == kNone) {
        return false;
    }
    f->hour = f->minute = f->second = 0;
    const char16_t c = t.At(p);
    if (c == u'T' || (c == u' ' && t.Find(u':', p + 1) != kNone)) {
        f->hour = t.Number(p + 1);
        const size_t colon = t.Find(u':', p + 1);
        if (colon == kNone) {
            return false;
        }
        size_t last = colon + 1;
        f->minute = t.Number(last);
        const size_t colon2 = t.Find(u':', colon + 1);
        if (colon2 != kNone) {
            last = colon2 + 1;
            f->second = t.Number(last);
        }
        const size_t marker = last + 2;
        if (HasMarker(t, marker, u'P')) {
            if (f->hour >= 0 && f->hour != 12) {
                f->hour += 12;
            }
            p = marker + 4;
        } else if (HasMarker(t, marker, u'A')) {
            if (f->hour == 12) {
                f->hour = 0;
            }
            p = marker + 4;
        } else {
            p = marker;
        }
    }
    *pos = t.Clamp(p);
    return true;
}

// A numeric zone offset at p ("+0200", "-01:00"), in minutes east of UTC; false when there
// is none (zone names and fractional seconds leave the time as written).
bool ReadZoneOffset(const DateText& t, size_t p, int64_t* minutes) {
    if (t.At(p) == u' ') {
        ++p;
    }
    if (p >= t.Size() || t.Size() - p < 5 || (t.At(p) != u'+' && t.At(p) != u'-')) {
        return false;
    }
    const int64_t hours = t.TwoDigits(p + 1);
    size_t m = p + 3;
    if (t.At(m) == u':') {
        ++m;
    }
    const int64_t total = hours * 60 + t.TwoDigits(m);
    *minutes = t.At(p) == u'+' ? total : -total;
    return true;
}

int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
int64_t FloorMod(int64_t a, int64_t b) {
    return a - FloorDiv(a, b) * b;
}

// Julian day number, less one half, of a Solar Hijri date (the 2820-year cycle).
int64_t PersianDay(int64_t y, int64_t m, int64_t d) {
    const int64_t epbase = y - 474;
    const int64_t epyear = 474 + FloorMod(epbase, 2820);
    // Whole cycles are floored: a truncated division would put years before 474 one cycle
    // (2820 years) late.
    return d + (m <= 7 ? (m - 1) * 31 : (m - 1) * 30 + 6) + (epyear * 682 - 110) / 2816 + (epyear - 1) * 365 +
           FloorDiv(epbase, 2820) * 1029983 + 1948319;
}

bool IsGregorianLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Julian day number, less one half, of a Gregorian date.
int64_t GregorianDay(int64_t y, int64_t m, int64_t d) {
    const int64_t c = m <= 2 ? 0 : (IsGregorianLeap(y) ? -1 : -2);
    return 1721424 + 365 * (y - 1) + FloorDiv(y - 1, 4) - FloorDiv(y - 1, 100) + FloorDiv(y - 1, 400) +
           FloorDiv(367 * m - 362, 12) + c + d;
}

// Esfand always admits its 30th day: the 2820-year cycle places a few leap years one year
// off the calendar in use, and refusing the day would lose real dates of those years.
int64_t PersianMonthLength(int64_t m) {
    return m <= 6 ? 31 : 30;
}

}  // namespace

int ShiftFieldsToUtc(SystemTime* fields, int64_t offsetMinutes) {
    FileTime time = 0;
    if (!FieldsToFileTime(*fields, &time)) {
        return 0;
    }
    // Larger offsets leave the timestamp range anyway; the bound keeps the product from overflowing.
    constexpr int64_t kMaxOffsetMinutes = static_cast<int64_t>(kMaxFileTime) / kFileTimePerMinute;
    if (offsetMinutes > kMaxOffsetMinutes || offsetMinutes < -kMaxOffsetMinutes) {
        return 0;
    }
    const int64_t shift = offsetMinutes * kFileTimePerMinute;
    const int64_t shifted = static_cast<int64_t>(time) - shift;
    if (shifted < 0 || static_cast<uint64_t>(shifted) > kMaxFileTime) {
        return 0;
    }
    SystemTime result{};
    if (!FileTimeToFields(static_cast<FileTime>(shifted), &result)) {
        return 0;
    }
    *fields = result;
    return 1;
}

int PersianToGregorian(SystemTime* fields) {
    const int64_t y = fields->year;
    const int64_t m = fields->month;
    const int64_t d = fields->day;
    if (m < 1 || m > 12 || d < 1 || d > PersianMonthLength(m)) {
        return 0;
    }
    const int64_t wjd = PersianDay(y, m, d);
    const int64_t depoch = wjd - 1721425;
    const int64_t quadricent = FloorDiv(depoch, 146097);
    const int64_t dqc = FloorMod(depoch, 146097);
    const int64_t cent = dqc / 36524;
    const int64_t dcent = dqc % 36524;
    const int64_t quad = dcent / 1461;
    const int64_t dquad = dcent % 1461;
    const int64_t yindex = dquad / 365;
    int64_t year = quadricent * 400 + cent * 100 + quad * 4 + yindex;
    if (cent != 4 && yindex != 4) {
        ++year;
    }
    const int64_t yearday = wjd - GregorianDay(year, 1, 1);
    const int64_t leapadj = wjd < GregorianDay(year, 3, 1) ? 0 : (IsGregorianLeap(year) ? 1 : 2);
    const int64_t month = ((yearday + leapadj) * 12 + 373) / 367;
    const int64_t day = wjd - GregorianDay(year, month, 1) + 1;
    if (!FitsField(year)) {
        return 0;
    }
    fields->year = static_cast<uint16_t>(year);
    fields->month = static_cast<uint16_t>(month);
    fields->day = static_cast<uint16_t>(day);
    return 1;
}

int ParseDateFields(std::u16string_view text, SystemTime* fields) {
    *fields = SystemTime{};
    const DateText t(text);
    size_t p = t.Find(u',', 0);
    p = p == kNone ? 0 : p + 1;
    while (t.At(p) == u' ') {
        ++p;
    }
    size_t letter = p;
    // Only a letter within the first seven characters matters.
    while (letter < t.Size() && letter - p < 7 && !IsAsciiLetter(t.At(letter))) {
        ++letter;
    }
    RawFields raw;
    size_t pos = 0;
    const bool dayMonthYear = letter < t.Size() && letter - p < 7;
    const bool read = dayMonthYear ? ReadDayMonthYear(t, p, &raw, &pos) : ReadNumericDate(t, &raw, &pos);
    if (!read || !ToFields(raw, fields)) {
        *fields = SystemTime{};
        return 0;
    }
    int64_t offsetMinutes = 0;
    if (ReadZoneOffset(t, pos, &offsetMinutes)) {
        // Fields that are no timestamp (a Persian year, say) keep the time as written.
        ShiftFieldsToUtc(fields, offsetMinutes);
    }
    return 1;
}

FileTime ParseFeedDate(std::u16string_view text) {
    SystemTime fields{};
    if (!ParseDateFields(text, &fields)) {
        return 0;
    }
    if (fields.year < 1600 && !PersianToGregorian(&fields)) {
        return 0;
    }
    FileTime time = 0;
    return FieldsToFileTime(fields, &time) ? time : 0;
}

}  // namespace nimbo
