/*
 * Returns an icon entry for a url at once and fills it in the background. Get queues a job for
 * each new entry, which the worker passes through FetchIcon to Fetch. There the file is
 * downloaded, decoded and published before the arrival handler runs.
 */
#include "feeds/IconCache.h"

#include <memory>

#include "feeds/Favicon.h"

namespace nimbo {

void IconEntry::SetImage(std::vector<uint8_t> data, IconImage icon) {
    imageData_ = std::move(data);
    icon_ = std::move(icon);
    // Stored last: a reader that sees true in HasIcon also sees both members complete.
    ready_.store(true, std::memory_order_release);
}

IconCache::~IconCache() {
    Clear();
}

int IconCache::Start() {
    // A previous Stop left this set, which would abort new downloads.
    stopping_.store(false);
    return worker_.Start(&IconCache::FetchIcon, this);
}

void IconCache::Stop() {
    // A download that hangs must not hold up the exit.
    stopping_.store(true);
    worker_.Stop();
}

void IconCache::Clear() {
    Stop();
    entries_.Clear();
}

IconEntry* IconCache::Get(const char16_t* url) {
    if (!url || !*url)
        return nullptr;
    // Held across search and append, so concurrent calls cannot add the same url twice.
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

int32_t IconCache::FetchIcon(int phase, ListElement* job, void* userData) {
    if (phase == JobWorker::kPhaseJob && job) {
        static_cast<IconCache*>(userData)->Fetch(*static_cast<IconJob*>(job)->entry);
    }
    return 1;
}

void IconCache::Fetch(IconEntry& entry) {
    std::vector<uint8_t> body;
    // Only the built-in download gets the stop flag.
    int fetched = fetcher_ ? fetcher_(entry.url, body) : DownloadIcon(entry.url.Text(), body, &stopping_);
    // A failed download is not retried: the entry keeps no icon.
    if (!fetched || body.empty())
        return;
    IconImage icon;
    // Result ignored: an undecodable file still makes the entry ready, but Icon() stays nullptr.
    LoadIconFromIco(body.data(), body.size(), 16, icon);
    entry.SetImage(std::move(body), std::move(icon));
    if (arrived_)
        arrived_(entry);
}

}  // namespace nimbo
