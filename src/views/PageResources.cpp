/*
 * Fills the resource table from the GResource bundle compiled into the program and answers
 * requests for its images. RegisterPageResources walks the bundle folder once: KindOf sorts the
 * files by extension, KeyOf turns the rest of the name into a number or a name, and templates have
 * their configuration markers replaced before they are stored. Image types are noted in the shared
 * Registry, which ResourceUrlLookup uses as its list of what may be served. ResourceNameFromUrl
 * extracts a name in the form that lookup takes.
 */
#include "views/PageResources.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

#include "foundation/Ascii.h"
#include "foundation/BuildConfig.h"
#include "foundation/Escaping.h"
#include "foundation/GlibPtr.h"

extern "C" GResource* nimbo_resources_get_resource(void);

namespace nimbo {

namespace {

constexpr const char* kBundleFolder = "/nimbo/res";

struct FileKind {
    const char* extension;
    const char* contentType;
    bool isImage;
};

constexpr FileKind kFileKinds[] = {
    {".html", "text/html", false}, {".htm", "text/html", false}, {".gif", "image/gif", true},
    {".png", "image/png", true},   {".jpg", "image/jpeg", true}, {".ico", "image/x-icon", true},
};

// Only the file's tail is folded to lower case, so the extensions in the table must be lower case.
// A name that consists of nothing but an extension has no kind.
const FileKind* KindOf(std::string_view fileName) {
    for (const FileKind& kind : kFileKinds) {
        std::string_view ext(kind.extension);
        if (fileName.size() > ext.size()) {
            std::string_view tail = fileName.substr(fileName.size() - ext.size());
            bool same = true;
            for (size_t i = 0; i < ext.size(); ++i)
                same = same && g_ascii_tolower(tail[i]) == ext[i];
            if (same)
                return &kind;
        }
    }
    return nullptr;
}

// The limit of five digits keeps std::stoi in KeyOf within range: "104" becomes an id, "123456"
// stays a name.
bool AllDigits(std::string_view text) {
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

ResourceKey KeyOf(std::string_view name) {
    if (AllDigits(name))
        return ResourceKey(std::stoi(std::string(name)));
    WideString wide;
    wide.AssignUtf8(name);
    return ResourceKey(wide.View());
}

void ReplaceAll(std::string& text, std::string_view marker, std::string_view value) {
    // The search goes on behind the inserted value; a value that contained its own marker would
    // otherwise be replaced forever.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, marker.size(), value);
}

std::string EscapeScriptString(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '\'')
            out += '\\', out += c;
        else if (c == '<')
            out += "\\x3C";
        else if (c == '\n' || c == '\r')
            out += c == '\n' ? "\\n" : "\\r";
        else
            out += c;
    }
    return out;
}

// Drops the scheme, the user part and whatever follows the host, but keeps a port: "u@h:80/x"
// gives "h:80".
std::string HostOf(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view host =
        url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
    size_t at = host.rfind('@');
    if (at != std::string_view::npos)
        host = host.substr(at + 1);
    return std::string(host);
}

std::string FillConfiguration(std::string text) {
    // Build configuration goes into markup and one script string; none of it may end either.
    ReplaceAll(text, "{{WEBSITE_URL}}", EscapeHtml(NIMBO_WEBSITE));
    ReplaceAll(text, "{{WEBSITE_HOST}}", EscapeHtml(HostOf(NIMBO_WEBSITE)));
    ReplaceAll(text, "{{BLOG_HOST_PREFIX}}", EscapeScriptString(NIMBO_BLOG_HOST_PREFIX));
    return text;
}

// Written only inside the call_once of RegisterPageResources. Readers go through that function
// first, so they need no lock.
struct Registry {
    std::once_flag once;
    int count = 0;
    // folded name -> content type, for the images the "res" scheme serves
    std::map<std::u16string, std::string> imageTypes;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

void RegisterAll(Registry& registry) {
    GResource* bundle = nimbo_resources_get_resource();
    if (!bundle)
        return;
    GStrvPtr names(
        g_resource_enumerate_children(bundle, kBundleFolder, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!names)
        return;
    for (char** entry = names.get(); *entry; ++entry) {
        std::string_view fileName(*entry);
        const FileKind* kind = KindOf(fileName);
        if (!kind)
            continue;  // dialog descriptions and the like are not page resources
        std::string path = std::string(kBundleFolder) + "/" + std::string(fileName);
        GBytesPtr bytes(g_resource_lookup_data(bundle, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
        if (!bytes)
            continue;
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        std::string_view name =
            fileName.substr(0, fileName.size() - std::string_view(kind->extension).size());
        ResourceKey key = KeyOf(name);
        int added = 0;
        if (kind->isImage) {
            added = RegisterResource(kResourceTypeHtml, key, kPageResourceLanguage, data, size);
            // Only images are listed here, and only once they are stored; a template that is asked
            // for by name is therefore not found by ResourceUrlLookup.
            if (added)
                registry.imageTypes.emplace(key.FoldedName(), kind->contentType);
        } else {
            std::string text = FillConfiguration(std::string(data, size));
            added = RegisterResource(kResourceTypeHtml, key, kPageResourceLanguage, text.data(), text.size());
        }
        registry.count += added;
    }
}

}  // namespace

int RegisterPageResources() {
    Registry& registry = TheRegistry();
    // A second thread that arrives during the first registration waits here until it is complete,
    // so the count is final when it is returned.
    std::call_once(registry.once, [&registry] { RegisterAll(registry); });
    return registry.count;
}

ResourceUrlContent ResourceUrlLookup(std::string_view name) {
    // The image list must be filled before it is searched, and an image request may come before a
    // template was loaded.
    RegisterPageResources();
    ResourceUrlContent result;
    if (name.empty() || AllDigits(name))
        return result;
    ResourceKey key = KeyOf(name);
    const Registry& registry = TheRegistry();
    auto found = registry.imageTypes.find(key.FoldedName());
    if (found == registry.imageTypes.end())
        return result;
    result.data = FindLocalizedResource(kResourceTypeHtml, key, LanguageSystemUi);
    // The type is set only together with data, so a result that tests false carries no content
    // type.
    if (result.data)
        result.contentType = found->second;
    return result;
}

std::string ResourceNameFromUrl(std::string_view url) {
    std::string_view path = url;
    size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        size_t slash = url.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    }
    size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos)
        path = path.substr(0, end);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        // Decoding comes after the query was cut off, so "%3F" yields a question mark inside the
        // name. A percent sign without two hex digits behind it is copied as it stands.
        if (path[i] == '%' && i + 2 < path.size() && HexDigitValue(path[i + 1]) >= 0 &&
            HexDigitValue(path[i + 2]) >= 0) {
            out += static_cast<char>(HexDigitValue(path[i + 1]) * 16 + HexDigitValue(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

}  // namespace nimbo
