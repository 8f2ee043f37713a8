#pragma once

#include <gtk/gtk.h>

#include "foundation/WideString.h"
#include "report/ProblemReport.h"

namespace nimbo {

// Control ids of the problem report dialog; each widget carries its id as its name.
constexpr int kProblemReportSend = 1000;
constexpr int kProblemReportDontSend = 1001;
constexpr int kProblemReportIcon = 1003;
constexpr int kProblemReportDescription = 1004;
constexpr int kProblemReportEmail = 1005;
constexpr int kProblemReportHeading = 1006;
constexpr int kProblemReportFileNote = 1008;
constexpr int kProblemReportAdvice = 1010;
constexpr int kProblemReportDescriptionLabel = 1011;
constexpr int kProblemReportEmailLabel = 1012;
constexpr int kProblemReportSeparator = 1013;

// The dialog that says the program has stopped working and offers to send the report files.
// It is laid out in code (428 x 201 dialog units, converted through the font's metrics).
class ProblemReportDialog {
public:
    explicit ProblemReportDialog(const ProblemReportDialogData& data);
    ~ProblemReportDialog();
    ProblemReportDialog(const ProblemReportDialog&) = delete;
    ProblemReportDialog& operator=(const ProblemReportDialog&) = delete;

    // Builds the window (not shown yet).
    void Create();
    // Shows it modally: 1 after "Send Problem Report" (the fields copied out), 0 after
    // "Don't Send" or the close box. The window is destroyed afterwards.
    int Run();

    GtkWidget* Window() const { return window_; }
    GtkWidget* Control(int id) const;
    const WideString& Description() const { return description_; }
    const WideString& Email() const { return email_; }

private:
    static void OnButtonClicked(GtkButton* button, gpointer self);
    static gboolean OnActivateLink(GtkLabel* label, gchar* uri, gpointer self);

    ProblemReportDialogData data_;
    GtkWidget* window_ = nullptr;
    WideString description_;
    WideString email_;
};

// The shell's side of the fresh report process.
class GtkProblemReportUi : public ProblemReportUi {
public:
    int ShowProblemReportDialog(const ProblemReportDialogData& data, WideString& description,
                                WideString& email) override;
};

// The program's entry when argv[1] is kProblemReportMarker: starts GTK (the dialog needs a
// display; without one the report is not offered) and runs the report steps. machineId none:
// this machine's identifier. Returns the exit status.
int RunProblemReportProcess(int argc, char** argv, MachineIdTextFunction machineId = nullptr);

}  // namespace nimbo
