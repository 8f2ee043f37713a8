/*
 * Turns locale settings into 16-bit language ids and keeps a process-wide table of resource bytes
 * keyed by type, name and language. Locale names come from the environment or from the system's
 * configuration files and are mapped to ids through ICU. A localized lookup joins both halves: it
 * resolves the special ids first, then tries a chain of fallback languages in the table until one
 * yields bytes. The table fills itself with the built-in text resources on first use, and since it
 * only ever grows, lookups can return plain pointers into it.
 */
#include "foundation/Resources.h"

#include <unicode/uloc.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "foundation/StringTableData.h"

namespace nimbo {

// --- Language ids ---

namespace {

struct CarriedLanguage {
    uint16_t id;
    const char16_t* flag;
};

// In the order of the language cycle: each entry moves on to the next, the last to the first.
constexpr std::array<CarriedLanguage, 10> kCarried = {{
    {1031, u"IDR_DE"},
    {1036, u"IDR_FR"},
    {1043, u"IDR_NL"},
    {1040, u"IDR_IT"},
    {1053, u"IDR_SE"},
    {1032, u"IDR_GR"},
    {1049, u"IDR_RU"},
    {1045, u"IDR_PL"},
    {2052, u"IDR_CN"},
    {2057, u"IDR_EN"},
}};

// Derived from kCarried so that both keep the same order; its static storage also keeps the span
// returned by CarriedLanguages valid.
constexpr std::array<uint16_t, 10> kCarriedIds = [] {
    std::array<uint16_t, 10> ids{};
    for (size_t i = 0; i < kCarried.size(); ++i) {
        ids[i] = kCarried[i].id;
    }
    return ids;
}();

int CarriedIndex(uint16_t language) {
    for (size_t i = 0; i < kCarried.size(); ++i) {
        if (kCarried[i].id == language) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string Trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    size_t end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// A file that cannot be opened reads as empty, so the caller treats it like one without a LANG
// line.
std::string ReadSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// LANG of the system's locale configuration, read once: it does not change while we run.
const std::string& SystemLocaleName() {
    static const std::string name = [] {
        for (const char* path : {"/etc/default/locale", "/etc/locale.conf"}) {
            std::string value = LocaleNameFromConfig(ReadSmallFile(path));
            if (!value.empty()) {
                return value;
            }
        }
        return std::string();
    }();
    return name;
}

}  // namespace

uint16_t LanguageFromLocaleName(std::string_view locale) {
    // The charset says nothing about the language and confuses ICU ("de_DE.UTF-8" would
    // give plain German); the modifier ("@latin", "@valencia") does name a variant.
    std::string name(locale.substr(0, locale.find_first_of(".@")));
    // Searched in the full locale because name is already cut at the first '.' or '@'. For
    // "sr_RS.UTF-8@latin", name is "sr_RS" and becomes "sr_RS@latin" below.
    size_t at = locale.find('@');
    if (name.empty() || name == "C" || name == "POSIX") {
        return LanguageEnglishNeutral;
    }
    if (at != std::string_view::npos) {
        name.append(locale.substr(at));
    }
    char canonical[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_canonicalize(name.c_str(), canonical, sizeof canonical, &status);
    // ICU reports a result that exactly fills the buffer as a warning, not a failure, yet it has
    // no terminating zero and uloc_getLCID would read past its end.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        return LanguageEnglishNeutral;
    }
    return LanguageFromLcid(uloc_getLCID(canonical));
}

uint16_t LanguageFromLcid(uint32_t lcid) {
    // A locale id carries a sort id above the language id; only the language matters here.
    uint16_t language = static_cast<uint16_t>(lcid & 0xFFFF);
    // No id at all, a value that would read as one of the special ids (they all have primary
    // language 0), or a neutral id above 6143: English, neutral.
    if (PrimaryLanguage(language) == 0) {
        return LanguageEnglishNeutral;
    }
    return language;
}

std::string UserLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // A variable that is set but empty counts as unset, so the next one gets its turn.
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

std::string LocaleNameFromConfig(std::string_view fileText) {
    std::string found;
    size_t start = 0;
    // After the last line start becomes size + 1, which ends the loop. With "<=" an empty text, or
    // the empty rest after a final newline, simply passes through as one empty line.
    while (start <= fileText.size()) {
        size_t end = fileText.find('\n', start);
        std::string line = Trim(fileText.substr(start, end == std::string_view::npos ? end : end - start));
        start = end == std::string_view::npos ? fileText.size() + 1 : end + 1;
        if (line.rfind("export ", 0) == 0) {
            line = Trim(std::string_view(line).substr(7));
        }
        // The match includes the '=' and must be at the start of the line, so "LANGUAGE=de" and
        // "#LANG=de_DE" are both passed over.
        if (line.rfind("LANG=", 0) != 0) {
            continue;
        }
        std::string value = line.substr(5);
        // The trailing comment has to go before the quotes are looked at: in `LANG="de_DE" # note`
        // the closing quote is the last character only once the comment is cut.
        size_t comment = value.find(" #");
        if (comment != std::string::npos) {
            value = Trim(value.substr(0, comment));
        }
        // The size check keeps a lone quote character from being taken as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        found = value;  // the last assignment wins, as when the file is sourced
    }
    return found;
}

uint16_t UserDefaultLanguage() {
    return LanguageFromLocaleName(UserLocaleName());
}

uint16_t SystemDefaultLanguage() {
    const std::string& name = SystemLocaleName();
    return name.empty() ? UserDefaultLanguage() : LanguageFromLocaleName(name);
}

uint16_t SystemUiLanguage() {
    return SystemDefaultLanguage();
}

// One step is enough: the default languages come out of LanguageFromLocaleName, which never
// returns an id with primary language 0, so the result is not itself a special id.
uint16_t ResolveLanguage(uint16_t language) {
    switch (language) {
        case LanguageUserDefault:
            return UserDefaultLanguage();
        case LanguageSystemDefault:
            return SystemDefaultLanguage();
        case LanguageSystemUi:
            return SystemUiLanguage();
        default:
            return language;
    }
}

std::span<const uint16_t> CarriedLanguages() {
    return kCarriedIds;
}

const char16_t* LanguageFlagImage(uint16_t language) {
    int index = CarriedIndex(language);
    return index < 0 ? u"IDR_EN" : kCarried[static_cast<size_t>(index)].flag;
}

uint16_t NextLanguage(uint16_t language) {
    int index = CarriedIndex(language);
    // The modulo closes the cycle: 2057 sits at index 9, (9 + 1) % 10 is 0, and the next language
    // is 1031.
    return index < 0 ? kCarried[0].id : kCarried[(static_cast<size_t>(index) + 1) % kCarried.size()].id;
}

// --- Resource keys ---

ResourceKey::ResourceKey(const char16_t* name) : ResourceKey(std::u16string_view(name ? name : u"")) {}

// A key ends up either with an id and an empty name, or with id -1 and a folded name. Because
// folding happens here, the defaulted comparison ignores ASCII case, and "#6" equals the key built
// from the integer 6. A lone "#", "#12a" and "#70000" stay names.
ResourceKey::ResourceKey(std::u16string_view name) {
    if (name.size() > 1 && name[0] == u'#') {
        int id = 0;
        for (char16_t unit : name.substr(1)) {
            // Testing the range before each further digit keeps the int from overflowing: id is at
            // most 65535 when multiplied, so it never exceeds 655359.
            if (unit < u'0' || unit > u'9' || id > 0xFFFF) {
                id = -1;
                break;
            }
            id = id * 10 + (unit - u'0');
        }
        if (id >= 0 && id <= 0xFFFF) {
            id_ = id;
            return;
        }
    }
    name_.reserve(name.size());
    for (char16_t unit : name) {
        name_.push_back(unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit);
    }
}

// --- Resource table ---

namespace {

// A null or empty name and a negative integer id all leave id -1 with an empty name, and are
// refused here.
bool IsValidKey(const ResourceKey& key) {
    return key.IsId() ? key.Id() <= 0xFFFF : !key.FoldedName().empty();
}

class ResourceTable {
public:
    ResourceTable() {
        for (BuiltInResource& resource : BuiltInTextResources()) {
            AddOwned(resource.type, resource.name, resource.language, std::move(resource.bytes));
        }
    }

    int Add(const ResourceKey& type, const ResourceKey& name, uint16_t language, const void* data,
            size_t size) {
        // Null data is accepted with size 0. Such an entry occupies its key, so a later
        // registration fails, although Find reports it as none.
        if (!IsValidKey(type) || !IsValidKey(name) || (data == nullptr && size != 0)) {
            return 0;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        return AddOwned(type, name, language, std::vector<uint8_t>(bytes, bytes + size));
    }

    // The returned pointer is used after the lock is released; that holds because each byte vector
    // is const, sits in its own heap allocation and stays in the map.
    ResourceData Find(const ResourceKey& type, const ResourceKey& name, uint16_t language) const {
        std::shared_lock lock(mutex_);
        auto found = entries_.find(Key{type, name, language});
        if (found == entries_.end() || found->second->empty()) {
            return {};
        }
        return ResourceData{found->second->data(), found->second->size()};
    }

private:
    using Key = std::tuple<ResourceKey, ResourceKey, uint16_t>;

    int AddOwned(const ResourceKey& type, const ResourceKey& name, uint16_t language,
                 std::vector<uint8_t> bytes) {
        // The exclusive lock must span both the insertion and the assignment below: in between,
        // the entry holds a null pointer, which Find would dereference.
        std::unique_lock lock(mutex_);
        // Entries are never replaced or removed: callers hold on to the data.
        auto [it, inserted] = entries_.try_emplace(Key{type, name, language});
        if (!inserted) {
            return 0;
        }
        it->second = std::make_unique<const std::vector<uint8_t>>(std::move(bytes));
        return 1;
    }

    mutable std::shared_mutex mutex_;
    std::map<Key, std::unique_ptr<const std::vector<uint8_t>>> entries_;
};

ResourceTable& Table() {
    // Built on the first call, with the language guaranteeing a single construction even when
    // several threads arrive at once.
    static ResourceTable table;
    return table;
}

}  // namespace

int RegisterResource(const ResourceKey& type, const ResourceKey& name, uint16_t language, const void* data,
                     size_t size) {
    return Table().Add(type, name, language, data, size);
}

ResourceData FindResourceExact(const ResourceKey& type, const ResourceKey& name, uint16_t language) {
    return Table().Find(type, name, language);
}

ResourceData FindLocalizedResource(const ResourceKey& type, const ResourceKey& name, uint16_t language) {
    const uint16_t resolved = ResolveLanguage(language);
    const uint16_t primary = PrimaryLanguage(resolved);
    // For 2055 the primary language is 7, so the chain starts 2055, 1031, 7 before the fixed
    // fallbacks. An entry with no bytes counts as missing, and the search moves on.
    const uint16_t chain[] = {resolved, static_cast<uint16_t>(primary | 0x400), primary, 1033, 2057, 1033, 9,
                              1031};
    ResourceTable& table = Table();
    for (uint16_t candidate : chain) {
        if (ResourceData found = table.Find(type, name, candidate)) {
            return found;
        }
    }
    return {};
}

int LoadTextResource(WideString& out, const ResourceKey& name, const ResourceKey& type, uint16_t language) {
    ResourceData found = FindLocalizedResource(type, name, language);
    // AssignAnsi takes its length as an int, so a larger size must be refused before the cast.
    if (!found || found.size > 0x7FFFFFFF) {
        out.Assign(u"");
        return 0;
    }
    if (!out.AssignAnsi(reinterpret_cast<const char*>(found.data), static_cast<int>(found.size))) {
        out.Assign(u"");
        return 0;
    }
    return 1;
}

}  // namespace nimbo
