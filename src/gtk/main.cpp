#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "feeds/InspectFeed.h"
#include "foundation/BuildConfig.h"
#include "foundation/HttpClient.h"
#include "foundation/InstanceBus.h"
#include "foundation/MainThread.h"
#include "foundation/SingleInstance.h"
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

// The arguments after the program's name as UTF-8 text, as many as one hand-over carries.
std::vector<std::string> HandedArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc && arguments.size() < nimbo::InstanceBus::kMaxArguments; ++i) {
        nimbo::WideString text;
        text.AssignAnsi(argv[i], -1, nimbo::kCodePageAnsi);
        std::string utf8 = text.Utf8();
        if (utf8.size() <= nimbo::InstanceBus::kMaxArgumentBytes)
            arguments.push_back(std::move(utf8));
    }
    return arguments;
}

// A command line a second start handed over, for the window.
void OnHandedCommandLine(nimbo::MainDialog& dialog, const std::vector<std::string>& arguments) {
    if (dialog.Closed())
        return;
    std::vector<nimbo::WideString> texts(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i)
        texts[i].AssignUtf8(arguments[i]);
    dialog.HandCommandLine(texts);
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

    // A second instance ends at once, without touching anything: the lock comes before the
    // registry, the settings file and the display. It only hands its command line to the
    // running instance over the session bus, which brings that one's window up and subscribes
    // the feed addresses given. A program an update restarted waits for the instance it
    // replaces to finish closing (its upload included).
    constexpr int kPredecessorWaitMs = 180000;
    nimbo::SingleInstance instance;
    const pid_t predecessor = nimbo::SingleInstance::TakePredecessor();
    if (!instance.Acquire(nimbo::kInstanceLockName, predecessor, predecessor ? kPredecessorWaitMs : 0)) {
        nimbo::InstanceBus::HandOver(HandedArguments(argc, argv));
        return 255;
    }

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
        if (dialog->Start()) {
            // Taken once the window is up: a second start that comes earlier waits for it.
            nimbo::InstanceBus instanceBus;
            nimbo::MainDialog* running = dialog.get();
            instanceBus.Serve(
                [running](std::vector<std::string> arguments) { OnHandedCommandLine(*running, arguments); });
            dialog->FollowTrayHosts();
            exitCode = nimbo::MainThread::Run();
        }
        gMainDialog = nullptr;
        nimbo::HttpClient::SetDefaultProxyCredentialsCallback(nullptr);
        nimbo::HttpClient::ForgetProxyCredentials();
    }
    nimbo::MainThread::Shutdown();
    return exitCode;
}
