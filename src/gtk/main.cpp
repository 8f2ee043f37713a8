#include <glib-unix.h>
#include <glib.h>

#include <clocale>
#include <csignal>
#include <cstring>

#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "feeds/InspectFeed.h"
#include "foundation/BuildConfig.h"
#include "foundation/MainThread.h"
#include "gtk/DesktopShell.h"
#include "gtk/ProblemReportDialog.h"
#include "report/ProblemReporter.h"
#include "views/ShownValues.h"

namespace {

// Logging out sends SIGTERM; it ends the program the same way as "Exit".
gboolean OnQuitSignal(gpointer) {
    nimbo::MainThread::PostQuit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    // The process a crash starts: it resolves the report, asks the user and uploads. It never
    // takes the single-instance lock.
    if (argc > 1 && std::strcmp(argv[1], nimbo::kProblemReportMarker) == 0) {
        return nimbo::RunProblemReportProcess(argc, argv);
    }
    {
        nimbo::WideString reportHost;
        reportHost.AssignUtf8(NIMBO_REPORT_HOST);
        nimbo::InstallProblemReporter(nimbo::kProblemReportIconId, reportHost.Text(), nullptr, nullptr,
                                      nullptr);
    }
    // The feed inspector reads one feed and prints it; it needs no window and no settings.
    if (argc > 1 && std::strcmp(argv[1], "--inspect-feed") == 0) {
        nimbo::InstallShownValues();
        return nimbo::RunInspectFeed(argc, argv);
    }
    nimbo::WideString commandLine = nimbo::JoinArguments(argc, argv);
    nimbo::StartOptions options = nimbo::ReadStartOptions(commandLine.Text());
    (void)options;  // the main window takes these once it exists

    // A second instance ends at once, silently, without touching anything.
    nimbo::SingleInstance instance;
    if (!instance.Acquire())
        return 255;

    nimbo::PrepareDesktopBackends();
    nimbo::MainThread::Init();
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, OnQuitSignal, nullptr);
    int exitCode = nimbo::MainThread::Run();
    nimbo::MainThread::Shutdown();
    return exitCode;
}
