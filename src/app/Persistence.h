#pragma once

#include <cstdint>

#include "app/AppState.h"
#include "app/FeedList.h"
#include "foundation/WideString.h"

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
// list lives in Nimbo.xml and falls back to the store's "Feeds" subkey while the file
// cannot be written. Everything here runs on the main thread.
class Persistence {
public:
    Persistence(FeedList& feeds, AppState& state, SettingsStore& store);

    // Options and the registry feed list, at start-up (flags were just cleared).
    void LoadRegistrySettings();
    // The feed list from Nimbo.xml; it replaces the registry list when the file says so
    // ("Always" or "Once" non-zero). 1 when the file's list was taken.
    int LoadSettingsFile();
    // 1 when Nimbo.xml was written with the whole list.
    int SaveSettingsFile();
    // The list to Nimbo.xml (or the registry fallback) and then every option. 1 when all of
    // it was written; 0 when the list went nowhere, in which case no option was written.
    int SaveAll();

    // The local copy of the settings file: settingsPath and "Nimbo.xml" joined with a slash,
    // or the bare name (the current folder) when settingsPath is empty.
    WideString SettingsFilePath() const;
    // Where a settings file that could not be read is kept before a fresh one replaces it.
    WideString BrokenFilePath() const;

    // The Dropbox refresh token is a secret like the WebDAV credentials: the Secret Service
    // first, the protected registry value when none answers.
    int ReadDropboxRefreshToken(WideString& out);
    int WriteDropboxRefreshToken(const char16_t* token);

private:
    WideString FeedsKeyPath() const;
    int WriteRegistryFeedList();
    int WriteOptions();

    FeedList& feeds_;
    AppState& state_;
    SettingsStore& store_;
};

// The language used when none is stored: the user's default language, with English for an
// id that has no primary language and lies at 6144 or above.
uint16_t DefaultStoredLanguage();

}  // namespace nimbo
