/*
 * Formats post dates for the desktop's locale: the time alone for a moment within today, date and
 * time for any other. The constructor prepares both ICU formats and the bounds of the local day
 * once, and Format only compares and picks. The day stays the one of construction, so an instance
 * kept past midnight goes on measuring against the old day.
 */
#include "views/PostDate.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/unistr.h>

#include <cstdlib>

namespace nimbo {

// Today is the half-open range from todayStart up to, but not including, todayEnd. Both stay 0
// when the calendar fails; the range is then empty and every date is written in full.
struct PostDateFormatter::Formats {
    std::unique_ptr<icu::DateFormat> timeOnly;
    std::unique_ptr<icu::DateFormat> dateAndTime;
    UDate todayStart = 0;  // the local day of "now", in ICU's milliseconds since 1970
    UDate todayEnd = 0;
};

namespace {

// Scales to milliseconds first, then moves the origin to 1970: the first moment of 1970 gives 0,
// and earlier dates come out negative.
UDate ToUDate(FileTime time) {
    return static_cast<UDate>(static_cast<double>(time) / kFileTimePerMillisecond -
                              static_cast<double>(kUnixEpochSeconds) * 1000.0);
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" stand for no preference.
std::string LocaleOfSetting(const char* value) {
    std::string name = value ? value : "";
    // The cut comes before the comparison, so "C.UTF-8" is reduced to "C" and also counts as no
    // preference.
    size_t cut = name.find_first_of(".@");
    if (cut != std::string::npos)
        name.resize(cut);
    if (name == "C" || name == "POSIX")
        return {};
    return name;
}

std::unique_ptr<PostDateFormatter::Formats> MakeFormats(const std::string& localeName, icu::TimeZone* zone,
                                                        FileTime now) {
    auto formats = std::make_unique<PostDateFormatter::Formats>();
    // Takes ownership of zone; null means the system's default zone. The formats copy it, but the
    // calendar adopts what it is given and therefore gets a clone.
    std::unique_ptr<icu::TimeZone> owned(zone ? zone : icu::TimeZone::createDefault());
    const icu::Locale locale =
        localeName.empty() ? icu::Locale::getDefault() : icu::Locale(localeName.c_str());
    formats->timeOnly.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    formats->dateAndTime.reset(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (formats->timeOnly)
        formats->timeOnly->setTimeZone(*owned);
    if (formats->dateAndTime)
        formats->dateAndTime->setTimeZone(*owned);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(owned->clone(), locale, status));
    if (U_SUCCESS(status) && calendar) {
        calendar->setTime(ToUDate(now), status);
        calendar->set(UCAL_HOUR_OF_DAY, 0);
        calendar->set(UCAL_MINUTE, 0);
        calendar->set(UCAL_SECOND, 0);
        calendar->set(UCAL_MILLISECOND, 0);
        formats->todayStart = calendar->getTime(status);
        // The end is found by calendar arithmetic, not by adding 24 hours, so a day of 23 or 25
        // hours at a clock change still ends at the next local midnight.
        calendar->add(UCAL_DATE, 1, status);
        formats->todayEnd = calendar->getTime(status);
        // ICU calls do nothing once status holds an error, so one check at the end covers the
        // whole chain.
        if (U_FAILURE(status))
            formats->todayStart = formats->todayEnd = 0;
    }
    return formats;
}

FileTime Now() {
    return UnixTimeToFileTime(static_cast<int64_t>(icu::Calendar::getNow() / 1000.0));
}

}  // namespace

std::string PostDateFormatter::DesktopLocale() {
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        // The first variable that is set and not empty decides, even when it yields no preference:
        // LC_ALL=C gives an empty name and LANG is not consulted.
        if (value && *value)
            return LocaleOfSetting(value);
    }
    return {};
}

PostDateFormatter::PostDateFormatter() : formats_(MakeFormats(DesktopLocale(), nullptr, Now())) {}

PostDateFormatter::PostDateFormatter(const std::string& locale, const std::string& timeZone, FileTime now)
    : formats_(
          MakeFormats(locale, icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)), now)) {}

PostDateFormatter::~PostDateFormatter() = default;

WideString PostDateFormatter::Format(FileTime date) const {
    // Zero stands for a post without a date and gives an empty text.
    if (date == 0)
        return WideString();
    const UDate moment = ToUDate(date);
    const bool today = moment >= formats_->todayStart && moment < formats_->todayEnd;
    icu::DateFormat* format = today ? formats_->timeOnly.get() : formats_->dateAndTime.get();
    if (!format)
        return WideString();
    icu::UnicodeString text;
    format->format(moment, text);
    // The length is passed along because ICU's buffer need not end in a null character.
    return WideString(reinterpret_cast<const char16_t*>(text.getBuffer()), text.length());
}

}  // namespace nimbo
