#pragma once

#include "foundation/WideString.h"
#include "model/FeedOutcome.h"

namespace nimbo {

class LocalizedStrings;

// Strings that say why a feed's last check found nothing new.
constexpr int kStringOutcomeHttpStatus = 65;  // "... HTTP status %1!u!."
constexpr int kStringOutcomeUnreachable = 66;
constexpr int kStringOutcomeTimedOut = 67;
constexpr int kStringOutcomeNotAFeed = 68;
constexpr int kStringOutcomeXmlError = 69;    // "... (line %1!u!): %2"
constexpr int kStringOutcomeRetryLater = 70;  // "... before %1."
constexpr int kStringOutcomeReadFailed = 71;
constexpr int kStringOutcomeBadAnswer = 72;

// One line in the user's language for an outcome that went wrong, with the transfer's own
// message in brackets where there is one; empty for the good outcomes. Plain text: the
// caller escapes it for its page.
WideString FeedOutcomeText(const FeedOutcome& outcome, LocalizedStrings& strings);

}  // namespace nimbo
