#pragma once

#include <cstdint>
#include <string>

namespace nimbo {

// How the last check of one feed ended, kept with the feed so the pages can say why a feed
// shows nothing new.
enum class FeedOutcomeKind {
    NotChecked,   // no check has reached the feed yet
    Loaded,       // a document arrived and was read
    NotModified,  // the server answered 304: the last document still holds
    FromCache,    // shown from what the feed sent before the program last ended
    HttpError,    // an HTTP status other than 2xx and 304 (httpStatus)
    Unreachable,  // no answer: name not found, connection refused, TLS failure (detail)
    TimedOut,     // the server stopped answering
    NotAFeed,     // a document arrived but is no RSS, Atom or RDF feed
    XmlError,     // the document is not well-formed XML (line, detail)
    RetryLater,   // the server asked not to be asked again before retryAfter
    ReadFailed,   // a local file could not be read
    BadAnswer,    // an answer the program cannot use (bad content encoding, too large, 304 unasked)
};

struct FeedOutcome {
    FeedOutcomeKind kind = FeedOutcomeKind::NotChecked;
    int httpStatus = 0;      // the final response's status, when one arrived
    int line = 0;            // XmlError: the line of the first fault
    int64_t retryAfter = 0;  // RetryLater: unix seconds
    std::string detail;      // UTF-8: the transfer's or the parser's own message, may be empty
    // Loaded: the document was not well-formed and was read in recovery mode; line and
    // detail tell the first fault.
    bool recovered = false;

    // True for the kinds that mean the feed's posts are what the server last sent.
    bool IsGood() const {
        return kind == FeedOutcomeKind::Loaded || kind == FeedOutcomeKind::NotModified ||
               kind == FeedOutcomeKind::FromCache || kind == FeedOutcomeKind::NotChecked;
    }
};

// A short English line for logs and diagnostics ("HTTP status 404", "XML error at line 3:
// ..."); empty for the good outcomes. The pages say it in the user's language instead.
std::string FeedOutcomeSummary(const FeedOutcome& outcome);

}  // namespace nimbo
