#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/WideString.h"
#include "model/AppState.h"

namespace nimbo {

class DropboxClient;
class Persistence;

// The local names next to the settings file while it lives on Dropbox or WebDAV: the previous
// local copy is kept as the backup; a download lands in the partial file first.
inline constexpr const char16_t* kBackupFileName = u"Nimbo_Backup.xml";
inline constexpr const char16_t* kPartialFileName = u"Nimbo.xml.part";
inline constexpr const char16_t* kRemoteSettingsName = u"Nimbo.xml";
inline constexpr const char16_t* kDropboxSettingsPath = u"/Nimbo.xml";

// A "webDavServer" text split for WebDavClient::Connect. Without a scheme the text counts as
// plain HTTP; a port after the host is kept, user name and password written before the host
// are dropped (the credentials have their own fields); an empty path is "/".
struct WebDavServerParts {
    WideString baseUrl;  // scheme "://" host [":" port]
    WideString path;     // the folder on the server, starting with '/'
};
// 0 when the text names no host.
int SplitWebDavServer(const WideString& server, WebDavServerParts& out);

// 1 when the file is one the settings loader takes: well-formed XML whose "Once" or "Always"
// is set. Only such a file replaces the local list or is sent to the remote copy.
int IsSettingsFile(const char16_t* path);

// Fetches the remote copy of the settings file into the local "Nimbo.xml" (in the data
// folder) at start-up and sends the local file back at exit. The upload happens only while
// StateRemoteSync is set, and only to a location that allowed it during this run (its copy was
// fetched, it had none yet, or Dropbox was just authorized): the remote list is never
// overwritten by a list that did not come from it. Every failure leaves the local "Nimbo.xml"
// as it was. The secrets a location needs (the WebDAV account, the Dropbox token) are read by
// the fetch itself, so a start without a remote location never asks the Secret Service.
class RemoteSettings {
public:
    RemoteSettings(AppState& state, Persistence& persistence, DropboxClient& dropbox);
    // A fetch still running is stopped and waited for; its outcome is dropped.
    ~RemoteSettings();
    RemoteSettings(const RemoteSettings&) = delete;
    RemoteSettings& operator=(const RemoteSettings&) = delete;

    // Start-up, before the local list is loaded: 1 when WebDAV or Dropbox is chosen. The
    // local copy of a remote list is the one in the data folder, so settingsPath is emptied.
    int PrepareFetch();
    // Start-up, once the window shows: the fetch for the locations chosen now runs on a worker
    // thread, which also reads the secrets they need. done runs on the main thread once,
    // after the outcome was applied, with 1 when the remote copy replaced the local file (its
    // list is to be loaded). Main thread.
    void StartFetch(std::function<void(int installed)> done);
    // Waits for a started fetch, keeping the main loop turning, and applies its outcome (done
    // runs). -1 when no fetch was waiting to be finished, else what done was given.
    int FinishFetch();
    // Ends at once whatever in a started fetch waits for the user (a keyring's unlock prompt),
    // so that FinishFetch returns soon; the fetch then reads no secret and fetches nothing
    // more. For the end of the program. Main thread.
    void StopFetch();
    bool Fetching() const { return pending_ != nullptr; }

    // PrepareFetch, the fetch and its outcome at once on the calling thread. Runs for WebDAV,
    // then for Dropbox (both when both flags are set). Shows nothing.
    void FetchRemoteSettings();
    // Exit, after SaveAll: the local settings file (settingsPath in force now) becomes the
    // remote "Nimbo.xml". 1 when every upload that was due succeeded and there was one.
    int UploadRemoteSettings();
    // A successful Dropbox authorization: the local list may go to Dropbox at exit.
    void DropboxAuthorized();

    // The locations (FlagWebDav, FlagDropbox) the exit upload may write to.
    uint32_t SyncedLocations() const { return synced_; }

private:
    struct FetchJob;
    struct PendingFetch;

    FetchJob MakeJob();
    // Any thread: touches neither the options nor the list.
    void RunFetch(FetchJob& job, const std::atomic<bool>* stop);
    void FetchFromWebDav(FetchJob& job);
    void FetchFromDropbox(FetchJob& job);
    void ApplyFetch(const FetchJob& job);
    void AllowUpload(uint32_t location);
    static int OnFetchEnded(void* pending);

    AppState& state_;
    Persistence& persistence_;
    DropboxClient& dropbox_;
    uint32_t synced_ = 0;
    std::shared_ptr<PendingFetch> pending_;
    bool finishing_ = false;
};

}  // namespace nimbo
