#pragma once

#include <cstdint>

#include "foundation/WideString.h"
#include "model/AppState.h"
#include "model/FeedList.h"

namespace nimbo {

class SettingsStore;

// The program's key below the user's registry root, and the file that normally holds the
// feed list.
inline constexpr const char16_t* kSettingsKeyPath = u"Software\\Quillfen\\Nimbo";
inline constexpr const char16_t* kFeedsSubkey = u"Feeds";
inline constexpr const char16_t* kSettingsFileName = u"Nimbo.xml";
// Separates a feed's url from its colour text in the names of the registry fallback list.
inline constexpr char16_t kFeedNameSeparator = u'\u00A7';

// Options and the feed list between runs. The options live in the settings store; the feed
// list lives in Nimbo.xml (in the chosen folder, else the data folder) and falls back to the
// store's "Feeds" subkey while the file cannot be written. A list in the file that this run
// did not load is never overwritten: it is kept beside as Nimbo.xml.unloaded first.
// Secrets (the WebDAV account, the Dropbox token) are read only when asked for, never with
// the other options. Everything here runs on the main thread unless said otherwise.
class Persistence {
public:
    Persistence(FeedList& feeds, AppState& state, SettingsStore& store);

    // Options and the registry feed list, at start-up (flags were just cleared). No secret is
    // read.
    void LoadRegistrySettings();
    // The feed list from Nimbo.xml; it replaces the registry list when the file says so
    // ("Always" or "Once" non-zero). 1 when the file's list was taken.
    int LoadSettingsFile();
    // 1 when Nimbo.xml was written with the whole list.
    int SaveSettingsFile();
    // The list to Nimbo.xml (or the registry fallback) and then every option. 1 when all of
    // it was written; 0 when the list went nowhere, in which case no option was written.
    // A secret is written once it was read, or when it was given a value in this run.
    int SaveAll();

    // Where the settings file lives when no folder is chosen, wherever the program was
    // started: $XDG_DATA_HOME/Quillfen/Nimbo, with ~/.local/share for an unset or relative
    // $XDG_DATA_HOME. Not created here. Any thread.
    static WideString DataFolder();
    // settingsPath, or the data folder when it is empty.
    WideString SettingsFolder() const;
    // The local copy of the settings file: the settings folder and "Nimbo.xml" joined with
    // one slash.
    WideString SettingsFilePath() const;
    // Where a settings file that could not be read is kept before a fresh one replaces it.
    WideString BrokenFilePath() const;
    // Where a settings file whose list was not loaded is kept before a save replaces it.
    WideString UnloadedFilePath() const;

    // The WebDAV user name and password into the options, from the protected registry value
    // or the Secret Service. A secret found is read once per run; one that was not found (none
    // stored, or a keyring left locked) is asked for again at the next call and, until it is
    // found, is written only once the run gives it a value.
    void LoadSecrets();
    static constexpr int kUserFound = 1;
    static constexpr int kPasswordFound = 2;
    bool SecretsLoaded() const { return loadedSecrets_ == (kUserFound | kPasswordFound); }
    // The secrets LoadSecrets would read, without touching the options, for a worker thread:
    // kUserFound and kPasswordFound for those found. The main thread hands them to the
    // options with AdoptSecrets.
    int ReadWebDavCredentials(WideString& user, WideString& password);
    void AdoptSecrets(const WideString& user, const WideString& password, int found);
    // Ends a Secret Service call in progress (an unlock prompt nobody answers) at once. Any
    // thread.
    void CancelSecretCalls();

    // The Dropbox refresh token is a secret like the WebDAV credentials: the protected
    // registry value while the Secret Service has not taken it, else the service. Reading
    // gives 1 when a token was found. Any thread.
    int ReadDropboxRefreshToken(WideString& out);
    int WriteDropboxRefreshToken(const char16_t* token);

private:
    WideString FeedsKeyPath() const;
    int WriteRegistryFeedList();
    int WriteOptions();

    FeedList& feeds_;
    AppState& state_;
    SettingsStore& store_;
    // The file whose list the program holds: the one loaded, or the one last written.
    WideString listFile_;
    int loadedSecrets_ = 0;  // kUserFound, kPasswordFound
};

// Keeps the file at path under the first free name of base, base.2, base.3, ... without
// removing it (a file of the same bytes under one of those names counts as kept). 1 when it
// is kept.
int KeepFileAside(const WideString& path, const WideString& base);

// The language used when none is stored: the user's default language, with English for an
// id that has no primary language and lies at 6144 or above.
uint16_t DefaultStoredLanguage();

}  // namespace nimbo
