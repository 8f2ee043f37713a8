#include "app/RemoteSettings.h"

#include <unistd.h>

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "app/Persistence.h"
#include "foundation/Event.h"
#include "foundation/FileSystem.h"
#include "foundation/Waits.h"
#include "foundation/XmlDocument.h"
#include "remote/DropboxClient.h"
#include "remote/WebDavClient.h"

namespace nimbo {

namespace {

WideString InFolder(const WideString& folder, const char16_t* name) {
    WideString path(folder);
    AppendBackslash(path);
    path.Append(name);
    return path;
}

// The partial file must not exist before a download: the WebDAV client counts an existing
// local file as already downloaded.
bool ClearPartialFile(const WideString& folder) {
    WideString partial = InFolder(folder, kPartialFileName);
    return !FileExists(partial.Text()) || DeleteFileForce(partial.Text());
}

// Keeps the current local copy as the backup without ever leaving "Nimbo.xml" missing: the
// backup is a second name for the same file (or a copy where links are refused), and the
// download is then renamed over "Nimbo.xml".
bool KeepBackup(const WideString& folder) {
    WideString settings = InFolder(folder, kSettingsFileName);
    WideString backup = InFolder(folder, kBackupFileName);
    if (!FileExists(settings.Text()))
        return true;
    if (FileExists(backup.Text()) && !DeleteFileForce(backup.Text()))
        return false;
    std::string local = NativePath(settings.Text());
    if (::link(local.c_str(), NativePath(backup.Text()).c_str()) == 0)
        return true;
    std::ifstream in(local, std::ios::binary);
    if (!in)
        return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    return ReplaceFileAtomically(backup.Text(), bytes.data(), bytes.size()) == 1;
}

// After a download into the partial file: the file replaces the local copy when it is a
// settings file and the previous copy was kept as the backup; true when installed.
bool InstallDownloadedFile(const WideString& folder) {
    WideString partial = InFolder(folder, kPartialFileName);
    // A body that is no settings file (an error page, a cut-off transfer) would load as an
    // empty list and be sent back over the remote copy at exit.
    if (!IsSettingsFile(partial.Text()) || !KeepBackup(folder)) {
        DeleteFileForce(partial.Text());
        return false;
    }
    WideString settings = InFolder(folder, kSettingsFileName);
    if (std::rename(NativePath(partial.Text()).c_str(), NativePath(settings.Text()).c_str()) != 0) {
        DeleteFileForce(partial.Text());
        return false;
    }
    return true;
}

bool Stopped(const std::atomic<bool>* stop) {
    return stop && stop->load();
}

}  // namespace

int SplitWebDavServer(const WideString& server, WebDavServerParts& out) {
    std::u16string_view text = server.View();
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t'))
        text.remove_suffix(1);

    std::u16string scheme = u"http";
    size_t marker = text.find(u"://");
    if (marker != std::u16string_view::npos) {
        scheme.assign(text.substr(0, marker));
        for (char16_t& unit : scheme)
            if (unit >= u'A' && unit <= u'Z')
                unit = static_cast<char16_t>(unit - u'A' + u'a');
        text.remove_prefix(marker + 3);
    }
    size_t slash = text.find(u'/');
    std::u16string_view authority = text.substr(0, slash);
    std::u16string_view path =
        slash == std::u16string_view::npos ? std::u16string_view() : text.substr(slash);
    size_t at = authority.rfind(u'@');
    if (at != std::u16string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty() || scheme.empty())
        return 0;

    std::u16string base = scheme + u"://";
    base.append(authority);
    out.baseUrl.Assign(base.data(), static_cast<int>(base.size()));
    if (path.empty())
        out.path.Assign(u"/");
    else
        out.path.Assign(path.data(), static_cast<int>(path.size()));
    return 1;
}

int IsSettingsFile(const char16_t* path) {
    XmlDocument document;
    if (!document.Create(XmlDocument::NoValidation | XmlDocument::NoExternals))
        return 0;
    if (!document.LoadFile(path))
        return 0;
    return document.GetNumber(u"Nimbo\\Once", 0) != 0 || document.GetNumber(u"Nimbo\\Always", 0) != 0;
}

// What one fetch works with, taken on the main thread, and what it found.
struct RemoteSettings::FetchJob {
    uint32_t locations = 0;  // FlagWebDav, FlagDropbox
    WideString folder;       // where the local copy lives
    WideString server;
    WideString user;
    WideString password;
    bool readCredentials = false;  // the options do not hold both WebDAV secrets yet
    bool readToken = false;        // the Dropbox client has no refresh token yet

    int credentialsFound = 0;  // Persistence::kUserFound, kPasswordFound
    uint32_t allowed = 0;      // the locations the exit upload may write to
    bool installed = false;    // the local file is now the remote copy
};

struct RemoteSettings::PendingFetch {
    FetchJob job;
    std::function<void(int installed)> done;
    std::atomic<bool> stop{false};
    Event ended{true, false};
    std::thread worker;
};

RemoteSettings::RemoteSettings(AppState& state, Persistence& persistence, DropboxClient& dropbox)
    : state_(state), persistence_(persistence), dropbox_(dropbox) {}

RemoteSettings::~RemoteSettings() {
    if (!pending_)
        return;
    StopFetch();
    WaitDispatchingPastQuit(&pending_->ended, -1);
    if (pending_->worker.joinable())
        pending_->worker.join();
    pending_.reset();
}

void RemoteSettings::AllowUpload(uint32_t location) {
    synced_ |= location;
    state_.SetFlags(AppState::StateRemoteSync);
}

void RemoteSettings::DropboxAuthorized() {
    AllowUpload(AppState::FlagDropbox);
}

int RemoteSettings::PrepareFetch() {
    if (!state_.HasFlag(AppState::FlagWebDav) && !state_.HasFlag(AppState::FlagDropbox))
        return 0;
    state_.settingsPath.Assign(u"");
    return 1;
}

RemoteSettings::FetchJob RemoteSettings::MakeJob() {
    FetchJob job;
    job.locations = state_.Flags() & (AppState::FlagWebDav | AppState::FlagDropbox);
    job.folder = persistence_.SettingsFolder();
    job.server = state_.webDavServer;
    job.user = state_.webDavUser;
    job.password = state_.webDavPassword;
    job.readCredentials = !persistence_.SecretsLoaded();
    WideString token;
    dropbox_.GetRefreshToken(token);
    job.readToken = token.IsEmpty();
    return job;
}

void RemoteSettings::RunFetch(FetchJob& job, const std::atomic<bool>* stop) {
    CreateFolderPath(job.folder.Text(), false);
    if (job.locations & AppState::FlagWebDav) {
        if (job.readCredentials) {
            WideString user;
            WideString password;
            int found = persistence_.ReadWebDavCredentials(user, password);
            // A read the end of the program cut short proves nothing.
            if (Stopped(stop))
                return;
            job.credentialsFound = found;
            // A secret given in this run wins over a stored one.
            if ((found & Persistence::kUserFound) && job.user.IsEmpty())
                job.user = user;
            if ((found & Persistence::kPasswordFound) && job.password.IsEmpty())
                job.password = password;
        }
        FetchFromWebDav(job);
    }
    if (job.locations & AppState::FlagDropbox) {
        if (Stopped(stop))
            return;
        if (job.readToken) {
            WideString token;
            if (persistence_.ReadDropboxRefreshToken(token) && !Stopped(stop))
                dropbox_.SetRefreshToken(token.Text());
        }
        FetchFromDropbox(job);
    }
}

void RemoteSettings::ApplyFetch(const FetchJob& job) {
    if (job.readCredentials)
        persistence_.AdoptSecrets(job.user, job.password, job.credentialsFound);
    for (uint32_t location : {AppState::FlagWebDav, AppState::FlagDropbox}) {
        if (job.allowed & location)
            AllowUpload(location);
    }
}

void RemoteSettings::FetchRemoteSettings() {
    if (!PrepareFetch())
        return;
    FetchJob job = MakeJob();
    RunFetch(job, nullptr);
    ApplyFetch(job);
}

void RemoteSettings::StartFetch(std::function<void(int installed)> done) {
    if (pending_ || !PrepareFetch())
        return;
    auto pending = std::make_shared<PendingFetch>();
    pending->job = MakeJob();
    pending->done = std::move(done);
    pending_ = pending;
    pending->worker = std::thread([this, pending] {
        RunFetch(pending->job, &pending->stop);
        pending->ended.Set();
        // The outcome is applied from the main loop; the owner may be gone by then.
        g_idle_add_full(
            G_PRIORITY_DEFAULT, &RemoteSettings::OnFetchEnded,
            new std::pair<RemoteSettings*, std::weak_ptr<PendingFetch>>(this, pending), [](gpointer data) {
                delete static_cast<std::pair<RemoteSettings*, std::weak_ptr<PendingFetch>>*>(data);
            });
    });
}

int RemoteSettings::OnFetchEnded(void* data) {
    auto* target = static_cast<std::pair<RemoteSettings*, std::weak_ptr<PendingFetch>>*>(data);
    // Only while that very fetch is still the one waiting: the owner that holds it is alive.
    std::shared_ptr<PendingFetch> pending = target->second.lock();
    if (pending && target->first->pending_ == pending && !target->first->finishing_)
        target->first->FinishFetch();
    return G_SOURCE_REMOVE;
}

int RemoteSettings::FinishFetch() {
    if (!pending_ || finishing_)
        return -1;
    finishing_ = true;
    std::shared_ptr<PendingFetch> pending = pending_;
    WaitDispatchingPastQuit(&pending->ended, -1);
    if (pending->worker.joinable())
        pending->worker.join();
    pending_.reset();
    finishing_ = false;
    ApplyFetch(pending->job);
    int installed = pending->job.installed ? 1 : 0;
    if (pending->done)
        pending->done(installed);
    return installed;
}

void RemoteSettings::StopFetch() {
    if (!pending_)
        return;
    pending_->stop = true;
    persistence_.CancelSecretCalls();
}

void RemoteSettings::FetchFromWebDav(FetchJob& job) {
    WebDavServerParts parts;
    if (!SplitWebDavServer(job.server, parts))
        return;
    WebDavClient client;
    if (!client.Connect(parts.baseUrl.Text(), parts.path.Text(), job.user.Text(), job.password.Text())) {
        client.Disconnect();
        return;
    }
    WideString partial = InFolder(job.folder, kPartialFileName);
    std::unique_ptr<WebDavItem> item = client.OpenFolder(u"/", kRemoteSettingsName);
    if (item && ClearPartialFile(job.folder)) {
        NetResult fetched = client.DownloadItem(item.get(), partial.Text());
        if (fetched) {
            if (InstallDownloadedFile(job.folder)) {
                job.installed = true;
                job.allowed |= AppState::FlagWebDav;
            }
        } else {
            DeleteFileForce(partial.Text());
            if (fetched.reason == NetReason::NotFound)
                job.allowed |= AppState::FlagWebDav;
        }
    }
    item.reset();
    client.Disconnect();
}

void RemoteSettings::FetchFromDropbox(FetchJob& job) {
    if (!ClearPartialFile(job.folder))
        return;
    WideString partial = InFolder(job.folder, kPartialFileName);
    // Only the service's own "no such file" is a permission; no token or no network is none.
    NetResult fetched = dropbox_.DownloadFile(partial.Text(), kDropboxSettingsPath);
    if (fetched) {
        if (InstallDownloadedFile(job.folder)) {
            job.installed = true;
            job.allowed |= AppState::FlagDropbox;
        }
        return;
    }
    if (FileExists(partial.Text()))
        DeleteFileForce(partial.Text());
    if (fetched.reason == NetReason::NotFound)
        job.allowed |= AppState::FlagDropbox;
}

int RemoteSettings::UploadRemoteSettings() {
    if (!state_.HasFlag(AppState::StateRemoteSync))
        return 0;
    bool toWebDav = state_.HasFlag(AppState::FlagWebDav) && (synced_ & AppState::FlagWebDav);
    bool toDropbox = state_.HasFlag(AppState::FlagDropbox) && (synced_ & AppState::FlagDropbox);
    if (!toWebDav && !toDropbox)
        return 0;
    WideString file = persistence_.SettingsFilePath();
    // Only a list this program can read again goes out; anything else would replace the
    // remote copy with something no machine can load.
    if (!IsSettingsFile(file.Text()))
        return 0;

    int result = 1;
    if (toWebDav) {
        WebDavServerParts parts;
        int uploaded = 0;
        if (SplitWebDavServer(state_.webDavServer, parts)) {
            WebDavClient client;
            if (client.Connect(parts.baseUrl.Text(), parts.path.Text(), state_.webDavUser.Text(),
                               state_.webDavPassword.Text())) {
                std::unique_ptr<WebDavItem> folder = client.OpenFolder(u"/", nullptr);
                if (folder && client.UploadItem(folder.get(), file.Text(), kRemoteSettingsName))
                    uploaded = 1;
            }
            client.Disconnect();
        }
        result &= uploaded;
    }
    if (toDropbox)
        result &= dropbox_.UploadFile(file.Text(), kDropboxSettingsPath) ? 1 : 0;
    return result;
}

}  // namespace nimbo
