/*
 * Keeps a tree of named keys and typed values in one XML file that several threads and processes
 * may use at once. An operation takes the object's mutex, opens a Session that locks a separate
 * lock file, and calls Refresh, which reloads the tree only if the file's stamp differs from the
 * cached one. Changes are made in the tree in memory, and Save then writes the whole file anew. A
 * Save that fails while writing marks the cache stale, so the next operation reads the file again.
 */
#include "foundation/RegistryHive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/Ascii.h"
#include "foundation/Base64.h"
#include "foundation/FileSystem.h"
#include "foundation/WideString.h"
#include "foundation/XmlDocument.h"

namespace nimbo {

// Names are looked up without regard to case, and code that adds a key or value searches first, so
// names that differ only in case do not stand side by side. Subkeys are held by pointer, so a Key*
// stays good when its parent's list grows; a RegistryValue* does not.
struct RegistryHive::Key {
    std::u16string name;
    std::vector<RegistryValue> values;
    std::vector<std::unique_ptr<Key>> subkeys;
};

namespace {

using Key = RegistryHive::Key;

constexpr char16_t kRootElement[] = u"registry";
constexpr char16_t kKeyElement[] = u"key";
constexpr char16_t kValueElement[] = u"value";
constexpr char16_t kStringElement[] = u"string";

std::u16string_view ViewOf(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

std::vector<std::u16string_view> SplitPath(const char16_t* path) {
    std::vector<std::u16string_view> parts;
    std::u16string_view rest = ViewOf(path);
    while (!rest.empty()) {
        size_t end = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, end);
        if (!part.empty())
            parts.push_back(part);
        if (end == std::u16string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return parts;
}

Key* FindSubkey(Key& key, std::u16string_view name) {
    for (auto& subkey : key.subkeys) {
        if (EqualsNoCase(subkey->name, name))
            return subkey.get();
    }
    return nullptr;
}

Key* FindKey(Key& root, const char16_t* path) {
    Key* key = &root;
    for (std::u16string_view part : SplitPath(path)) {
        key = FindSubkey(*key, part);
        if (!key)
            return nullptr;
    }
    return key;
}

// Deeper keys would make a file the XML parser refuses to read back.
constexpr size_t kMaxKeyDepth = 200;

// The depth is checked before anything is added, so a null return leaves the tree as it was.
// Missing keys are added on the way down, spelled as in path; an existing key keeps its own
// spelling.
Key* FindOrCreateKey(Key& root, const char16_t* path) {
    std::vector<std::u16string_view> parts = SplitPath(path);
    if (parts.size() > kMaxKeyDepth)
        return nullptr;
    Key* key = &root;
    for (std::u16string_view part : parts) {
        Key* next = FindSubkey(*key, part);
        if (!next) {
            key->subkeys.push_back(std::make_unique<Key>());
            next = key->subkeys.back().get();
            next->name = std::u16string(part);
        }
        key = next;
    }
    return key;
}

RegistryValue* FindValue(Key& key, std::u16string_view name) {
    for (auto& value : key.values) {
        if (EqualsNoCase(value.name, name))
            return &value;
    }
    return nullptr;
}

// --- The file layout ---------------------------------------------------------------------
//
// <registry>
//   <key name="Software"> <key ...> ... <value name="Flags" type="11">8</value> </key>
// Strings that XML carries unchanged are written as text (without their terminator), a
// well-formed REG_MULTI_SZ as one <string> per item, 4- and 8-byte numbers in decimal; any
// other data, and any name XML cannot carry, as base64 of the exact bytes.

std::u16string Utf16Of(const WideString& text) {
    return std::u16string(text.View());
}

std::u16string Utf16Of(std::string_view utf8) {
    WideString wide;
    wide.AssignUtf8(utf8);
    return std::u16string(wide.View());
}

// True when a text of these units survives writing and loading unchanged.
bool XmlSafe(std::u16string_view units) {
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t c = units[i];
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
        if (c == 0xFFFE || c == 0xFFFF)
            return false;
        // A surrogate pair such as D83D DE00 is taken as one character and its second half
        // skipped. Half a pair on its own is no character in XML and makes the text unsafe.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Bytes are taken low one first: 41 30 becomes 0x3041. An odd last byte would be lost, so callers
// test the size before; AppendUnits is the inverse.
std::u16string UnitsOf(const std::vector<uint8_t>& data) {
    std::u16string units(data.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return units;
}

void AppendUnits(std::vector<uint8_t>& data, std::u16string_view units) {
    for (char16_t c : units) {
        data.push_back(static_cast<uint8_t>(c & 0xFF));
        data.push_back(static_cast<uint8_t>(c >> 8));
    }
}

std::u16string Base64Of(const void* data, size_t size) {
    return Utf16Of(EncodeBase64(data, size));
}

bool FromBase64(const WideString& text, std::vector<uint8_t>& out) {
    return DecodeBase64(text.View(), Base64Input::kChecked, out);
}

bool ParseDecimal(const WideString& text, uint64_t maximum, uint64_t& out) {
    std::string digits = text.Utf8();
    // The largest 64-bit number, 18446744073709551615, has 20 digits. The digit test below is
    // needed because strtoull also takes blanks and a sign, and would turn "-1" into that maximum.
    if (digits.empty() || digits.size() > 20)
        return false;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > maximum)
        return false;
    out = value;
    return true;
}

// The items of a REG_MULTI_SZ made of non-empty strings, each terminated, and a final NUL.
bool SplitMultiString(const std::u16string& units, std::vector<std::u16string_view>& items) {
    // The units a 0 b 0 0 give a and b; a lone 0 gives no items and is still well formed. Empty
    // data, a missing final 0 or anything after it returns false, and the value is then kept as
    // base64. The items point into units, which must stay alive and unchanged.
    std::u16string_view rest(units);
    while (true) {
        if (rest.empty())
            return false;
        if (rest[0] == u'\0')
            return rest.size() == 1;
        size_t end = rest.find(u'\0');
        if (end == std::u16string_view::npos)
            return false;
        items.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
}

// Just one of the two attributes is written, and CollectAttributes accepts either. A name made of
// the single unit 0001 becomes the bytes 01 00 and is stored as AQA=.
int SetName(XmlDocument& doc, const XmlNode& node, std::u16string_view name) {
    if (XmlSafe(name))
        return doc.SetAttribute(node, u"name", std::u16string(name).c_str());
    std::vector<uint8_t> bytes;
    AppendUnits(bytes, name);
    return doc.SetAttribute(node, u"nameBase64", Base64Of(bytes.data(), bytes.size()).c_str());
}

// Picks a readable form only where ReadValueElement can rebuild the same bytes from it; base64
// starts out true and is cleared in those cases. A REG_SZ of the bytes 41 00 00 00 is written as
// A, while one with no terminator, an odd size or a NUL inside goes out as base64. Returns 0 at
// the first element or attribute that cannot be added, and Save then leaves the file alone.
int WriteValueElement(XmlDocument& doc, const XmlNode& parent, const RegistryValue& value) {
    const std::vector<uint8_t>& data = value.data;
    std::u16string text;
    bool base64 = true;
    bool multi = false;
    // Declared out here because items holds views into it until the end of the function.
    std::u16string units;
    std::vector<std::u16string_view> items;
    // The size is part of the test, as WriteValue accepts any size for any type: a REG_DWORD of 3
    // bytes goes out as base64.
    if (value.type == kRegDword && data.size() == 4) {
        uint32_t n = 0;
        std::memcpy(&n, data.data(), 4);
        text = Utf16Of(std::to_string(n));
        base64 = false;
    } else if (value.type == kRegQword && data.size() == 8) {
        uint64_t n = 0;
        std::memcpy(&n, data.data(), 8);
        text = Utf16Of(std::to_string(n));
        base64 = false;
    } else if ((value.type == kRegSz || value.type == 2) && data.size() % 2 == 0 && !data.empty()) {
        units = UnitsOf(data);
        // The data is non-empty and of even size here, so there is at least one unit to take off.
        std::u16string_view body(units.data(), units.size() - 1);
        if (units.back() == u'\0' && body.find(u'\0') == std::u16string_view::npos && XmlSafe(body)) {
            text = std::u16string(body);
            base64 = false;
        }
    } else if (value.type == kRegMultiSz && data.size() % 2 == 0) {
        units = UnitsOf(data);
        if (SplitMultiString(units, items)) {
            multi = true;
            base64 = false;
            // One item that XML cannot carry sends the whole value to base64, since single items
            // have no encoding mark of their own.
            for (std::u16string_view item : items) {
                if (!XmlSafe(item))
                    base64 = true;
            }
            multi = !base64;
        }
    }
    if (base64)
        text = Base64Of(data.data(), data.size());

    XmlNode element;
    if (!doc.AppendElement(parent, kValueElement, (multi || text.empty()) ? nullptr : text.c_str(), &element))
        return 0;
    if (!SetName(doc, element, value.name))
        return 0;
    if (!doc.SetAttribute(element, u"type", Utf16Of(std::to_string(value.type)).c_str()))
        return 0;
    if (base64 && !doc.SetAttribute(element, u"encoding", u"base64"))
        return 0;
    if (multi) {
        for (std::u16string_view item : items) {
            if (!doc.AppendElement(element, kStringElement, std::u16string(item).c_str()))
                return 0;
        }
    }
    return 1;
}

// The recursion goes as deep as the tree, whose depth is limited by FindOrCreateKey for new keys
// and by ReadKeyChildren for loaded ones.
int WriteKeyElement(XmlDocument& doc, const XmlNode& parent, const Key& key) {
    XmlNode element;
    if (!doc.AppendElement(parent, kKeyElement, nullptr, &element) || !SetName(doc, element, key.name))
        return 0;
    for (const RegistryValue& value : key.values) {
        if (!WriteValueElement(doc, element, value))
            return 0;
    }
    for (const auto& subkey : key.subkeys) {
        if (!WriteKeyElement(doc, element, *subkey))
            return 0;
    }
    return 1;
}

// Puts each key and value on a line of its own. Between two tags only: text never holds a
// raw "<", so whitespace is added outside every value's content.
std::string Indent(const std::string& markup) {
    // Keys and values get two spaces for each open level. With a registry holding one key with one
    // value, the key's tags stand at 2, the value at 4 and the closing registry tag at 0.
    std::string out;
    out.reserve(markup.size() + markup.size() / 8);
    int depth = 0;
    for (size_t i = 0; i < markup.size(); ++i) {
        char c = markup[i];
        if (c == '<' && i > 0 && markup[i - 1] == '>') {
            std::string_view rest(markup.data() + i, markup.size() - i);
            // Closing value and string tags are in neither list, so a text that ends in a raw '>'
            // gains no whitespace before its closing tag.
            bool closing = rest.starts_with("</key>") || rest.starts_with("</registry>");
            bool opening = rest.starts_with("<key ") || rest.starts_with("<key>") ||
                           rest.starts_with("<value ") || rest.starts_with("<value>") ||
                           rest.starts_with("<registry");
            if (closing || opening) {
                // A closing tag stands at its opener's level, so depth drops before the line is
                // indented. An opening tag raises it only after its own line has begun.
                if (closing)
                    --depth;
                out.push_back('\n');
                out.append(static_cast<size_t>(depth < 0 ? 0 : depth) * 2, ' ');
            }
        }
        out.push_back(c);
        if (c == '<' && i + 1 < markup.size()) {
            std::string_view rest(markup.data() + i, markup.size() - i);
            if (rest.starts_with("<key") || rest.starts_with("<registry")) {
                // A self-closing element holds nothing and opens no level.
                size_t end = rest.find('>');
                if (end != std::string_view::npos && rest[end - 1] != '/')
                    ++depth;
            }
        }
    }
    out.push_back('\n');
    return out;
}

// --- Loading -------------------------------------------------------------------------------

struct Attributes {
    // Filled from name or nameBase64. haveName tells a missing or undecodable name from an empty
    // one, which is valid for a value but not for a key.
    std::u16string name;
    bool haveName = false;
    WideString type;
    bool base64 = false;
    // The three lists grow together: index i means the same child in each.
    std::vector<XmlNode> children;       // element children, in order
    std::vector<WideString> childNames;  // their names
    std::vector<WideString> childTexts;  // their texts
};

// Enumerate's callback for one element: sorts its attributes and child elements into Attributes.
// Names it does not know are passed over, so they are gone from the file after the next Save.
int CollectAttributes(int isAttribute, const XmlNode& node, const WideString& name, const WideString& value,
                      void* context, XmlDocument&) {
    auto& a = *static_cast<Attributes*>(context);
    if (isAttribute) {
        if (name == u"name") {
            a.name = Utf16Of(value);
            a.haveName = true;
        } else if (name == u"nameBase64") {
            std::vector<uint8_t> bytes;
            if (FromBase64(value, bytes) && bytes.size() % 2 == 0) {
                a.name = UnitsOf(bytes);
                a.haveName = true;
            }
        } else if (name == u"type") {
            a.type = value;
        } else if (name == u"encoding") {
            a.base64 = value == u"base64";
        }
    } else if (name == kKeyElement || name == kValueElement || name == kStringElement) {
        a.children.push_back(node);
        a.childNames.push_back(name);
        a.childTexts.push_back(value);
    }
    return 0;
}

// Rebuilds the bytes that WriteValueElement was given. Returns false for a missing name, a type
// that is not a 32-bit decimal number or content that does not parse; out may then be half filled
// and must be discarded.
bool ReadValueElement(XmlDocument& doc, const XmlNode& node, const WideString& text, RegistryValue& out) {
    Attributes a;
    doc.Enumerate(u"", CollectAttributes, &a, node);
    uint64_t type = 0;
    if (!a.haveName || !ParseDecimal(a.type, 0xFFFFFFFFu, type))
        return false;
    out.name = a.name;
    out.type = static_cast<uint32_t>(type);
    out.data.clear();
    if (a.base64)
        return FromBase64(text, out.data);
    if (out.type == kRegDword || out.type == kRegQword) {
        uint64_t n = 0;
        // The limit follows the type: 4294967296 is refused for a REG_DWORD instead of being cut
        // to 0.
        if (!ParseDecimal(text, out.type == kRegDword ? 0xFFFFFFFFu : UINT64_MAX, n))
            return false;
        size_t size = out.type == kRegDword ? 4 : 8;
        out.data.resize(size);
        if (size == 4) {
            uint32_t n32 = static_cast<uint32_t>(n);
            std::memcpy(out.data.data(), &n32, 4);
        } else {
            std::memcpy(out.data.data(), &n, 8);
        }
        return true;
    }
    if (out.type == kRegMultiSz) {
        for (size_t i = 0; i < a.children.size(); ++i) {
            // Empty items are skipped, since an empty string would read as the end of the list.
            // Items a and b give a 0 b 0 and then the final 0, 10 bytes in all.
            if (a.childNames[i] == kStringElement && !a.childTexts[i].IsEmpty()) {
                AppendUnits(out.data, a.childTexts[i].View());
                AppendUnits(out.data, std::u16string_view(u"\0", 1));
            }
        }
        AppendUnits(out.data, std::u16string_view(u"\0", 1));
        return true;
    }
    // Puts back the terminator left off in writing, so A becomes 41 00 00 00 again.
    AppendUnits(out.data, text.View());
    AppendUnits(out.data, std::u16string_view(u"\0", 1));
    return true;
}

// Merges the element's children into key. A repeated value replaces the earlier one in its place
// and a repeated key adds to the earlier one, so names stay unique even if the file repeats them.
void ReadKeyChildren(XmlDocument& doc, const XmlNode& node, Key& key, int depth) {
    Attributes a;
    doc.Enumerate(u"", CollectAttributes, &a, node);
    // Bounds the recursion for a file nested deeper than FindOrCreateKey would allow.
    if (depth > static_cast<int>(kMaxKeyDepth))
        return;
    for (size_t i = 0; i < a.children.size(); ++i) {
        if (a.childNames[i] == kValueElement) {
            RegistryValue value;
            if (!ReadValueElement(doc, a.children[i], a.childTexts[i], value))
                continue;  // one unreadable value does not cost the others
            if (RegistryValue* existing = FindValue(key, value.name))
                *existing = std::move(value);
            else
                key.values.push_back(std::move(value));
        } else if (a.childNames[i] == kKeyElement) {
            Attributes k;
            doc.Enumerate(u"", CollectAttributes, &k, a.children[i]);
            // SplitPath yields no empty part and none with a backslash, so no path could reach
            // such a key. It is left out with everything below it.
            if (!k.haveName || k.name.empty() || k.name.find(u'\\') != std::u16string::npos)
                continue;
            Key* subkey = FindSubkey(key, k.name);
            if (!subkey) {
                key.subkeys.push_back(std::make_unique<Key>());
                subkey = key.subkeys.back().get();
                subkey->name = k.name;
            }
            ReadKeyChildren(doc, a.children[i], *subkey, depth + 1);
        }
    }
}

struct RootFinder {
    XmlNode node;
    // Stays false when no element is reported, so Refresh treats a document without a root like
    // one with the wrong root.
    bool isRegistry = false;
};

int FindRoot(int isAttribute, const XmlNode& node, const WideString& name, const WideString&, void* context,
             XmlDocument&) {
    auto& finder = *static_cast<RootFinder*>(context);
    if (!isAttribute) {
        finder.node = node;
        finder.isRegistry = name == kRootElement;
    }
    return 1;
}

// Works from the top down: for /a/b/f.xml it makes /a, then /a/b. Failures are not reported here;
// they show when Session cannot open the lock file.
void MakeFolders(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    std::string folder = filePath.substr(0, slash);
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/')
            mkdir(folder.substr(0, at).c_str(), 0700);  // an existing level keeps its mode
    }
}

// A bare file name lies in the current folder, which counts as existing.
bool FolderOfExists(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    if (slash == std::string::npos)
        return true;
    struct stat st;
    return stat(slash == 0 ? "/" : filePath.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A rename changes the folder, so it is sure to outlast a crash only once the folder itself is
// synced. Failures are ignored.
void SyncFolderOf(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : filePath.substr(0, slash));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Temporary files of writers that were killed before their rename. Called under the lock,
// when no writer of this hive can be in the middle of one; they may hold protected values.
void RemoveStaleTemporaries(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : filePath.substr(0, slash));
    // For registry.xml the prefix is ".registry.xml.tmp-", which neither the file itself nor its
    // .lock and .broken companions begin with.
    std::string prefix = "." + filePath.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(prefix))
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

}  // namespace

// --- The file lock -------------------------------------------------------------------------

// Holds the lock file for one operation. The descriptor is opened per operation, so a forked
// child never shares its parent's lock.
class RegistryHive::Session {
public:
    // forWrite decides only whether missing folders are made. A read takes the same exclusive
    // lock, because Refresh may move a broken file aside. The lock is on a file of its own since
    // Save replaces the data file, and a lock on the replaced one would not keep out a process
    // that opens the new one. After a failure Locked() is false and the generation is 0.
    Session(const std::string& filePath, const std::string& lockPath, bool forWrite) {
        if (forWrite)
            MakeFolders(filePath);
        else if (!FolderOfExists(filePath))
            return;  // nothing to read and nothing to lock
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return;
        int rc;
        do {
            rc = flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        // The lock file's content is the change counter. A newly made file is empty, reads short
        // and leaves the counter at 0.
        uint64_t value = 0;
        if (pread(fd_, &value, sizeof value, 0) == static_cast<ssize_t>(sizeof value))
            generation_ = value;
    }
    ~Session() {
        if (fd_ >= 0) {
            // A flock belongs to the open file, not to this one descriptor, so the explicit unlock
            // ends it even if a copy of the descriptor still exists.
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Locked() const { return fd_ >= 0; }
    uint64_t Generation() const { return generation_; }
    // Tells the other processes that the file changed, even when its size and times did not.
    void Bump() {
        // Has to run under the lock, or two writers could store the same number.
        ++generation_;
        if (fd_ >= 0 &&
            pwrite(fd_, &generation_, sizeof generation_, 0) != static_cast<ssize_t>(sizeof generation_))
            generation_ = 0;
    }

private:
    int fd_ = -1;
    uint64_t generation_ = 0;
};

// The generation decides when all else agrees: a rewrite of equal size can fall within one clock
// tick and be given a freed inode number again.
bool RegistryHive::Stamp::operator==(const Stamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           generation == other.generation;
}

// lockPath_ is built from the member filePath_, as the parameter has been moved from by then. This
// needs filePath_ to be declared before lockPath_ in the class.
RegistryHive::RegistryHive(std::string filePath)
    : filePath_(std::move(filePath)), lockPath_(filePath_ + ".lock"), root_(std::make_unique<Key>()) {}

RegistryHive::~RegistryHive() = default;

// Relative values of XDG_CONFIG_HOME and HOME are ignored. With HOME=/home/u and no
// XDG_CONFIG_HOME the base is /home/u/.config.
std::string RegistryHive::CurrentUserPath() {
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && home[0] == '/' ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/Quillfen/Nimbo/registry.xml";
}

// Built on the first call, which C++ makes thread-safe. The environment is read just then, so
// later changes to it do not move the hive.
RegistryHive& RegistryHive::CurrentUser() {
    static RegistryHive hive(CurrentUserPath());
    return hive;
}

// WriteValue then returns 0 for this type, while stored values of that type can still be read and
// deleted. kRegNone lifts the ban.
void RegistryHive::RejectWritesOfType(uint32_t type) {
    std::lock_guard<std::mutex> guard(mutex_);
    rejectedType_ = type;
}

namespace {

bool StatFile(const std::string& path, struct stat& st) {
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

RegistryHive::Stamp RegistryHive::Stamp::Of(const std::string& path, uint64_t generation) {
    Stamp stamp;
    struct stat st;
    if (StatFile(path, st)) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
    }
    stamp.generation = generation;
    return stamp;
}

// Brings root_ up to date; callers hold mutex_ and pass their open session. A missing file gives
// an empty tree. Without the lock it still reads, but leaves a broken file where it is. A reload
// replaces the whole tree, so no Key or RegistryValue pointer may be kept from one operation to
// the next.
void RegistryHive::Refresh(Session& session) {
    Stamp now = Stamp::Of(filePath_, session.Generation());
    if (cached_ && now == stamp_)
        return;

    root_ = std::make_unique<Key>();
    if (now.exists) {
        XmlDocument doc;
        WideString path;
        path.AssignUtf8(filePath_);
        bool loaded = doc.Create(XmlDocument::NoValidation | XmlDocument::NoExternals) == 1 &&
                      doc.LoadFile(path.Text()) == 1;
        RootFinder finder;
        if (loaded) {
            doc.Enumerate(u"", FindRoot, &finder);
            loaded = finder.isRegistry;
        }
        if (loaded) {
            ReadKeyChildren(doc, finder.node, *root_, 0);
        } else if (session.Locked()) {
            // Kept for a look by hand; the hive starts again empty.
            std::string aside = filePath_ + ".broken";
            // rename replaces an older .broken file, so just the latest one is kept.
            if (rename(filePath_.c_str(), aside.c_str()) == 0) {
                SyncFolderOf(filePath_);
                // Nothing is left at the path, so the stamp becomes that of a missing file and the
                // next operation need not load again.
                now = Stamp();
                now.generation = session.Generation();
            }
        }
    }
    stamp_ = now;
    cached_ = true;
}

// Writes the whole tree. Callers check Locked() before they change the tree, because the early
// return here does not mark the cache stale.
int RegistryHive::Save(Session& session) {
    if (!session.Locked())
        return 0;
    XmlDocument doc;
    XmlNode top;
    int ok = doc.Create(XmlDocument::NoValidation | XmlDocument::NoExternals) &&
             doc.AppendElement(XmlNode(), kRootElement, nullptr, &top);
    // The root has no key element of its own: its values and subkeys go straight under the top
    // element, where Refresh starts reading at depth 0.
    for (const RegistryValue& value : root_->values) {
        if (ok)
            ok = WriteValueElement(doc, top, value);
    }
    for (const auto& subkey : root_->subkeys) {
        if (ok)
            ok = WriteKeyElement(doc, top, *subkey);
    }
    WideString markup;
    if (ok)
        ok = doc.Backend() && doc.Backend()->DocumentText(markup) == 1;
    WideString path;
    path.AssignUtf8(filePath_);
    if (ok) {
        RemoveStaleTemporaries(filePath_);
        std::string bytes = Indent(markup.Utf8());
        ok = ReplaceFileAtomically(path.Text(), bytes.data(), bytes.size(), 0600);
    }
    if (!ok) {
        cached_ = false;  // the tree may hold a change the file does not: reload next time
        return 0;
    }
    // Bump comes before the new stamp, so the stamp holds the number the next session will read
    // and this object does not reload its own change.
    session.Bump();
    stamp_ = Stamp::Of(filePath_, session.Generation());
    cached_ = true;
    return 1;
}

// An empty path names the root, which exists even when there is no file.
int RegistryHive::KeyExists(const char16_t* path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Session session(filePath_, lockPath_, false);
    Refresh(session);
    return FindKey(*root_, path) != nullptr;
}

int RegistryHive::CreateKey(const char16_t* path) {
    std::lock_guard<std::mutex> guard(mutex_);
    Session session(filePath_, lockPath_, true);
    if (!session.Locked())
        return 0;
    Refresh(session);
    // An existing key is a success and costs no write.
    if (FindKey(*root_, path))
        return 1;
    if (!FindOrCreateKey(*root_, path))
        return 0;
    return Save(session);
}

// Runs body on the key at path, or returns 0 when there is none. mutex_ and the session are held
// throughout, so body must not call the hive's locking methods: std::mutex is not recursive. The
// session may be unlocked, which is enough to read; a body that changes the tree has to check
// Locked() first.
template <typename Body>
int RegistryHive::WithKey(const char16_t* path, Body body) {
    std::lock_guard<std::mutex> guard(mutex_);
    Session session(filePath_, lockPath_, false);
    Refresh(session);
    Key* key = FindKey(*root_, path);
    return key ? body(*key, session) : 0;
}

// type and data may each be null; with both null the call just tests whether the value exists.
// When it returns 0, neither has been touched.
int RegistryHive::ReadValue(const char16_t* path, const char16_t* name, uint32_t* type,
                            std::vector<uint8_t>* data) {
    return WithKey(path, [&](Key& key, Session&) {
        RegistryValue* value = FindValue(key, ViewOf(name));
        if (!value)
            return 0;
        if (type)
            *type = value->type;
        if (data)
            *data = value->data;
        return 1;
    });
}

// Null data with size 0 stores an empty value, and a null name means the value with the empty
// name. Without createKey a missing key gives 0 and the file stays as it is.
int RegistryHive::WriteValue(const char16_t* path, const char16_t* name, uint32_t type, const void* data,
                             size_t size, bool createKey) {
    if (!data && size > 0)
        return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    if (rejectedType_ != kRegNone && type == rejectedType_)
        return 0;
    Session session(filePath_, lockPath_, true);
    if (!session.Locked())
        return 0;
    Refresh(session);
    Key* key = createKey ? FindOrCreateKey(*root_, path) : FindKey(*root_, path);
    if (!key)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    RegistryValue* value = FindValue(*key, ViewOf(name));
    // An existing value is overwritten in place and keeps its position and the spelling of its
    // name.
    if (!value) {
        key->values.emplace_back();
        value = &key->values.back();
        value->name = std::u16string(ViewOf(name));
    }
    value->type = type;
    value->data.assign(bytes, bytes + size);
    return Save(session);
}

// A value that is not there counts as deleted and gives 1, but a missing key gives 0. The lock
// matters only once there is something to erase.
int RegistryHive::DeleteValue(const char16_t* path, const char16_t* name) {
    return WithKey(path, [&](Key& key, Session& session) {
        for (auto it = key.values.begin(); it != key.values.end(); ++it) {
            if (EqualsNoCase(it->name, ViewOf(name))) {
                if (!session.Locked())
                    return 0;
                key.values.erase(it);
                return Save(session);
            }
        }
        return 1;
    });
}

int RegistryHive::ListValues(const char16_t* path, std::vector<RegistryValue>* out) {
    return WithKey(path, [out](Key& key, Session&) {
        if (out)
            *out = key.values;
        return 1;
    });
}

// Gives the names of the direct subkeys only. When the key does not exist, out is left as it was.
int RegistryHive::ListSubkeys(const char16_t* path, std::vector<std::u16string>* out) {
    return WithKey(path, [out](Key& key, Session&) {
        if (out) {
            out->clear();
            for (const auto& subkey : key.subkeys)
                out->push_back(subkey->name);
        }
        return 1;
    });
}

// A path without parts returns 0, so the root cannot be deleted. Unlike a missing value in
// DeleteValue, a missing key gives 0.
int RegistryHive::DeleteKeyTree(const char16_t* path) {
    std::vector<std::u16string_view> parts = SplitPath(path);
    if (parts.empty())
        return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    Session session(filePath_, lockPath_, false);
    Refresh(session);
    Key* parent = root_.get();
    // Stops one part short: for A\B\C it walks A and B, and a single part leaves the root as the
    // parent.
    for (size_t i = 0; i + 1 < parts.size() && parent; ++i)
        parent = FindSubkey(*parent, parts[i]);
    if (!parent)
        return 0;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (EqualsNoCase((*it)->name, parts.back())) {
            if (!session.Locked())
                return 0;
            // The erased pointer owns the key, so everything below it goes too.
            parent->subkeys.erase(it);
            return Save(session);
        }
    }
    return 0;
}

}  // namespace nimbo
