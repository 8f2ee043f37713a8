#pragma once

#include <memory>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/WideString.h"

namespace nimbo {

// Writes posts' dates the way the user reads dates: in the locale the desktop gives for
// times (LC_ALL, LC_TIME, then LANG) and in the local time zone. A post of today shows its
// time only; older ones their date and time. Made once per page build: "today" is the day
// the formatter was made on.
class PostDateFormatter {
public:
    PostDateFormatter();
    // A given locale ("de_DE", "en_GB"...), time zone ("Europe/Berlin", "UTC") and moment
    // that counts as now; for tests.
    PostDateFormatter(const std::string& locale, const std::string& timeZone, FileTime now);
    ~PostDateFormatter();
    PostDateFormatter(const PostDateFormatter&) = delete;
    PostDateFormatter& operator=(const PostDateFormatter&) = delete;

    // Empty for a date of 0 (the feed's text could not be read as a date) or when the
    // locale's formats are missing.
    WideString Format(FileTime date) const;

    // The locale name of the desktop's time settings ("de_DE.UTF-8" read as "de_DE").
    static std::string DesktopLocale();

    struct Formats;

private:
    std::unique_ptr<Formats> formats_;
};

}  // namespace nimbo
