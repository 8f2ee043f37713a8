#pragma once

#include <cstdint>
#include <string>

namespace nimbo {

// What the cache keeps of one feed. Strings are UTF-8 except `document`, which is the raw body bytes.
struct FeedCacheEntry {
    std::string url;   // the feed's location exactly as subscribed: the key
    std::string etag;  // validators of the last 200 answer
    std::string lastModified;
    int64_t retryAfter = 0;     // unix seconds before which the feed is not asked again (0: none)
    std::string document;       // the last document received (raw bytes, content-decoded)
    std::string contentType;    // its Content-Type header (the charset may matter)
    bool hasNewestCrc = false;  // the newest post's identity when the program last ended
    uint32_t newestCrc = 0;
    bool hasIcon = false;  // the favicon found for the feed (a failed discovery is a result too)
    std::string iconUrl;
    std::string iconForLink;  // the feed's site link the icon was discovered for
    int64_t iconTime = 0;     // unix seconds of that discovery
};

// The last answer of every feed, one file each, so that a start can show posts before the network
// answers. Nothing read back is trusted: a file that fails any check is deleted and reads as absent.
// Calls for different urls may run on different threads at once; Trim may run beside them.
class FeedCache {
public:
    // $XDG_CACHE_HOME/Quillfen/Nimbo, or ~/.cache/Quillfen/Nimbo when unset or not absolute (XDG rules).
    static std::string DefaultFolder();
    explicit FeedCache(std::string folder = DefaultFolder(), uint64_t maxBytes = 256ull << 20);

    // The stored entry of url. False when there is none, or when the file is unreadable, truncated, corrupt,
    // of another format version, or holds another url (a foreign file): such a file is deleted, never
    // trusted. entry is changed only on success.
    [[nodiscard]] bool Load(const std::string& url, FeedCacheEntry& entry) const;
    // Writes the entry atomically (temporary file in the same folder, then rename; not flushed to disk: a
    // damaged entry is dropped when read), creating the folder (0700) when needed. False when it cannot be
    // written; nothing half-written is ever left under the entry's name. A document larger than
    // MaxDocumentBytes() is left out; the rest of the entry is still kept.
    [[nodiscard]] bool Store(const FeedCacheEntry& entry);
    void Remove(const std::string& url);  // deleting a feed deletes its entry
    // Keeps the folder's entries under maxBytes in total, deleting the least recently written first.
    void Trim();
    const std::string& Folder() const;

    // The file that holds url's entry: a hash of the url below Folder(), so no feed text forms a path.
    std::string EntryPath(const std::string& url) const;
    uint64_t MaxBytes() const { return maxBytes_; }
    uint64_t MaxDocumentBytes() const { return maxBytes_ / 8; }

private:
    std::string folder_;
    std::string entryFolder_;  // folder_ + "/feeds"
    uint64_t maxBytes_;
};

}  // namespace nimbo
