#pragma once

namespace nimbo {

// Why a transfer ended before a usable answer arrived. The numbers are the ones a feed's
// stored outcome ("error 12029") and older settings already carry, so they stay as they are.
enum class HttpError : int {
    None = 0,
    FileOpen = 999,  // the target file of a download could not be opened
    Timeout = 12002,
    Internal = 12004,
    UnrecognizedScheme = 12006,
    NameNotResolved = 12007,
    Cancelled = 12017,
    CannotConnect = 12029,
    ConnectionAborted = 12030,
    ConnectionReset = 12031,
    InvalidCa = 12045,
    RedirectFailed = 12156,
    SecureChannel = 12157,
};

}  // namespace nimbo
