/*
 * Turns the outcome of a feed's check into one plain line of text for the overview rows and the
 * details page. A good outcome leaves at once with empty text, which the callers read as nothing
 * to report. The other kinds choose a resource string, and the transfer's detail then joins it in
 * one of two ways: as an insert of the string itself, or in brackets at the shared end of the
 * function.
 */
#include "views/FeedOutcomeText.h"

#include <ctime>

#include "foundation/DateTime.h"
#include "foundation/LocalizedStrings.h"

namespace nimbo {

namespace {

// The local date and time of a unix time, as the status line shows dates.
WideString LocalDateTime(int64_t seconds) {
    const time_t at = static_cast<time_t>(seconds);
    struct tm local {};
    WideString out;
    // A time that cannot be converted gives an empty text, and the retry message is then formatted
    // with nothing in place of the time.
    if (!localtime_r(&at, &local))
        return out;
    SystemTime fields{};
    // struct tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
    fields.year = static_cast<uint16_t>(local.tm_year + 1900);
    fields.month = static_cast<uint16_t>(local.tm_mon + 1);
    fields.day = static_cast<uint16_t>(local.tm_mday);
    fields.hour = static_cast<uint16_t>(local.tm_hour);
    fields.minute = static_cast<uint16_t>(local.tm_min);
    fields.second = static_cast<uint16_t>(local.tm_sec);
    FormatDateTime(out, kDateTimeShortDate | kDateTimeShortTime, &fields, false);
    return out;
}

}  // namespace

WideString FeedOutcomeText(const FeedOutcome& outcome, LocalizedStrings& strings) {
    WideString text;
    if (outcome.IsGood())
        return text;
    WideString detail;
    detail.AssignUtf8(outcome.detail);
    switch (outcome.kind) {
        case FeedOutcomeKind::HttpError:
            strings.FormatResourceString(text, kStringOutcomeHttpStatus,
                                         static_cast<unsigned>(outcome.httpStatus));
            break;
        case FeedOutcomeKind::Unreachable:
            strings.LoadResourceString(kStringOutcomeUnreachable, text);
            break;
        case FeedOutcomeKind::TimedOut:
            strings.LoadResourceString(kStringOutcomeTimedOut, text);
            break;
        case FeedOutcomeKind::NotAFeed:
            strings.LoadResourceString(kStringOutcomeNotAFeed, text);
            detail = WideString();  // the parser's complaint about a web page says nothing more
            break;
        case FeedOutcomeKind::XmlError: {
            strings.FormatResourceString(text, kStringOutcomeXmlError, static_cast<unsigned>(outcome.line),
                                         detail.Text());
            // The detail is already in the text as the second insert; going on to the shared end
            // would add it again in brackets.
            return text;
        }
        case FeedOutcomeKind::RetryLater: {
            WideString when = LocalDateTime(outcome.retryAfter);
            strings.FormatResourceString(text, kStringOutcomeRetryLater, when.Text());
            return text;
        }
        case FeedOutcomeKind::ReadFailed:
            strings.LoadResourceString(kStringOutcomeReadFailed, text);
            break;
        case FeedOutcomeKind::BadAnswer:
            strings.LoadResourceString(kStringOutcomeBadAnswer, text);
            break;
        default:  // the good kinds, answered above
            return text;
    }
    // Trimmed before the test, so that a blank detail adds no empty brackets. Status 404 with the
    // detail "Not Found" ends in "404. (Not Found)".
    detail.Trim();
    if (!detail.IsEmpty()) {
        text.Append(u" (");
        text.Append(detail);
        text.AppendChar(u')');
    }
    return text;
}

}  // namespace nimbo
