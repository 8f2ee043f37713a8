#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/DateTime.h"
#include "foundation/WideString.h"

namespace nimbo {

// A post's date text as a UTC timestamp for sorting: RFC 822 style dates, ISO 8601 / Atom
// dates and the numeric forms mm/dd/yyyy and yyyy/mm/dd, numeric zone offsets applied, years
// below 1600 read as Solar Hijri years. 0 when the text is not a date we understand.
FileTime ParseFeedDate(std::u16string_view text);
inline FileTime ParseFeedDate(const WideString& text) {
    return ParseFeedDate(text.View());
}
inline FileTime ParseFeedDate(const char16_t* text) {
    return ParseFeedDate(text ? std::u16string_view(text) : std::u16string_view());
}

// Date text to fields (year, month, day, hour, minute, second; a numeric zone offset already
// applied when the fields form a timestamp). 1, or 0 with all fields 0 when a part the form
// needs is missing or a number does not fit a field.
int ParseDateFields(std::u16string_view text, SystemTime* fields);

// Moves fields that form a timestamp by offsetMinutes (east of UTC positive) back to UTC and
// recomputes every field. Fields that are no timestamp, or whose result would fall outside
// the timestamp range, stay as they are (result 0).
int ShiftFieldsToUtc(SystemTime* fields, int64_t offsetMinutes);

// Solar Hijri year, month and day to the Gregorian calendar (arithmetic 2820-year cycle); the
// time of day stays. 1, or 0 with the fields unchanged when the month is not 1 to 12 or the
// day not 1 to 31 (months 1 to 6) or 1 to 30.
int PersianToGregorian(SystemTime* fields);

}  // namespace nimbo
