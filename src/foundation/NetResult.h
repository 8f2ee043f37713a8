#pragma once

#include <string>
#include <utility>

#include "foundation/HttpError.h"

namespace nimbo {

// What went wrong in a piece of network or remote work.
enum class NetReason {
    None,           // it worked
    BadRequest,     // the URL or the request could not be made; nothing was sent
    LocalFile,      // a local file could not be opened, read, written or replaced
    Transport,      // no answer arrived: error says why (time-out, refused, cancelled, TLS...)
    HttpStatus,     // an answer whose status the operation does not take
    Incomplete,     // the answer's body was cut short
    Refused,        // the caller's observer stopped the transfer
    BadAnswer,      // an answer arrived but did not say what was asked
    NotFound,       // the remote file does not exist
    NoCredentials,  // no key or token to ask with; nothing was sent
};

// The outcome of one operation: the status of the last answer (0 when none arrived), the
// reason of a failure and a short text for logs and tests. Never holds a secret.
struct [[nodiscard]] NetResult {
    bool ok = false;
    int status = 0;
    NetReason reason = NetReason::None;
    HttpError error = HttpError::None;
    std::string message;

    explicit operator bool() const { return ok; }

    // The HTTP status when an answer arrived, else the transport's error number (0 when the
    // work never got as far as a transfer).
    int Code() const { return status != 0 ? status : static_cast<int>(error); }
    bool TimedOut() const { return reason == NetReason::Transport && error == HttpError::Timeout; }

    static NetResult Success(int status = 0) {
        NetResult result;
        result.ok = true;
        result.status = status;
        return result;
    }
    static NetResult Failure(NetReason reason, std::string message, int status = 0,
                             HttpError error = HttpError::None) {
        NetResult result;
        result.reason = reason;
        result.status = status;
        result.error = error;
        result.message = std::move(message);
        return result;
    }
};

}  // namespace nimbo
