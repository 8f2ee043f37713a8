#pragma once

#include <cstdint>

#include "foundation/WideString.h"
#include "report/ProblemReportDialogData.h"
#include "report/ProblemReportEndpoint.h"
#include "report/ProblemReportFields.h"
#include "report/ProblemReportUi.h"

namespace nimbo {

// Limits of the dialog's two edit fields.
constexpr int kProblemDescriptionLimit = 2047;
constexpr int kProblemEmailLimit = 259;

// One multipart POST to the endpoint: a = "r", the fields, then the dump as d and the text
// report as t (a file that does not exist is left out), then the closing delimiter. The answer
// is read and ignored. 1 when the request went through.
int SendProblemReport(const char16_t* dumpPath, const char16_t* reportPath,
                      const ProblemReportEndpoint& endpoint, const ProblemReportFields& fields);

// Fills in the product, company and web site from the program's version information.
void LoadProblemReportDialogData(ProblemReportDialogData& data);
// The web site named in a version text: from "http://" (or "https://") on, cut before any
// "]" and without a trailing slash; empty when there is none.
WideString WebsiteFromVersionText(const char16_t* text);

// The dialog's texts. With markup the links are <a href="..."> elements and every inserted
// value is escaped; without, the plain forms.
WideString ProblemReportHeading(const ProblemReportDialogData& data);
WideString ProblemReportAdvice(const ProblemReportDialogData& data, bool markup);
WideString ProblemReportFileNote(const ProblemReportDialogData& data, bool markup);

// The machine identifier in its text form for a purpose code (2 for problem reports).
using MachineIdTextFunction = WideString (*)(int purpose);

// The fresh process started after a crash with the marker as argv[1], followed by the dump
// path, the report path, host, port, path, product id, special text and icon id. Puts symbols
// into the report, then, when a host is given, asks through ui and sends. Returns the exit
// status for the process (0).
int ProcessProblemReport(int argc, char** argv, ProblemReportUi* ui, MachineIdTextFunction machineId);

}  // namespace nimbo
