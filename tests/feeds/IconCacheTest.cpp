#include "feeds/IconCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

// Records what the worker fetched and lets a test wait until a number of jobs are done.
class FakeSite {
public:
    // The body is the URL's own bytes, so a test can tell which request filled an entry. A URL
    // containing "missing" returns 0 and leaves the body untouched. The name is recorded before
    // the return, so a waiter can wake while the caller still has the result to process.
    int Fetch(const WideString& url, std::vector<uint8_t>& body) {
        std::string name = url.Utf8();
        int found = 0;
        if (name.find("missing") == std::string::npos) {
            body.assign(name.begin(), name.end());
            found = 1;
        }
        std::lock_guard<std::mutex> hold(lock_);
        fetched_.push_back(name);
        changed_.notify_all();
        return found;
    }

    // The predicate is tested under the lock, so fetches recorded before the call count too. After
    // 20 seconds without enough of them it returns false, and the test fails instead of hanging.
    bool WaitForFetches(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return fetched_.size() >= count; });
    }

    std::vector<std::string> Fetched() {
        std::lock_guard<std::mutex> hold(lock_);
        return fetched_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> fetched_;
};

class IconCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_.SetFetcher(
            [this](const WideString& url, std::vector<uint8_t>& body) { return site_.Fetch(url, body); });
        cache_.SetArrivalHandler([this](IconEntry&) { ++arrivals_; });
    }

    FakeSite site_;
    std::atomic<int> arrivals_{0};
    IconCache cache_;  // after the fake site: stops before it goes
};

TEST_F(IconCacheTest, FetchesEachUrlOnceIgnoringCase) {
    ASSERT_EQ(cache_.Start(), 1);
    IconEntry* first = cache_.Get(u"http://a.example/favicon.ico");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache_.Get(u"HTTP://A.example/FAVICON.ICO"), first);
    IconEntry* other = cache_.Get(u"http://b.example/favicon.ico");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);

    ASSERT_TRUE(site_.WaitForFetches(2));
    cache_.Stop();  // the job in hand finishes: both are done afterwards
    // The list shows both the order of the requests and that the first spelling is the one
    // fetched; the upper-case request added nothing.
    EXPECT_EQ(site_.Fetched(),
              (std::vector<std::string>{"http://a.example/favicon.ico", "http://b.example/favicon.ico"}));
    ASSERT_TRUE(first->HasIcon());
    EXPECT_EQ(std::string(first->ImageData().begin(), first->ImageData().end()),
              "http://a.example/favicon.ico");
    EXPECT_EQ(arrivals_.load(), 2);
    EXPECT_EQ(cache_.Entries().Count(), 2);
}

TEST_F(IconCacheTest, FailedDownloadKeepsTheEntryWithoutIconAndIsNotRetried) {
    ASSERT_EQ(cache_.Start(), 1);
    IconEntry* entry = cache_.Get(u"http://missing.example/i.ico");
    ASSERT_TRUE(site_.WaitForFetches(1));
    EXPECT_EQ(cache_.Get(u"http://missing.example/i.ico"), entry);
    cache_.Stop();
    EXPECT_FALSE(entry->HasIcon());
    EXPECT_EQ(arrivals_.load(), 0);
    EXPECT_EQ(site_.Fetched().size(), 1u);
}

TEST_F(IconCacheTest, WithoutWorkerEntriesStayEmpty) {
    EXPECT_EQ(cache_.Get(nullptr), nullptr);
    EXPECT_EQ(cache_.Get(u""), nullptr);
    IconEntry* entry = cache_.Get(u"http://a.example/x.ico");
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->HasIcon());

    // Clearing at exit stops the worker first and drops every entry.
    ASSERT_EQ(cache_.Start(), 1);
    cache_.Get(u"http://c.example/y.ico");
    cache_.Clear();
    EXPECT_EQ(cache_.Entries().Count(), 0);
    EXPECT_EQ(cache_.Get(u"http://d.example/z.ico")->HasIcon(), false);  // refused: not running
    // Clear may stop the worker before or after it takes the c.example job, so zero and one fetch
    // are both right.
    EXPECT_LE(site_.Fetched().size(), 1u);
}

}  // namespace
}  // namespace nimbo
