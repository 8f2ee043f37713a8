#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/JobWorker.h"
#include "foundation/SyncList.h"
#include "foundation/WideString.h"

namespace nimbo {

// One site icon the pages could not show themselves. The worker fills it once; the main
// thread reads it only after HasIcon() said yes.
class IconEntry : public ListElement {
public:
    WideString url;

    bool HasIcon() const { return ready_.load(std::memory_order_acquire); }
    // The downloaded image file, as fetched. The 16x16 icon decoded from it will live
    // beside it and be owned the same way.
    const std::vector<uint8_t>& ImageData() const { return imageData_; }

private:
    friend class IconCache;
    void SetImageData(std::vector<uint8_t> data);

    std::vector<uint8_t> imageData_;
    std::atomic<bool> ready_{false};
};

// The icons asked for by url, each downloaded once on a background worker.
class IconCache {
public:
    // Downloads url into body; 1 when data arrived. Runs on the worker thread.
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
    void Stop();  // waits for the job in hand; jobs not started are dropped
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

    static int32_t RunJob(int phase, ListElement* job, void* userData);
    void Fetch(IconEntry& entry);

    Fetcher fetcher_;
    ArrivalHandler arrived_;
    TypedList<IconEntry> entries_;
    JobWorker worker_;  // declared last: it stops before the entries go
};

}  // namespace nimbo
