#pragma once

#include "foundation/WideString.h"
#include "report/ProblemReportDialogData.h"

namespace nimbo {

// The dialog, implemented by the desktop shell.
class ProblemReportUi {
public:
    virtual ~ProblemReportUi() = default;
    // 1 for "Send Problem Report" with the two fields copied out, 0 for "Don't Send" or the
    // close box.
    virtual int ShowProblemReportDialog(const ProblemReportDialogData& data, WideString& description,
                                        WideString& email) = 0;
};

}  // namespace nimbo
