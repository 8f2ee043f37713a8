#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/WideString.h"

namespace nimbo {

// --- Language ids ---
// 16-bit language ids: primary language in the low 10 bits, sub-language in the upper 6.
// Three values stand for a language that is resolved when a lookup is made.
constexpr uint16_t LanguageSystemUi = 0;
constexpr uint16_t LanguageUserDefault = 1024;
constexpr uint16_t LanguageSystemDefault = 2048;
constexpr uint16_t LanguageEnglishNeutral = 9;

constexpr uint16_t PrimaryLanguage(uint16_t language) {
    return language & 0x3FF;
}

// The language id of a POSIX locale name such as "de_DE.UTF-8" (charset and modifier
// allowed). "C", "POSIX", an empty name and a locale without a language id give 9
// (English, neutral), as does an id whose primary language is 0 and that is above 6143.
uint16_t LanguageFromLocaleName(std::string_view locale);
// The language id for a locale id from ICU: 0 (none) and ids with primary language 0 (which
// would read as the special values, or lie above 6143) give 9; others keep their low 16 bits.
uint16_t LanguageFromLcid(uint32_t lcid);
// The locale that names the user's messages: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG; empty when none is set.
std::string UserLocaleName();
// The value of LANG in a shell-style assignment file such as /etc/default/locale
// ("LANG=de_DE.UTF-8", optionally quoted or after "export"); empty when there is none.
std::string LocaleNameFromConfig(std::string_view fileText);

// The user's default language, from the environment on every call.
uint16_t UserDefaultLanguage();
// The system's language: LANG of /etc/default/locale, else of /etc/locale.conf (read once);
// the user's default language when neither file names one.
uint16_t SystemDefaultLanguage();
// There is no separate UI language on this platform: the system's language.
uint16_t SystemUiLanguage();
// 1024, 2048 and 0 resolved as above; any other id unchanged.
uint16_t ResolveLanguage(uint16_t language);

// The ten languages the program carries, in the order of the language cycle.
std::span<const uint16_t> CarriedLanguages();
// The flag image of a language ("IDR_DE" ...); "IDR_EN" for a language not carried.
const char16_t* LanguageFlagImage(uint16_t language);
// The next language of the language cycle; 1031 after a language not carried.
uint16_t NextLanguage(uint16_t language);

// --- Resource table ---
constexpr int kResourceTypeMenu = 4;
constexpr int kResourceTypeDialog = 5;
constexpr int kResourceTypeString = 6;
constexpr int kResourceTypeHtml = 23;

// A resource type or name: an integer id, or a name compared with ASCII letters folded.
// A name of the form "#123" is the id 123.
class ResourceKey {
public:
    ResourceKey(int id) : id_(id) {}    // NOLINT: implicit, like a numbered resource
    ResourceKey(const char16_t* name);  // NOLINT: implicit, like a named resource
    ResourceKey(std::u16string_view name);

    bool IsId() const { return id_ >= 0; }
    int Id() const { return id_; }
    const std::u16string& FoldedName() const { return name_; }  // upper-case ASCII

    auto operator<=>(const ResourceKey&) const = default;

private:
    int id_ = -1;
    std::u16string name_;
};

// Resource bytes: valid for the rest of the program's life. Empty means none.
struct ResourceData {
    const uint8_t* data = nullptr;
    size_t size = 0;

    explicit operator bool() const { return data != nullptr && size != 0; }
    std::string_view Bytes() const { return std::string_view(reinterpret_cast<const char*>(data), size); }
};

// Adds a resource; the bytes are copied. Returns 0 when the key is already taken (the first
// registration stays, so data handed out earlier stays valid) or the key is invalid.
// Safe from any thread.
int RegisterResource(const ResourceKey& type, const ResourceKey& name, uint16_t language, const void* data,
                     size_t size);
// The resource with exactly this type, name and language, or none (size 0 counts as none).
ResourceData FindResourceExact(const ResourceKey& type, const ResourceKey& name, uint16_t language);
// The resource in the given language or the first of its fallbacks: the language, its primary
// language with the default sub-language, its primary language alone, 1033, 2057, 1033, 9,
// 1031. 1024, 2048 and 0 are resolved first.
ResourceData FindLocalizedResource(const ResourceKey& type, const ResourceKey& name, uint16_t language);
// The resource's bytes as text in the ANSI code page; 1, or 0 (out empty) when there is none.
int LoadTextResource(WideString& out, const ResourceKey& name, const ResourceKey& type, uint16_t language);

}  // namespace nimbo
