#include "model/FeedOutcome.h"

namespace nimbo {

std::string FeedOutcomeSummary(const FeedOutcome& outcome) {
    std::string text;
    if (outcome.IsGood())
        return text;
    switch (outcome.kind) {
        case FeedOutcomeKind::HttpError:
            text = "HTTP status " + std::to_string(outcome.httpStatus);
            break;
        case FeedOutcomeKind::Unreachable:
            text = "unreachable";
            break;
        case FeedOutcomeKind::TimedOut:
            text = "timed out";
            break;
        case FeedOutcomeKind::NotAFeed:
            return "not a feed";
        case FeedOutcomeKind::XmlError:
            text = "XML error at line " + std::to_string(outcome.line);
            break;
        case FeedOutcomeKind::RetryLater:
            return "retry after " + std::to_string(outcome.retryAfter);
        case FeedOutcomeKind::ReadFailed:
            text = "read failed";
            break;
        case FeedOutcomeKind::BadAnswer:
            text = "unusable answer";
            break;
        default:  // the good kinds, answered above
            return text;
    }
    if (!outcome.detail.empty())
        text += ": " + outcome.detail;
    return text;
}

}  // namespace nimbo
