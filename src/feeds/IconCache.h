#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "feeds/IcoDecoder.h"
#include "foundation/JobWorker.h"
#include "foundation/SyncList.h"
#include "foundation/WideString.h"

namespace nimbo {

// One site icon the pages could not show themselves. The worker fills it once; the main
// thread reads it only after HasIcon() said yes.
class IconEntry : public ListElement {
public:
    WideString url;

    // The download has arrived (ImageData); Icon() then tells whether it could be decoded.
    bool HasIcon() const { return ready_.load(std::memory_order_acquire); }
    // The downloaded image file, as fetched.
    const std::vector<uint8_t>& ImageData() const { return imageData_; }
    // The icon decoded from it (16 x 16, or the size of the file's nearest image), or
    // nullptr while nothing arrived or when the file held no icon the decoder could read.
    const IconImage* Icon() const { return HasIcon() && !icon_.IsEmpty() ? &icon_ : nullptr; }

private:
    friend class IconCache;
    void SetImage(std::vector<uint8_t> data, IconImage icon);

    std::vector<uint8_t> imageData_;
    IconImage icon_;
    std::atomic<bool> ready_{false};
};

// The icons asked for by url, each downloaded once on a background worker.
class IconCache {
public:
    // Downloads url into body; 1 when data arrived. Runs on the worker thread. Without one
    // the cache downloads over HTTP itself.
    using Fetcher = std::function<int(const WideString& url, std::vector<uint8_t>& body)>;
    // Told on the worker thread that an entry has its icon now.
    using ArrivalHandler = std::function<void(IconEntry& entry)>;

    IconCache() = default;
    ~IconCache();
    IconCache(const IconCache&) = delete;
    IconCache& operator=(const IconCache&) = delete;

    // Both before Start.
    void SetFetcher(Fetcher fetcher) { fetcher_ = std::move(fetcher); }
    void SetArrivalHandler(ArrivalHandler handler) { arrived_ = std::move(handler); }

    int Start();  // 1 when the worker runs
    void Stop();  // aborts the download in hand and waits for it; jobs not started are dropped
    // Deletes every entry. The worker is stopped first, as its jobs point at entries.
    void Clear();

    // The entry for url (ignoring case); a new one, without icon, is added and its download
    // queued. nullptr for a missing or empty url.
    IconEntry* Get(const char16_t* url);

    TypedList<IconEntry>& Entries() { return entries_; }

private:
    struct IconJob : ListElement {
        IconEntry* entry = nullptr;
    };

    // The worker's callback: phase 1 downloads and decodes one entry's icon.
    static int32_t FetchIcon(int phase, ListElement* job, void* userData);
    void Fetch(IconEntry& entry);

    Fetcher fetcher_;
    std::atomic<bool> stopping_{false};
    ArrivalHandler arrived_;
    TypedList<IconEntry> entries_;
    JobWorker worker_;  // declared last: it stops before the entries go
};

}  // namespace nimbo
