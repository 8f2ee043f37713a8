#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// The text fields of an upload, sent in this order as a, p, s, v, g, e, x.
struct ProblemReportFields {
    WideString product;      // p
    WideString special;      // s
    WideString version;      // v, "major.minor"
    WideString machineId;    // g
    WideString email;        // e
    WideString description;  // x
};

}  // namespace nimbo
