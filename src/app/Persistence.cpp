#include "app/Persistence.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "foundation/Ascii.h"
#include "foundation/FileSystem.h"
#include "foundation/RegistryHive.h"
#include "foundation/Resources.h"
#include "foundation/SettingsStore.h"
#include "foundation/XmlDocument.h"

namespace nimbo {

namespace {

// No validation, no external resources.
constexpr int kDocumentFlags = XmlDocument::NoValidation | XmlDocument::NoExternals;

constexpr const char16_t* kOncePath = u"Nimbo\\Once";
constexpr const char16_t* kAlwaysPath = u"Nimbo\\Always";
constexpr const char16_t* kItemsPath = u"Nimbo\\Items";

// "0x" and the value in upper-case hexadecimal, at least minDigits digits.
WideString HexText(uint32_t value, int minDigits) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "0x%0*X", minDigits, value);
    WideString text;
    text.AssignUtf8(digits);
    return text;
}

// Optional blanks, an optional "0x", then hexadecimal digits up to the first other
// character; 0 when there are none. Only the low 32 bits are kept.
uint32_t ParseHexText(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] | 0x20) == u'x')
        i += 2;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        char16_t c = text[i];
        const int digit = HexDigitValue(c);
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

bool IsBlank(const WideString& text) {
    for (char16_t c : text.View()) {
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n')
            return false;
    }
    return true;
}

// Stored minutes become seconds; a value too large for the field is held at its limit
// instead of wrapping into a nonsense interval.
int32_t MinutesToSeconds(int32_t minutes) {
    int64_t seconds = static_cast<int64_t>(minutes) * 60;
    if (seconds > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (seconds < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(seconds);
}

struct RegistryListContext {
    FeedList* feeds;
};

int AddRegistryFeed(const char16_t* name, uint32_t type, uint32_t dataSize, const uint8_t* data,
                    void* context) {
    // Only the read mark as a 32-bit number is a list entry; anything else under the key is
    // not ours to interpret.
    if (type != kRegDword || dataSize != 4 || !name)
        return 1;
    std::u16string_view text(name);
    // The colour text is what follows the last separator, as the writer appends it after the
    // url; the url keeps any separator it contains itself.
    size_t cut = text.rfind(kFeedNameSeparator);
    std::u16string_view url = cut == std::u16string_view::npos ? text : text.substr(0, cut);
    uint32_t colors = cut == std::u16string_view::npos ? 0 : ParseHexText(text.substr(cut + 1));
    if (url.empty())
        return 1;
    uint32_t crc;
    std::memcpy(&crc, data, sizeof crc);

    auto feed = std::make_unique<Feed>();
    feed->SetUrl(WideString(url.data(), static_cast<int>(url.size())));
    feed->colors = colors;
    feed->readCrc = crc;
    feed->newestCrc = crc;
    static_cast<RegistryListContext*>(context)->feeds->Append(feed.release());
    return 1;
}

struct FileListContext {
    FeedList* feeds;
};

int AddFileFeed(int isAttribute, const XmlNode& node, const WideString& name, const WideString& value,
                void* context, XmlDocument& document) {
    // Every attribute and child of the list counts whatever its name, but layout white
    // space and comments between the elements are not feeds.
    if (name.Compare(u"#comment") == 0 || IsBlank(value))
        return 0;
    FeedList& feeds = *static_cast<FileListContext*>(context)->feeds;
    uint32_t crc = 0;
    uint32_t colors = 0;
    if (!isAttribute) {
        crc = static_cast<uint32_t>(document.GetHexNumber(u"CRC", 0, node));
        colors = static_cast<uint32_t>(document.GetHexNumber(u"Color", 0, node));
    }
    ExclusiveLock lock(feeds);
    if (feeds.FindFeed(value.Text()))
        return 0;
    auto feed = std::make_unique<Feed>();
    feed->SetUrl(WideString(value));
    feed->readCrc = crc;
    feed->newestCrc = crc;
    feed->colors = colors;
    feeds.Append(feed.release());
    return 0;
}

// The entries AddFileFeed would take from the file's list.
int CountFileFeed(int, const XmlNode&, const WideString& name, const WideString& value, void* context,
                  XmlDocument&) {
    if (name.Compare(u"#comment") != 0 && !IsBlank(value))
        ++*static_cast<int*>(context);
    return 0;
}

bool HoldsList(XmlDocument& document) {
    int entries = 0;
    document.Enumerate(kItemsPath, CountFileFeed, &entries);
    return entries > 0;
}

bool ReadBytes(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

uint16_t DefaultStoredLanguage() {
    uint16_t language = UserDefaultLanguage();
    if (PrimaryLanguage(language) == 0 && language >= 6144)
        language = LanguageEnglishNeutral;
    return language;
}

Persistence::Persistence(FeedList& feeds, AppState& state, SettingsStore& store)
    : feeds_(feeds), state_(state), store_(store) {}

WideString Persistence::DataFolder() {
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = home && home[0] == '/' ? home : g_get_home_dir();
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        base += "/.local/share";
    }
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    WideString folder;
    folder.AssignUtf8(base + "/Quillfen/Nimbo");
    return folder;
}

WideString Persistence::SettingsFolder() const {
    return state_.settingsPath.IsEmpty() ? DataFolder() : state_.settingsPath;
}

WideString Persistence::SettingsFilePath() const {
    WideString path = SettingsFolder();
    AppendBackslash(path);
    path.Append(kSettingsFileName);
    return path;
}

WideString Persistence::BrokenFilePath() const {
    WideString path = SettingsFilePath();
    path.Append(u".broken");
    return path;
}

WideString Persistence::UnloadedFilePath() const {
    WideString path = SettingsFilePath();
    path.Append(u".unloaded");
    return path;
}

int KeepFileAside(const WideString& path, const WideString& base) {
    std::string source = NativePath(path.Text());
    std::string bytes;
    if (source.empty() || !ReadBytes(source, bytes))
        return 0;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        WideString name(base);
        if (attempt > 1) {
            WideString number;
            number.AssignUtf8("." + std::to_string(attempt));
            name.Append(number);
        }
        std::string target = NativePath(name.Text());
        struct stat info;
        if (lstat(target.c_str(), &info) == 0) {
            std::string kept;
            if (S_ISREG(info.st_mode) && ReadBytes(target, kept) && kept == bytes)
                return 1;
            continue;
        }
        // A second name for the same file costs nothing; where links are refused, a copy.
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 1;
        if (errno == EEXIST)
            continue;
        return ReplaceFileAtomically(name.Text(), bytes.data(), bytes.size()) == 1 ? 1 : 0;
    }
    return 0;
}

WideString Persistence::FeedsKeyPath() const {
    WideString path(store_.KeyPath());
    path.AppendWithSeparator(kFeedsSubkey, u"\\");
    return path;
}

void Persistence::LoadRegistrySettings() {
    if (RegistryHive* root = store_.Root()) {
        RegistryListContext context{&feeds_};
        RegistryKey::EnumerateValues(*root, FeedsKeyPath().Text(), 4, AddRegistryFeed, &context);
    }

    state_.ReplaceOptionFlags(static_cast<uint32_t>(store_.ReadNumber(u"Flags", 0)));

    int32_t interval = static_cast<int32_t>(store_.ReadNumber(u"AutoCheck", 0));
    state_.checkInterval = interval;
    state_.checkCountdown = interval;
    if (!state_.HasFlag(AppState::FlagIntervalSeconds)) {
        // Older versions stored minutes; the next save writes seconds.
        state_.checkInterval = MinutesToSeconds(state_.checkInterval);
        state_.checkCountdown = MinutesToSeconds(state_.checkCountdown);
        state_.SetFlags(AppState::FlagIntervalSeconds);
    }

    state_.fontSize = static_cast<int32_t>(store_.ReadNumber(u"FontSize", 10));
    state_.language = static_cast<uint16_t>(store_.ReadNumber(u"Language", DefaultStoredLanguage()));
    state_.filterColor = static_cast<int32_t>(store_.ReadNumber(u"FilterColor", ~uint64_t{0}));

    store_.ReadString(u"SettingsPath", state_.settingsPath, u"");
    store_.ReadString(u"WebDAVServer", state_.webDavServer, u"");
    // The WebDAV account is a secret: the Secret Service may keep the start waiting, so it
    // is read only once a remote location needs it (LoadSecrets).
}

void Persistence::LoadSecrets() {
    if (SecretsLoaded())
        return;
    WideString user;
    WideString password;
    int found = ReadWebDavCredentials(user, password);
    AdoptSecrets(user, password, found);
}

int Persistence::ReadWebDavCredentials(WideString& user, WideString& password) {
    int found = 0;
    if (store_.ReadSecret(u"WebDAVUser", user, u""))
        found |= kUserFound;
    if (store_.ReadSecret(u"WebDAVPassword", password, u""))
        found |= kPasswordFound;
    return found;
}

void Persistence::AdoptSecrets(const WideString& user, const WideString& password, int found) {
    // What was not found is unknown, not empty: an empty value written back would remove the
    // secret a locked keyring still holds.
    if ((found & kUserFound) && !(loadedSecrets_ & kUserFound))
        state_.webDavUser.Assign(user);
    if ((found & kPasswordFound) && !(loadedSecrets_ & kPasswordFound))
        state_.webDavPassword.Assign(password);
    loadedSecrets_ |= found & (kUserFound | kPasswordFound);
}

void Persistence::CancelSecretCalls() {
    store_.CancelSecretCalls();
}

int Persistence::LoadSettingsFile() {
    XmlDocument document;
    if (!document.Create(kDocumentFlags))
        return 0;
    WideString path = SettingsFilePath();
    if (!document.LoadFile(path.Text()))
        return 0;
    uint64_t once = document.GetNumber(kOncePath, 0);
    uint64_t always = document.GetNumber(kAlwaysPath, 0);
    if (once == 0 && always == 0)
        return 0;

    feeds_.Clear();
    FileListContext context{&feeds_};
    document.Enumerate(kItemsPath, AddFileFeed, &context);
    listFile_ = path;

    // A one-time import is done; the list is written back with "Always" at the next save.
    if (document.SetNumber(kOncePath, 0))
        document.SaveFile(path.Text());
    return 1;
}

int Persistence::SaveSettingsFile() {
    XmlDocument document;
    if (!document.Create(kDocumentFlags))
        return 0;
    WideString path = SettingsFilePath();
    // The data folder is the program's own; a chosen folder that is missing is not made (the
    // registry takes the list instead).
    if (state_.settingsPath.IsEmpty())
        CreateFolderPath(path.Text(), true);

    XmlNode root;
    if (document.LoadFile(path.Text())) {
        // A list this run did not load (one without "Always" or "Once", written by hand or by
        // another program, or one in a folder chosen since the start) goes beside first.
        if (path.Compare(listFile_.Text()) != 0 && HoldsList(document) &&
            !KeepFileAside(path, UnloadedFilePath()))
            return 0;
        root = document.FindOrCreate(u"Nimbo");
        XmlNode oldItems = document.FindOrCreate(kItemsPath);
        if (!root || !oldItems || !document.RemoveChild(root, oldItems))
            return 0;
        // Loading reads the first list only, so a second one left in a hand-merged file
        // would come back in place of the list written now.
        while (document.GetValue(kItemsPath, nullptr)) {
            oldItems = document.FindOrCreate(kItemsPath);
            if (!oldItems || !document.RemoveChild(root, oldItems))
                return 0;
        }
    } else {
        // A file that is there but cannot be read is kept beside the fresh one rather than
        // overwritten; when it cannot be moved, the list goes to the registry instead.
        if (FileExists(path.Text()) && !KeepFileAside(path, BrokenFilePath()))
            return 0;
        document.Create(kDocumentFlags);
        document.AppendElement(XmlNode(), u"Nimbo", u"", &root);
    }
    if (!root)
        return 0;

    XmlNode items;
    if (!document.AppendElement(root, u"Items", u"", &items))
        return 0;
    {
        // An element that could not be written would silently drop feeds from the file, so
        // the save then counts as failed and the registry gets the whole list.
        SharedLock lock(feeds_);
        for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed)) {
            if (feed->IsPseudoFeed())
                continue;
            XmlNode element;
            if (!document.AppendElement(items, u"URL", feed->Url().Text(), &element) ||
                !document.SetAttribute(element, u"CRC", HexText(feed->readCrc, 1).Text()) ||
                !document.SetAttribute(element, u"Color", HexText(feed->colors, 1).Text()))
                return 0;
        }
    }
    if (!document.SetNumber(kAlwaysPath, 1))
        return 0;
    if (!document.SaveFile(path.Text()))
        return 0;
    listFile_ = path;
    return 1;
}

int Persistence::WriteRegistryFeedList() {
    RegistryHive* root = store_.Root();
    if (!root)
        return 0;
    WideString keyPath = FeedsKeyPath();
    RegistryKey key;
    if (!key.Create(*root, keyPath.Text()))
        return 0;
    int result = 1;
    SharedLock lock(feeds_);
    for (Feed* feed = feeds_.First(); feed; feed = FeedList::Next(feed)) {
        if (feed->IsPseudoFeed())
            continue;
        WideString name(feed->Url());
        name.AppendChar(kFeedNameSeparator);
        name.Append(HexText(feed->colors, 8));
        if (!key.SetDword(name.Text(), feed->readCrc))
            result = 0;
    }
    key.Close();
    // The key itself exists, so the options are written even when a value was refused.
    return result ? 1 : -1;
}

int Persistence::WriteOptions() {
    int ok = 1;
    ok &= store_.WriteNumber(u"Flags", state_.Flags() & AppState::OptionMask);
    ok &= store_.WriteNumber(u"AutoCheck", static_cast<uint64_t>(static_cast<int64_t>(state_.checkInterval)));
    ok &= store_.WriteNumber(u"FontSize", static_cast<uint64_t>(static_cast<int64_t>(state_.fontSize)));
    ok &= store_.WriteNumber(u"Language", state_.language);
    ok &= store_.WriteNumber(u"FilterColor", static_cast<uint64_t>(static_cast<int64_t>(state_.filterColor)));
    ok &= store_.WriteString(u"SettingsPath", state_.settingsPath.Text());
    ok &= store_.WriteString(u"WebDAVServer", state_.webDavServer.Text());
    // A secret that was never read is left as it is stored, unless this run gave it a value.
    if ((loadedSecrets_ & kUserFound) || !state_.webDavUser.IsEmpty())
        ok &= store_.WriteSecret(u"WebDAVUser", state_.webDavUser.Text());
    if ((loadedSecrets_ & kPasswordFound) || !state_.webDavPassword.IsEmpty())
        ok &= store_.WriteSecret(u"WebDAVPassword", state_.webDavPassword.Text());
    return ok;
}

int Persistence::SaveAll() {
    RegistryHive* root = store_.Root();
    // The registry list is dropped only once the file holds the list, so that no moment
    // exists in which neither store has it.
    if (SaveSettingsFile()) {
        if (root)
            RegistryKey::DeleteKeyTree(*root, FeedsKeyPath().Text());
        return WriteOptions();
    }
    if (root)
        RegistryKey::DeleteKeyTree(*root, FeedsKeyPath().Text());
    int list = WriteRegistryFeedList();
    if (list == 0)
        return 0;
    int options = WriteOptions();
    return list == 1 && options ? 1 : 0;
}

int Persistence::ReadDropboxRefreshToken(WideString& out) {
    return store_.ReadSecret(u"DropboxRefreshToken", out, u"");
}

int Persistence::WriteDropboxRefreshToken(const char16_t* token) {
    return store_.WriteSecret(u"DropboxRefreshToken", token);
}

}  // namespace nimbo
