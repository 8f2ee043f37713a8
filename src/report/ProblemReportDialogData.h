#pragma once

#include "foundation/WideString.h"

namespace nimbo {

// What the dialog shows.
struct ProblemReportDialogData {
    int iconId = 103;
    WideString productName;  // title and heading
    WideString company;      // "us" when the version names none
    WideString websiteUrl;   // empty when the version names no web site
    WideString dumpPath;     // empty when no dump was written
    WideString reportPath;   // empty when no text report was written
};

}  // namespace nimbo
