#include "feeds/FeedCache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/FileHandle.h"
#include "foundation/FileSystem.h"
#include "foundation/WideString.h"

namespace nimbo {

namespace {

// --- The file layout -----------------------------------------------------------------------
//
// "NbFC", format version (u32), then url, etag, lastModified (each u32 length + bytes),
// retryAfter (i64), contentType, flags (u8: 1 newest crc, 2 icon), newestCrc (u32), iconUrl,
// iconForLink, iconTime (i64), document, and the crc32 of all bytes before it (u32). Numbers are
// little-endian. The document comes last so that it is written straight from the entry.

constexpr char kMagic[4] = {'N', 'b', 'F', 'C'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint8_t kFlagNewestCrc = 1;
constexpr uint8_t kFlagIcon = 2;
constexpr size_t kChecksumSize = 4;
// Magic, version, seven lengths, two times, flags and crc: a file cannot be shorter.
constexpr size_t kMinimumFileSize = 4 + 4 + 7 * 4 + 8 + 8 + 1 + 4 + kChecksumSize;
// Temporaries of writers that died before their rename; younger ones may belong to a Store in progress.
constexpr int64_t kStaleTemporarySeconds = 3600;

void PutU32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutI64(std::string& out, int64_t value) {
    uint64_t bits = static_cast<uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

bool PutText(std::string& out, std::string_view text) {
    if (text.size() > UINT32_MAX)
        return false;
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.append(text);
    return true;
}

// Reads the fields of a file already in memory: every length is checked against what is left before
// anything is copied, so a corrupt length fails instead of allocating.
class FieldReader {
public:
    explicit FieldReader(std::string_view bytes) : rest_(bytes) {}

    bool Raw(size_t count, std::string_view& out) {
        if (!ok_ || count > rest_.size())
            return ok_ = false;
        out = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return true;
    }
    uint64_t Number(size_t size) {
        std::string_view raw;
        if (!Raw(size, raw))
            return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
        return value;
    }
    uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
    int64_t I64() { return static_cast<int64_t>(Number(8)); }
    uint8_t U8() { return static_cast<uint8_t>(Number(1)); }
    void Text(std::string& out) {
        std::string_view raw;
        if (Raw(U32(), raw))
            out.assign(raw);
    }
    bool AtEnd() const { return ok_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool ok_ = true;
};

// Everything of the entry before its document, ending with the document's length.
bool EncodeHead(const FeedCacheEntry& entry, std::string_view document, std::string& out) {
    out.append(kMagic, sizeof kMagic);
    PutU32(out, kFormatVersion);
    bool ok = PutText(out, entry.url) && PutText(out, entry.etag) && PutText(out, entry.lastModified);
    PutI64(out, entry.retryAfter);
    ok = ok && PutText(out, entry.contentType);
    out.push_back(
        static_cast<char>((entry.hasNewestCrc ? kFlagNewestCrc : 0) | (entry.hasIcon ? kFlagIcon : 0)));
    PutU32(out, entry.newestCrc);
    ok = ok && PutText(out, entry.iconUrl) && PutText(out, entry.iconForLink);
    PutI64(out, entry.iconTime);
    if (!ok || document.size() > UINT32_MAX)
        return false;
    PutU32(out, static_cast<uint32_t>(document.size()));
    return true;
}

bool Decode(std::string_view bytes, FeedCacheEntry& entry) {
    if (bytes.size() < kMinimumFileSize)
        return false;
    std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
    FieldReader checksum(bytes.substr(body.size()));
    uLong expected = crc32_z(0L, reinterpret_cast<const Bytef*>(body.data()), body.size());
    if (checksum.U32() != static_cast<uint32_t>(expected))
        return false;

    FieldReader in(body);
    std::string_view magic;
    if (!in.Raw(sizeof kMagic, magic) || magic != std::string_view(kMagic, sizeof kMagic))
        return false;
    if (in.U32() != kFormatVersion)
        return false;
    in.Text(entry.url);
    in.Text(entry.etag);
    in.Text(entry.lastModified);
    entry.retryAfter = in.I64();
    in.Text(entry.contentType);
    uint8_t flags = in.U8();
    entry.hasNewestCrc = (flags & kFlagNewestCrc) != 0;
    entry.hasIcon = (flags & kFlagIcon) != 0;
    entry.newestCrc = in.U32();
    in.Text(entry.iconUrl);
    in.Text(entry.iconForLink);
    entry.iconTime = in.I64();
    in.Text(entry.document);
    return in.AtEnd() && (flags & ~(kFlagNewestCrc | kFlagIcon)) == 0;
}

std::string Sha256Hex(const std::string& text) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (uint8_t byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0F]);
    }
    return hex;
}

bool IsEntryName(std::string_view name) {
    return name.size() == 2 * SHA256_DIGEST_SIZE && std::all_of(name.begin(), name.end(), [](char c) {
               return g_ascii_isxdigit(c) && !g_ascii_isupper(c);
           });
}

// ReplaceFileAtomically names its temporaries ".<target>.tmp-<random>".
bool IsTemporaryName(std::string_view name) {
    return name.size() > 1 && name[0] == '.' && IsEntryName(name.substr(1, 2 * SHA256_DIGEST_SIZE)) &&
           name.substr(1 + 2 * SHA256_DIGEST_SIZE).starts_with(".tmp-");
}

WideString WidePath(const std::string& path) {
    WideString wide;
    wide.AssignUtf8(path);
    return wide;
}

void DeleteEntryFile(const std::string& path) {
    DeleteFileForce(WidePath(path).Text());
}

// Creates the missing levels of folder with mode 0700; the cache is nobody else's business. Existing
// levels keep their mode.
bool MakePrivateFolder(const std::string& folder) {
    struct stat info;
    if (stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/')
            mkdir(folder.substr(0, at).c_str(), 0700);
    }
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string FeedCache::DefaultFolder() {
    std::string base;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        base = home && home[0] == '/' ? home : g_get_home_dir();
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        base += "/.cache";
    }
    while (!base.empty() && base.back() == '/')
        base.pop_back();  // "/" and "/x/" join without a doubled separator
    return base + "/Quillfen/Nimbo";
}

FeedCache::FeedCache(std::string folder, uint64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
    entryFolder_ = folder_ + "/feeds";
}

const std::string& FeedCache::Folder() const {
    return folder_;
}

std::string FeedCache::EntryPath(const std::string& url) const {
    return entryFolder_ + "/" + Sha256Hex(url);
}

bool FeedCache::Load(const std::string& url, FeedCacheEntry& entry) const {
    if (url.empty())
        return false;
    std::string path = EntryPath(url);
    // Only a plain file is ever ours: a link is not followed, and a pipe or device put in its place
    // must not block the read (O_NONBLOCK changes nothing for a plain file).
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Running out of descriptors or memory says nothing about the file.
        if (errno != ENOENT && errno != ENOTDIR && errno != EMFILE && errno != ENFILE && errno != ENOMEM)
            DeleteEntryFile(path);
        return false;
    }
    FileHandle file;
    file.Attach(fd, kOpenRead);
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // No entry outgrows the whole cache, so a larger file is not ours (and is never read into memory).
    int64_t size = ok ? static_cast<int64_t>(info.st_size) : 0;
    ok = ok && size >= static_cast<int64_t>(kMinimumFileSize) && static_cast<uint64_t>(size) <= maxBytes_;
    std::string bytes;
    if (ok) {
        bytes.resize(static_cast<size_t>(size));
        ok = file.Read(bytes.data(), bytes.size()) == 1;
    }
    file.Close();
    FeedCacheEntry loaded;
    if (ok)
        ok = Decode(bytes, loaded) && loaded.url == url;
    if (!ok) {
        DeleteEntryFile(path);
        return false;
    }
    entry = std::move(loaded);
    return true;
}

bool FeedCache::Store(const FeedCacheEntry& entry) {
    if (entry.url.empty())
        return false;
    std::string_view document = entry.document;
    if (document.size() > MaxDocumentBytes())
        document = {};  // too large to keep; the validators and marks still are worth keeping
    std::string head;
    if (!EncodeHead(entry, document, head))
        return false;
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(head.data()), head.size());
    // zlib takes a null buffer as a request for the initial value, which a left-out document has.
    if (!document.empty())
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(document.data()), document.size());
    std::string tail;
    PutU32(tail, static_cast<uint32_t>(crc));
    // Load drops any file larger than the whole cache, so such an entry cannot be kept at all.
    if (head.size() + document.size() + tail.size() > maxBytes_)
        return false;

    if (!MakePrivateFolder(entryFolder_))
        return false;
    std::string path = EntryPath(entry.url);
    // Writing follows a link to its target: whatever was put here in place of our file goes first.
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode))
        unlink(path.c_str());
    auto writer = [&](FileHandle& file) {
        return file.Write(head.data(), head.size()) && file.Write(document.data(), document.size()) &&
                       file.Write(tail.data(), tail.size())
                   ? 1
                   : 0;
    };
    // A cache entry is checked whenever it is read: one lost to a crash is only dropped.
    return ReplaceFileAtomically(WidePath(path).Text(), writer, 0600, FileDurability::Unsynced) == 1;
}

void FeedCache::Remove(const std::string& url) {
    if (!url.empty())
        DeleteEntryFile(EntryPath(url));
}

void FeedCache::Trim() {
    std::unique_ptr<DIR, DirCloser> dir(opendir(entryFolder_.c_str()));
    if (!dir)
        return;
    int fd = dirfd(dir.get());
    struct Item {
        std::string name;
        struct stat info;
    };
    std::vector<Item> items;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    while (dirent* found = readdir(dir.get())) {
        std::string_view name(found->d_name);
        bool entry = IsEntryName(name);
        if (!entry && !IsTemporaryName(name))
            continue;  // not ours: left alone
        Item item{std::string(name), {}};
        if (fstatat(fd, found->d_name, &item.info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(item.info.st_mode))
            continue;
        if (entry)
            items.push_back(std::move(item));
        else if (now - static_cast<int64_t>(item.info.st_mtim.tv_sec) > kStaleTemporarySeconds)
            unlinkat(fd, found->d_name, 0);
    }
    // Newest first; the name breaks ties so that equal times trim the same way every time.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const timespec& x = a.info.st_mtim;
        const timespec& y = b.info.st_mtim;
        if (x.tv_sec != y.tv_sec)
            return x.tv_sec > y.tv_sec;
        if (x.tv_nsec != y.tv_nsec)
            return x.tv_nsec > y.tv_nsec;
        return a.name < b.name;
    });
    uint64_t total = 0;
    bool full = false;
    for (const Item& item : items) {
        uint64_t size = static_cast<uint64_t>(item.info.st_size);
        if (!full && size <= maxBytes_ - total) {
            total += size;
            continue;
        }
        full = true;  // everything older goes too, however small
        // A Store may have replaced the file since the scan: its fresh entry stays.
        struct stat current;
        if (fstatat(fd, item.name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(current, item.info))
            unlinkat(fd, item.name.c_str(), 0);
    }
}

}  // namespace nimbo
