#include "feeds/FeedCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestUtil.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(folder, error))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets a file's write time to a given second, so that the order of writes does not hang on the
// clock's resolution.
void SetWriteTime(const std::string& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

FeedCacheEntry FullEntry(const std::string& url) {
    FeedCacheEntry entry;
    entry.url = url;
    entry.etag = "W/\"5e1f-9a\"";
    entry.lastModified = "Tue, 03 Mar 2020 10:00:00 GMT";
    entry.retryAfter = INT64_C(0x7FFFFFFFFFFFFFF0);
    entry.document = std::string("<?xml version=\"1.0\"?>\0\xff\xfe<rss>\r\n\0</rss>", 38);
    entry.contentType = "application/rss+xml; charset=ISO-8859-1";
    entry.hasNewestCrc = true;
    entry.newestCrc = 0xFFFFFFFFu;
    entry.hasIcon = true;
    entry.iconUrl = "https://example.test/favicon.ico";
    entry.iconForLink = "https://example.test/";
    entry.iconTime = -1;
    return entry;
}

void ExpectSameEntry(const FeedCacheEntry& actual, const FeedCacheEntry& expected) {
    EXPECT_EQ(actual.url, expected.url);
    EXPECT_EQ(actual.etag, expected.etag);
    EXPECT_EQ(actual.lastModified, expected.lastModified);
    EXPECT_EQ(actual.retryAfter, expected.retryAfter);
    EXPECT_EQ(actual.document.size(), expected.document.size());
    EXPECT_TRUE(actual.document == expected.document);  // no dump of megabytes on failure
    EXPECT_EQ(actual.contentType, expected.contentType);
    EXPECT_EQ(actual.hasNewestCrc, expected.hasNewestCrc);
    EXPECT_EQ(actual.newestCrc, expected.newestCrc);
    EXPECT_EQ(actual.hasIcon, expected.hasIcon);
    EXPECT_EQ(actual.iconUrl, expected.iconUrl);
    EXPECT_EQ(actual.iconForLink, expected.iconForLink);
    EXPECT_EQ(actual.iconTime, expected.iconTime);
}

class FeedCacheTest : public testing::Test {
protected:
    TempDir dir_;
    FeedCache cache_{dir_ / "cache"};
};

TEST_F(FeedCacheTest, EveryFieldRoundTrips) {
    FeedCacheEntry bare;
    bare.url = "http://bare.test/feed";  // every other field empty, false or zero

    FeedCacheEntry failedIcon = FullEntry("http://icon.test/feed");
    failedIcon.hasIcon = true;  // a discovery that found nothing is kept as such
    failedIcon.iconUrl.clear();
    failedIcon.hasNewestCrc = false;
    failedIcon.newestCrc = 0;

    FeedCacheEntry large = FullEntry("http://large.test/feed?x=1&y=\xc3\xa9");
    large.document.clear();
    for (int i = 0; large.document.size() < (6u << 20); ++i)
        large.document.push_back(static_cast<char>(i * 131 + (i >> 9)));

    for (const FeedCacheEntry& stored : {FullEntry("https://full.test/rss"), bare, failedIcon, large}) {
        SCOPED_TRACE(stored.url);
        ASSERT_TRUE(cache_.Store(stored));
        FeedCacheEntry loaded;
        ASSERT_TRUE(cache_.Load(stored.url, loaded));
        ExpectSameEntry(loaded, stored);
    }
    // Each url has its own file: all four are still there.
    EXPECT_EQ(NamesIn(cache_.Folder() + "/feeds").size(), 4u);

    // A second Store replaces the whole entry, emptied fields included.
    FeedCacheEntry replaced = bare;
    replaced.url = "https://full.test/rss";
    ASSERT_TRUE(cache_.Store(replaced));
    FeedCacheEntry loaded;
    ASSERT_TRUE(cache_.Load(replaced.url, loaded));
    ExpectSameEntry(loaded, replaced);
}

TEST_F(FeedCacheTest, MissingEntryAndEmptyUrl) {
    FeedCacheEntry entry = FullEntry("sentinel");
    EXPECT_FALSE(cache_.Load("http://never.test/", entry));
    EXPECT_FALSE(cache_.Load("", entry));
    EXPECT_EQ(entry.url, "sentinel");  // untouched by a failed Load

    FeedCacheEntry noUrl = FullEntry("");
    EXPECT_FALSE(cache_.Store(noUrl));
    EXPECT_FALSE(Exists(cache_.Folder()));
}

TEST_F(FeedCacheTest, EntryPathIsAHashBelowTheFolder) {
    const std::string hostile = "http://x.test/../../../etc/passwd?/a";
    std::string path = cache_.EntryPath(hostile);
    EXPECT_EQ(fs::path(path).parent_path().string(), cache_.Folder() + "/feeds");
    std::string name = fs::path(path).filename().string();
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(cache_.EntryPath(hostile), path);
    EXPECT_NE(cache_.EntryPath(hostile + "b"), path);
    // The folder is kept as given, less a trailing separator.
    EXPECT_EQ(FeedCache(dir_ / "c///").Folder(), dir_ / "c");
}

TEST_F(FeedCacheTest, StoreWritesAPrivateFileAndLeavesNoTemporary) {
    mode_t saved = umask(0);  // the modes must not rely on the umask
    bool stored = cache_.Store(FullEntry("http://a.test/"));
    umask(saved);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ModeOf(cache_.Folder()), 0700u);
    EXPECT_EQ(ModeOf(cache_.Folder() + "/feeds"), 0700u);
    EXPECT_EQ(ModeOf(cache_.EntryPath("http://a.test/")), 0600u);
    EXPECT_EQ(NamesIn(cache_.Folder() + "/feeds"),
              std::vector<std::string>{fs::path(cache_.EntryPath("http://a.test/")).filename().string()});

    // An existing folder keeps its mode.
    FeedCache other(dir_ / "shared");
    fs::create_directories(dir_ / "shared/feeds");
    chmod((dir_ / "shared").c_str(), 0755);
    ASSERT_TRUE(other.Store(FullEntry("http://a.test/")));
    EXPECT_EQ(ModeOf(dir_ / "shared"), 0755u);
}

TEST_F(FeedCacheTest, FailedWriteKeepsThePreviousEntry) {
    const std::string url = "http://a.test/";
    FeedCacheEntry old = FullEntry(url);
    ASSERT_TRUE(cache_.Store(old));

    // A file size limit makes the write fail halfway even for root; the signal it raises is ignored
    // so that the write reports the error instead.
    FeedCacheEntry big = FullEntry(url);
    big.etag = "new";
    big.document.assign(1 << 20, 'x');
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 64 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool stored = cache_.Store(big);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(stored);
    FeedCacheEntry loaded;
    ASSERT_TRUE(cache_.Load(url, loaded));
    ExpectSameEntry(loaded, old);
    EXPECT_EQ(NamesIn(cache_.Folder() + "/feeds").size(), 1u);  // no temporary left behind
}

TEST_F(FeedCacheTest, StoreWhereNoFolderCanBeMadeFails) {
    // A regular file where a folder should be stops even root.
    WriteBytes(dir_ / "file", "keep");
    for (const std::string& folder : {dir_ / "file", dir_ / "file/cache"}) {
        SCOPED_TRACE(folder);
        FeedCache cache(folder);
        EXPECT_FALSE(cache.Store(FullEntry("http://a.test/")));
        FeedCacheEntry entry;
        EXPECT_FALSE(cache.Load("http://a.test/", entry));
        cache.Remove("http://a.test/");
        cache.Trim();
    }
    EXPECT_EQ(ReadBytes(dir_ / "file"), "keep");
    EXPECT_EQ(NamesIn(dir_.Path().string()), std::vector<std::string>{"file"});
}

TEST_F(FeedCacheTest, EntryThatCannotHoldInTheCacheIsNotStored) {
    FeedCache tiny(dir_ / "tiny", 512);
    FeedCacheEntry entry;
    entry.url = "http://a.test/" + std::string(600, 'p');
    EXPECT_FALSE(tiny.Store(entry));
    EXPECT_FALSE(Exists(tiny.EntryPath(entry.url)));
}

TEST_F(FeedCacheTest, DocumentAboveTheLimitIsLeftOutButTheRestKept) {
    FeedCache cache(dir_ / "small", 64 << 10);
    ASSERT_EQ(cache.MaxDocumentBytes(), 8u << 10);
    for (size_t size : {cache.MaxDocumentBytes(), cache.MaxDocumentBytes() + 1}) {
        SCOPED_TRACE(size);
        FeedCacheEntry entry = FullEntry("http://a.test/");
        entry.document.assign(size, 'd');
        ASSERT_TRUE(cache.Store(entry));
        FeedCacheEntry loaded;
        ASSERT_TRUE(cache.Load(entry.url, loaded));
        if (size > cache.MaxDocumentBytes())
            entry.document.clear();
        ExpectSameEntry(loaded, entry);
    }
}

// Damaged files of one small entry: every one must read as absent and be deleted.
class FeedCacheDamageTest : public FeedCacheTest {
protected:
    void SetUp() override {
        entry_ = FullEntry(url_);
        entry_.document = "<rss/>";
        ASSERT_TRUE(cache_.Store(entry_));
        path_ = cache_.EntryPath(url_);
        good_ = ReadBytes(path_);
        ASSERT_GT(good_.size(), 60u);
    }

    // Writes bytes in place of the entry and expects Load to refuse and delete them.
    void ExpectDropped(const std::string& bytes, const std::string& what) {
        WriteBytes(path_, bytes);
        FeedCacheEntry loaded = FullEntry("sentinel");
        EXPECT_FALSE(cache_.Load(url_, loaded)) << what;
        EXPECT_EQ(loaded.url, "sentinel") << what;
        EXPECT_FALSE(Exists(path_)) << what;
    }

    const std::string url_ = "http://damage.test/feed";
    FeedCacheEntry entry_;
    std::string path_;
    std::string good_;
};

TEST_F(FeedCacheDamageTest, EveryTruncationIsDropped) {
    for (size_t length = 0; length < good_.size(); ++length)
        ExpectDropped(good_.substr(0, length), "truncated to " + std::to_string(length));
    ExpectDropped(good_ + '\0', "one byte too many");
}

TEST_F(FeedCacheDamageTest, EveryFlippedByteIsDropped) {
    for (size_t at = 0; at < good_.size(); ++at) {
        for (unsigned char mask : {0x01, 0x80, 0xFF}) {
            std::string bytes = good_;
            bytes[at] = static_cast<char>(bytes[at] ^ mask);
            ExpectDropped(bytes, "byte " + std::to_string(at) + " ^ " + std::to_string(mask));
        }
    }
    // The undamaged bytes still load: the loop did not pass for another reason.
    WriteBytes(path_, good_);
    FeedCacheEntry loaded;
    ASSERT_TRUE(cache_.Load(url_, loaded));
    ExpectSameEntry(loaded, entry_);
}

TEST_F(FeedCacheDamageTest, AnotherFormatVersionIsDropped) {
    // A well-formed file of a later version: the version follows the four-byte magic, and the
    // checksum over everything before it is the last four bytes, so it is made to match.
    std::string bytes = good_;
    bytes[4] = static_cast<char>(bytes[4] + 1);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size() - 4));
    for (int i = 0; i < 4; ++i)
        bytes[bytes.size() - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    ExpectDropped(bytes, "version + 1");
}

TEST_F(FeedCacheDamageTest, ForeignAndGarbageFilesAreDropped) {
    FeedCacheEntry other = FullEntry("http://other.test/feed");
    ASSERT_TRUE(cache_.Store(other));
    ExpectDropped(ReadBytes(cache_.EntryPath(other.url)), "another url's file");
    FeedCacheEntry loaded;
    EXPECT_TRUE(cache_.Load(other.url, loaded));  // the original stays good

    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage.push_back(static_cast<char>(i * 7919 % 251));
    for (size_t size : {size_t{1}, size_t{61}, size_t{200}, garbage.size()})
        ExpectDropped(garbage.substr(0, size), std::to_string(size) + " bytes of garbage");
    ExpectDropped(std::string(500, '\0'), "zeros");
}

TEST_F(FeedCacheDamageTest, FileLargerThanTheCacheIsDroppedUnread) {
    FeedCache small(dir_ / "cache", 4096);
    WriteBytes(path_, good_ + std::string(5000, 'x'));
    FeedCacheEntry loaded;
    EXPECT_FALSE(small.Load(url_, loaded));
    EXPECT_FALSE(Exists(path_));
}

TEST_F(FeedCacheDamageTest, WhatIsNotAPlainFileIsNeverRead) {
    // A pipe must not block the read.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    FeedCacheEntry loaded;
    EXPECT_FALSE(cache_.Load(url_, loaded));
    EXPECT_FALSE(Exists(path_));

    // A link, even to a good copy of the entry, is not ours; its target is left alone.
    WriteBytes(dir_ / "elsewhere", good_);
    fs::create_symlink(dir_ / "elsewhere", path_);
    EXPECT_FALSE(cache_.Load(url_, loaded));
    EXPECT_FALSE(Exists(path_));
    EXPECT_EQ(ReadBytes(dir_ / "elsewhere"), good_);

    // Storing over a link replaces the link, not its target.
    fs::create_symlink(dir_ / "elsewhere", path_);
    ASSERT_TRUE(cache_.Store(entry_));
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(ReadBytes(dir_ / "elsewhere"), good_);
    EXPECT_TRUE(cache_.Load(url_, loaded));

    // A folder in its place cannot be deleted, but reads as absent.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    fs::create_directory(path_);
    EXPECT_FALSE(cache_.Load(url_, loaded));
}

TEST_F(FeedCacheTest, RemoveDeletesOnlyThatEntry) {
    ASSERT_TRUE(cache_.Store(FullEntry("http://a.test/")));
    ASSERT_TRUE(cache_.Store(FullEntry("http://b.test/")));
    cache_.Remove("http://a.test/");
    cache_.Remove("http://never.test/");
    cache_.Remove("");
    FeedCacheEntry loaded;
    EXPECT_FALSE(cache_.Load("http://a.test/", loaded));
    EXPECT_FALSE(Exists(cache_.EntryPath("http://a.test/")));
    EXPECT_TRUE(cache_.Load("http://b.test/", loaded));
}

TEST_F(FeedCacheTest, TrimDeletesTheLeastRecentlyWrittenFirst) {
    // Ten entries of equal size, written at known times; the bound holds six and a half of them.
    std::vector<std::string> urls;
    const time_t base = 1'600'000'000;
    uint64_t fileSize = 0;
    {
        FeedCache sizing(dir_ / "sizing");
        FeedCacheEntry entry = FullEntry("http://feed.test/00");
        entry.document.assign(400, 'd');
        ASSERT_TRUE(sizing.Store(entry));
        fileSize = fs::file_size(sizing.EntryPath(entry.url));
    }
    FeedCache trim(dir_ / "trim", fileSize * 13 / 2);
    for (int i = 0; i < 10; ++i) {
        FeedCacheEntry entry = FullEntry("http://feed.test/" + std::to_string(10 + i));
        entry.document.assign(400, 'd');
        ASSERT_TRUE(trim.Store(entry));
        ASSERT_EQ(fs::file_size(trim.EntryPath(entry.url)), fileSize);  // the document was kept
        // Written in a scrambled order, so neither name nor creation order gives the answer.
        SetWriteTime(trim.EntryPath(entry.url), base + (i * 7) % 10);
        urls.push_back(entry.url);
    }
    const std::string feeds = trim.Folder() + "/feeds";
    WriteBytes(feeds + "/notes.txt", std::string(100000, 'n'));  // not an entry: neither counted nor deleted

    trim.Trim();
    uint64_t total = 0;
    for (int i = 0; i < 10; ++i) {
        int age = 9 - (i * 7) % 10;  // 0 is the newest
        std::string path = trim.EntryPath(urls[i]);
        EXPECT_EQ(Exists(path), age < 6) << urls[i] << " of age " << age;
        if (Exists(path))
            total += fs::file_size(path);
    }
    EXPECT_LE(total, trim.MaxBytes());
    EXPECT_TRUE(Exists(feeds + "/notes.txt"));

    // Under the bound nothing goes.
    trim.Trim();
    EXPECT_EQ(NamesIn(feeds).size(), 7u);
}

TEST_F(FeedCacheTest, TrimDeletesOlderSmallEntriesBehindOneThatDoesNotFit) {
    struct Item {
        std::string url;
        size_t document;
        bool kept;
    };
    const Item items[] = {
        // newest first
        {"http://newest.test/", 3000, true},
        {"http://big.test/", 3700, true},
        {"http://bigger.test/", 3800, false},  // would pass the bound
        {"http://small.test/", 10, false},     // fits in what is left, but is older than the one before
    };
    const time_t base = 1'600'000'000;
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < std::size(items); ++i) {
        FeedCacheEntry entry = FullEntry(items[i].url);
        entry.document.assign(items[i].document, 'd');
        ASSERT_TRUE(cache_.Store(entry));
        SetWriteTime(cache_.EntryPath(entry.url), base - static_cast<time_t>(i));
        sizes.push_back(fs::file_size(cache_.EntryPath(entry.url)));
    }
    FeedCache tight(cache_.Folder(), sizes[0] + sizes[1] + sizes[3]);
    tight.Trim();
    for (const Item& item : items)
        EXPECT_EQ(Exists(tight.EntryPath(item.url)), item.kept) << item.url;
}

TEST_F(FeedCacheTest, TrimRemovesOnlyStaleTemporaries) {
    ASSERT_TRUE(cache_.Store(FullEntry("http://a.test/")));
    std::string name = fs::path(cache_.EntryPath("http://a.test/")).filename().string();
    std::string feeds = cache_.Folder() + "/feeds";
    std::string stale = feeds + "/." + name + ".tmp-0badf00d";
    std::string fresh = feeds + "/." + name + ".tmp-12345678";
    WriteBytes(stale, "half");
    WriteBytes(fresh, "half");
    SetWriteTime(stale, time(nullptr) - 2 * 3600);
    cache_.Trim();
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(fresh));  // may belong to a Store still writing
    EXPECT_TRUE(Exists(cache_.EntryPath("http://a.test/")));

    FeedCache(dir_ / "missing").Trim();  // no folder yet: nothing to do
    EXPECT_FALSE(Exists(dir_ / "missing"));
}

class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        Set(value);
    }
    ~ScopedVariable() { Set(old_); }

private:
    void Set(const std::optional<std::string>& value) {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FeedCacheDefaultFolderTest, FollowsTheCacheHomeVariable) {
    struct Case {
        std::optional<std::string> cacheHome;
        std::string home;
        std::string expected;
    };
    const Case cases[] = {
        {"/var/cache/me", "/home/u", "/var/cache/me/Quillfen/Nimbo"},
        {"/var/cache/me/", "/home/u", "/var/cache/me/Quillfen/Nimbo"},
        {std::nullopt, "/home/u", "/home/u/.cache/Quillfen/Nimbo"},
        {"", "/home/u", "/home/u/.cache/Quillfen/Nimbo"},
        {"relative/cache", "/home/u/", "/home/u/.cache/Quillfen/Nimbo"},
        {"~/cache", "/home/u", "/home/u/.cache/Quillfen/Nimbo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cacheHome.value_or("(unset)"));
        ScopedVariable cacheHome("XDG_CACHE_HOME", c.cacheHome);
        ScopedVariable home("HOME", c.home);
        EXPECT_EQ(FeedCache::DefaultFolder(), c.expected);
    }
}

TEST_F(FeedCacheTest, ThreadsOnDifferentUrlsBesideTrim) {
    // The bound holds about half of the entries, so Trim deletes while the others write and read.
    FeedCache cache(dir_ / "threads", 12 * 1250);
    constexpr int kThreads = 6;
    constexpr int kUrlsPerThread = 4;
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    std::atomic<int> failedStores{0};
    std::atomic<bool> done{false};
    std::thread trimmer([&] {
        while (!done.load())
            cache.Trim();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int u = 0; u < kUrlsPerThread; ++u) {
                    FeedCacheEntry entry =
                        FullEntry("http://t" + std::to_string(t) + ".test/" + std::to_string(u));
                    entry.etag = std::to_string(round);
                    entry.document.assign(1000 + round, static_cast<char>('a' + u));
                    if (!cache.Store(entry)) {
                        ++failedStores;
                        continue;
                    }
                    FeedCacheEntry loaded;
                    // Trim may have taken it since; what is read is never another or a torn entry.
                    if (cache.Load(entry.url, loaded) &&
                        (loaded.etag != entry.etag || loaded.document != entry.document ||
                         loaded.url != entry.url))
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    done = true;
    trimmer.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failedStores.load(), 0);

    // Once the trimming stops, whatever is stored reads back.
    FeedCacheEntry last = FullEntry("http://t0.test/0");
    ASSERT_TRUE(cache.Store(last));
    FeedCacheEntry loaded;
    ASSERT_TRUE(cache.Load(last.url, loaded));
    ExpectSameEntry(loaded, last);
}

}  // namespace
}  // namespace nimbo
