#pragma once

#include <cstdint>

#include "foundation/WideString.h"

namespace nimbo {

// Where problem reports go.
struct ProblemReportEndpoint {
    WideString host;  // empty: reports are not sent, and no dialog is shown
    uint16_t port = 80;
    WideString path;
};

}  // namespace nimbo
