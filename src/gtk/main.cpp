#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <memory>

#include "app/CommandLine.h"
#include "foundation/SingleInstance.h"
#include "feeds/InspectFeed.h"
#include "foundation/BuildConfig.h"
#include "foundation/HttpClient.h"
#include "foundation/MainThread.h"
#include "gtk/DesktopShell.h"
#include "gtk/MainDialog.h"
#include "gtk/ProblemReportDialog.h"
#include "gtk/ProxyDialog.h"
#include "gtk/WebKitBrowserHost.h"
#include "report/ProblemReporter.h"
#include "views/ShownValues.h"

namespace {

nimbo::MainDialog* gMainDialog = nullptr;

// Logging out sends SIGTERM; it ends the program the same way as "Exit", saving everything.
gboolean OnQuitSignal(gpointer) {
    if (gMainDialog && !gMainDialog->Closed())
        gMainDialog->RequestClose();
    else
        nimbo::MainThread::PostQuit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Sanitizer builds: font configuration and the script engine keep process-long caches that
// the leak checker reports at exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\n";
}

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
        return nimbo::RunInspectFeed(argc, argv, nimbo::ApplyShownForm);
    }
    nimbo::WideString commandLine = nimbo::JoinArguments(argc, argv);
    nimbo::StartOptions options = nimbo::ReadStartOptions(commandLine.Text());

    // A second instance ends at once, silently, without touching anything: the lock comes
    // before the registry, the settings file and the display. A program an update restarted
    // waits for the instance it replaces to finish closing (its upload included).
    constexpr int kPredecessorWaitMs = 180000;
    nimbo::SingleInstance instance;
    const pid_t predecessor = nimbo::SingleInstance::TakePredecessor();
    if (!instance.Acquire(nimbo::kInstanceLockName, predecessor, predecessor ? kPredecessorWaitMs : 0))
        return 255;

    nimbo::PrepareDesktopBackends();
    if (!gtk_init_check(&argc, &argv))
        return 1;
    nimbo::MainThread::Init();
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, OnQuitSignal, nullptr);

    int exitCode = 0;
    {
        nimbo::MainDialogSetup setup;
        setup.start = options;
        setup.createHost = nimbo::WebKitBrowserHostFactory();
        setup.iconArrived = [](nimbo::IconEntry&) { nimbo::WebKitBrowserHost::NotifyIconArrived(); };
        setup.updateCheck = true;
        setup.onClosed = [] { nimbo::MainThread::PostQuit(0); };
        auto dialog = std::make_unique<nimbo::MainDialog>(std::move(setup));
        gMainDialog = dialog.get();
        // A proxy that wants credentials asks the user, over the main window.
        nimbo::InstallProxyCredentialsDialog(dialog->Strings());
        if (dialog->Start())
            exitCode = nimbo::MainThread::Run();
        gMainDialog = nullptr;
        nimbo::HttpClient::SetDefaultProxyCredentialsCallback(nullptr);
        nimbo::HttpClient::ForgetProxyCredentials();
    }
    nimbo::MainThread::Shutdown();
    return exitCode;
}
