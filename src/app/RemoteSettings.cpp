#include "app/RemoteSettings.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/Persistence.h"
#include "foundation/FileSystem.h"
#include "foundation/XmlDocument.h"
#include "remote/DropboxClient.h"
#include "remote/WebDavClient.h"

namespace nimbo {

namespace {

// The partial file must not exist before a download: the WebDAV client counts an existing
// local file as already downloaded.
bool ClearPartialFile() {
    return !FileExists(kPartialFileName) || DeleteFileForce(kPartialFileName);
}

// Keeps the current local copy as the backup without ever leaving "Nimbo.xml" missing: the
// backup is a second name for the same file (or a copy where links are refused), and the
// download is then renamed over "Nimbo.xml".
bool KeepBackup() {
    if (!FileExists(kSettingsFileName))
        return true;
    if (FileExists(kBackupFileName) && !DeleteFileForce(kBackupFileName))
        return false;
    std::string local = NativePath(kSettingsFileName);
    if (::link(local.c_str(), NativePath(kBackupFileName).c_str()) == 0)
        return true;
    std::ifstream in(local, std::ios::binary);
    if (!in)
        return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    return ReplaceFileAtomically(kBackupFileName, bytes.data(), bytes.size()) == 1;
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

RemoteSettings::RemoteSettings(AppState& state, Persistence& persistence, DropboxClient& dropbox)
    : state_(state), persistence_(persistence), dropbox_(dropbox) {}

void RemoteSettings::AllowUpload(uint32_t location) {
    synced_ |= location;
    state_.SetFlags(AppState::StateRemoteSync);
}

void RemoteSettings::DropboxAuthorized() {
    AllowUpload(AppState::FlagDropbox);
}

void RemoteSettings::FetchRemoteSettings() {
    if (state_.HasFlag(AppState::FlagWebDav))
        FetchFromWebDav();
    if (state_.HasFlag(AppState::FlagDropbox))
        FetchFromDropbox();
}

int RemoteSettings::InstallDownloadedFile() {
    // A body that is no settings file (an error page, a cut-off transfer) would load as an
    // empty list and be sent back over the remote copy at exit.
    if (!IsSettingsFile(kPartialFileName) || !KeepBackup()) {
        DeleteFileForce(kPartialFileName);
        return 0;
    }
    if (std::rename(NativePath(kPartialFileName).c_str(), NativePath(kSettingsFileName).c_str()) != 0) {
        DeleteFileForce(kPartialFileName);
        return 0;
    }
    return 1;
}

void RemoteSettings::FetchFromWebDav() {
    state_.settingsPath.Assign(u"");
    WebDavServerParts parts;
    if (!SplitWebDavServer(state_.webDavServer, parts))
        return;
    WebDavClient client;
    if (!client.Connect(parts.baseUrl.Text(), parts.path.Text(), state_.webDavUser.Text(),
                        state_.webDavPassword.Text())) {
        client.Disconnect();
        return;
    }
    std::unique_ptr<WebDavItem> item = client.OpenFolder(u"/", kRemoteSettingsName);
    if (item && ClearPartialFile()) {
        int downloadResult = kWebDavDownloadFailed;
        if (client.DownloadItem(item.get(), kPartialFileName, &downloadResult)) {
            if (InstallDownloadedFile())
                AllowUpload(AppState::FlagWebDav);
        } else {
            DeleteFileForce(kPartialFileName);
            if (downloadResult == kWebDavDownloadNotFound)
                AllowUpload(AppState::FlagWebDav);
        }
    }
    item.reset();
    client.Disconnect();
}

void RemoteSettings::FetchFromDropbox() {
    state_.settingsPath.Assign(u"");
    if (!ClearPartialFile())
        return;
    // Stays 0 when no request could be made (no token, no network): that is no permission.
    int downloadResult = 0;
    if (dropbox_.DownloadFile(kPartialFileName, kDropboxSettingsPath, downloadResult)) {
        if (InstallDownloadedFile())
            AllowUpload(AppState::FlagDropbox);
        return;
    }
    if (FileExists(kPartialFileName))
        DeleteFileForce(kPartialFileName);
    if (downloadResult == kDropboxDownloadNotFound)
        AllowUpload(AppState::FlagDropbox);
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
                if (folder)
                    uploaded = client.UploadItem(folder.get(), file.Text(), kRemoteSettingsName);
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
