/*
 * Runs in the fresh process after a crash and turns the files left behind into a report the user
 * can send. ProcessProblemReport leads: it reads the command line, has the symbols put into the
 * text report, gathers the dialog data, asks through the ui and hands the answers to
 * SendProblemReport. Symbols come before any decision about sending, so the local text report
 * gains them even when no host is given. The text functions build the dialog's wording from the
 * same data, either with escaped markup or plain.
 */
#include "report/ProblemReport.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Escaping.h"
#include "foundation/FileSystem.h"
#include "foundation/HttpClient.h"
#include "foundation/ModuleInfo.h"
#include "report/ReportResolver.h"

namespace nimbo {

namespace {

// A null text gives an empty string, so callers need no check of their own.
WideString FromUtf8(const char* text) {
    WideString out;
    out.AssignUtf8(text ? text : "");
    return out;
}

std::string EscapeMarkupOf(const WideString& text) {
    return EscapeHtml(text.Utf8(), true);
}

std::string Link(const WideString& target, const WideString& label) {
    return "<a href=\"" + EscapeMarkupOf(target) + "\">" + EscapeMarkupOf(label) + "</a>";
}

std::string Shown(const WideString& text, bool markup) {
    return markup ? EscapeMarkupOf(text) : text.Utf8();
}

// Adding 3 steps over the characters of "://"; a text without them comes back whole.
WideString WithoutScheme(const WideString& url) {
    int at = url.Find(u"://");
    return at < 0 ? url : WideString(url.Text() + at + 3);
}

}  // namespace

int SendProblemReport(const char16_t* dumpPath, const char16_t* reportPath,
                      const ProblemReportEndpoint& endpoint, const ProblemReportFields& fields) {
    // Without a host no request is built, and the result is the same 0 as for a failed one.
    if (endpoint.host.IsEmpty())
        return 0;
    HttpClient client;
    // The table holds pointers into fields, and its order is the order in which the form fields
    // are added.
    const std::pair<const char16_t*, const WideString*> texts[] = {
        {u"p", &fields.product},   {u"s", &fields.special}, {u"v", &fields.version},
        {u"g", &fields.machineId}, {u"e", &fields.email},   {u"x", &fields.description},
    };
    client.AddFormField(u"a", u"r", FormFieldKind::Text);
    for (const auto& [name, value] : texts)
        client.AddFormField(name, value->Text(), FormFieldKind::Text);
    // A file that cannot be read leaves its field empty; the report still goes out.
    if (dumpPath && *dumpPath && FileExists(dumpPath))
        static_cast<void>(client.AddFormFile(u"d", dumpPath));
    if (reportPath && *reportPath && FileExists(reportPath))
        static_cast<void>(client.AddFormFile(u"t", reportPath));
    WideString answer;
    HttpRequest request;
    request.host = endpoint.host;
    request.path = endpoint.path.IsEmpty() ? WideString(u"/services/pemrik/report.php") : endpoint.path;
    request.userAgent = u"Nimbo";
    request.output = &answer;
    request.port = endpoint.port;
    request.service = ServiceHttp;
    request.timeout = 60000;  // a report service that hangs must not keep the process forever
    return client.PostForm(request, nullptr, true) ? 1 : 0;
}

WideString WebsiteFromVersionText(const char16_t* text) {
    WideString value(text ? text : u"");
    int at = value.Find(u"http://");
    if (at < 0)
        at = value.Find(u"https://");
    if (at < 0)
        return WideString();
    WideString url(value.Text() + at);
    // The search starts at the address, so a bracket earlier in the version text does not cut it.
    int close = url.FindChar(u']');
    if (close >= 0)
        url.Truncate(close);
    url.RemoveTrailing(u'/');
    return url;
}

void LoadProblemReportDialogData(ProblemReportDialogData& data) {
    VersionString(u"ProductName", data.productName);
    VersionString(u"CompanyName", data.company);
    // The word completes the advice, which then reads "Please tell us about this problem."
    if (data.company.IsEmpty())
        data.company = u"us";
    WideString text;
    VersionString(u"Comments", text);
    data.websiteUrl = WebsiteFromVersionText(text.Text());
    // The second version text is asked only when the first names no site.
    if (data.websiteUrl.IsEmpty()) {
        VersionString(u"SpecialBuild", text);
        data.websiteUrl = WebsiteFromVersionText(text.Text());
    }
}

WideString ProblemReportHeading(const ProblemReportDialogData& data) {
    WideString out(data.productName);
    out.Append(u" has stopped working.");
    return out;
}

WideString ProblemReportAdvice(const ProblemReportDialogData& data, bool markup) {
    std::string text = "Please tell " + Shown(data.company, markup) + " about this problem.";
    if (!data.websiteUrl.IsEmpty()) {
        WideString shown = WithoutScheme(data.websiteUrl);
        text += "\n\nYou can check the website ";
        // The link keeps the full address as its target and shows it without the scheme; the plain
        // form puts the short one in quotes.
        text += markup ? Link(data.websiteUrl, shown) : "'" + shown.Utf8() + "'";
        text += " for a newer version.";
    }
    return FromUtf8(text.c_str());
}

WideString ProblemReportFileNote(const ProblemReportDialogData& data, bool markup) {
    // Only the file name is shown; with markup the whole path becomes the link's target.
    auto file = [&](const WideString& path) {
        WideString name(FileNamePart(path.Text()));
        return markup ? Link(path, name) : name.Utf8();
    };
    std::string text;
    if (!data.dumpPath.IsEmpty() && !data.reportPath.IsEmpty())
        text = "The files " + file(data.reportPath) + " and " + file(data.dumpPath) +
               " will be send. They do not contain any personal information.";
    else if (!data.reportPath.IsEmpty() || !data.dumpPath.IsEmpty())
        text = "The file " + file(data.reportPath.IsEmpty() ? data.dumpPath : data.reportPath) +
               " will be send. It does not contain any personal information.";
    return FromUtf8(text.c_str());
}

int ProcessProblemReport(int argc, char** argv, ProblemReportUi* ui, MachineIdTextFunction machineId) {
    // The crashed process started this one from its signal handler, with that signal blocked.
    sigset_t none;
    // A blocked signal stays blocked across execve, so the mask is emptied before other work
    // starts.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Symbols come from this machine only; nothing is fetched from a debug-information server.
    unsetenv("DEBUGINFOD_URLS");
    // The highest argument read below is argv[9], hence at least ten entries.
    if (argc < 10)
        return 0;
    WideString dumpPath = FromUtf8(argv[2]), reportPath = FromUtf8(argv[3]);
    ResolveProblemReport(dumpPath.Text(), reportPath.Text());

    ProblemReportEndpoint endpoint;
    endpoint.host = FromUtf8(argv[4]);
    int port = std::atoi(argv[5]);
    // Text that is no number, or a number outside 1 to 65535 such as 70000, falls back to 80.
    endpoint.port = static_cast<uint16_t>(port > 0 && port < 65536 ? port : 80);
    endpoint.path = FromUtf8(argv[6]);
    if (endpoint.host.IsEmpty() || !ui)
        return 0;

    ProblemReportDialogData data;
    data.iconId = std::atoi(argv[9]);
    LoadProblemReportDialogData(data);
    // The crashed process passes an empty path for a file it could not write, and only files that
    // exist reach the dialog and the upload.
    if (FileExists(dumpPath.Text()))
        data.dumpPath = dumpPath;
    if (FileExists(reportPath.Text()))
        data.reportPath = reportPath;
    ProblemReportFields fields;
    // When the user declines, the process ends here and nothing is sent.
    if (!ui->ShowProblemReportDialog(data, fields.description, fields.email))
        return 0;
    fields.product = FromUtf8(argv[7]);
    fields.special = FromUtf8(argv[8]);
    unsigned major = 0, minor = 0;
    ModuleVersion(nullptr, &major, &minor);
    fields.version.Format(u"%u.%u", major, minor);
    // The identifier is fetched only after the user agreed; without a function the field stays
    // empty.
    if (machineId)
        fields.machineId = machineId(2);
    SendProblemReport(data.dumpPath.Text(), data.reportPath.Text(), endpoint,
                      fields);  // a failure is not shown
    return 0;
}

}  // namespace nimbo
