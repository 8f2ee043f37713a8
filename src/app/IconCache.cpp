/*
 * Keeps one icon entry per address and downloads the images on a worker. Get returns the entry at
 * once, with or without an image, and queues a job the first time an address is asked for. RunJob
 * passes that job's entry to Fetch, which stores the image before calling arrived_.
 */
#include "app/IconCache.h"

#include <memory>

namespace nimbo {

void IconEntry::SetImageData(std::vector<uint8_t> data) {
    imageData_ = std::move(data);
    // Set after the data, so a thread that sees the flag through an acquire load also sees the
    // complete image.
    ready_.store(true, std::memory_order_release);
}

IconCache::~IconCache() {
    Clear();
}

int IconCache::Start() {
    return worker_.Start(&IconCache::RunJob, this);
}

void IconCache::Stop() {
    worker_.Stop();
}

void IconCache::Clear() {
    // Jobs hold bare pointers to entries, so the worker has to stop before the entries go.
    Stop();
    entries_.Clear();
}

IconEntry* IconCache::Get(const char16_t* url) {
    if (!url || !*url)
        return nullptr;
    ExclusiveLock hold(entries_);
    for (IconEntry* entry = entries_.First(); entry; entry = entries_.Next(entry)) {
        if (entry->url.CompareNoCase(url) == 0)
            return entry;
    }
    auto entry = std::make_unique<IconEntry>();
    entry->url.Assign(url);
    IconEntry* added = entry.get();
    entries_.Append(entry.release());

    auto job = std::make_unique<IconJob>();
    job->entry = added;
    // Refused when the worker is not running: the entry stays without icon.
    if (worker_.Queue(job.get()))
        job.release();
    return added;
}

int32_t IconCache::RunJob(int phase, ListElement* job, void* userData) {
    if (phase == JobWorker::kPhaseJob && job) {
        static_cast<IconCache*>(userData)->Fetch(*static_cast<IconJob*>(job)->entry);
    }
    return 1;
}

void IconCache::Fetch(IconEntry& entry) {
    if (!fetcher_)
        return;
    std::vector<uint8_t> body;
    // A failed download is not retried: the entry keeps no icon.
    if (!fetcher_(entry.url, body) || body.empty())
        return;
    entry.SetImageData(std::move(body));
    if (arrived_)
        arrived_(entry);
}

}  // namespace nimbo
