#pragma once

#include <cstdint>

#include "app/AppState.h"
#include "foundation/WideString.h"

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

// Fetches the remote copy of the settings file into the local "Nimbo.xml" at start-up and
// sends the local file back at exit. The upload happens only while StateRemoteSync is set,
// and only to a location that allowed it during this run (its copy was fetched, it had none
// yet, or Dropbox was just authorized): the remote list is never overwritten by a list that
// did not come from it. Every failure leaves the local "Nimbo.xml" as it was.
class RemoteSettings {
public:
    RemoteSettings(AppState& state, Persistence& persistence, DropboxClient& dropbox);
    RemoteSettings(const RemoteSettings&) = delete;
    RemoteSettings& operator=(const RemoteSettings&) = delete;

    // Start-up, before the settings file is loaded. Runs for WebDAV, then for Dropbox (both
    // when both flags are set); empties settingsPath for either. Shows nothing.
    void FetchRemoteSettings();
    // Exit, after SaveAll: the local settings file (settingsPath in force now) becomes the
    // remote "Nimbo.xml". 1 when every upload that was due succeeded and there was one.
    int UploadRemoteSettings();
    // A successful Dropbox authorization: the local list may go to Dropbox at exit.
    void DropboxAuthorized();

    // The locations (FlagWebDav, FlagDropbox) the exit upload may write to.
    uint32_t SyncedLocations() const { return synced_; }

private:
    void FetchFromWebDav();
    void FetchFromDropbox();
    // After a download into the partial file: the file replaces the local copy when it is a
    // settings file and the previous copy was kept as the backup; 1 when installed.
    int InstallDownloadedFile();
    void AllowUpload(uint32_t location);

    AppState& state_;
    Persistence& persistence_;
    DropboxClient& dropbox_;
    uint32_t synced_ = 0;
};

}  // namespace nimbo
