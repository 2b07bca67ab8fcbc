/*
 * Exercises the static file cache against real files: when it reads a file again, what it evicts,
 * and what it counts. Each test writes files with a fixed modification time and asks the cache for
 * them with a stamp taken from the disk, so a hit or a reread depends on the stamp and not on the
 * clock. Outcomes are read from the load counter, the entry and byte totals and the rendered
 * metrics. Entries are shared pointers, so comparing two of them tells whether the same cached
 * object was handed out twice.
 */
#include "statics/file_cache.hpp"

#include "http/compress.hpp"
#include "metric_samples.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <latch>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class FileCacheTest : public testing::Test {
protected:
    // Writes a file and gives it a fixed modification time (seconds and nanoseconds).
    std::string write(const std::string& name,
                      const std::string& content,
                      time_t sec,
                      long nsec = 0) {
        const std::string path = dir_.write(name, content);
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        // Sets access and modification time alike. Without it the time of writing would end up in
        // the stamp, and a rewrite could not be made to look unchanged.
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    static statics::FileStamp statOf(const std::string& path) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return statics::stampOf(st);
    }

    // Takes a new stamp from the disk on each call, so a rewritten file is noticed by the next
    // get. Meant for files that exist, since both the stat and the cache must succeed.
    static std::shared_ptr<const statics::FileCache::Entry> get(
        statics::FileCache& cache,
        const std::string& path,
        http::Encoding encoding = http::Encoding::none) {
        std::error_code ec;
        auto entry = cache.get(encoding, path, statOf(path), ec);
        EXPECT_FALSE(ec) << ec.message();
        return entry;
    }

    TempDirectory dir_;
};

TEST_F(FileCacheTest, HitsAfterTheFirstRead) {
    statics::FileCache cache(10, 1000);
    const std::string path = write("a.txt", "hello", 1000000000, 123456789);
    auto first = get(cache, path);
    auto second = get(cache, path);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->content, "hello");
    EXPECT_EQ(first->stamp.size, 5u);
    // Nanoseconds since the epoch: 1000000000 seconds times 10^9, plus 123456789.
    EXPECT_EQ(first->stamp.modified.time_since_epoch().count(), 1000000000123456789);
    EXPECT_EQ(cache.loads(), 1u);
}

TEST_F(FileCacheTest, EncodingsAreSeparateEntriesCompressedOnce) {
    statics::FileCache cache(10, 1000);
    const std::string text(300, 'x');
    const std::string path = write("app.js", text, 1000000000);
    auto plain = get(cache, path);
    auto gzip = get(cache, path, http::Encoding::gzip);
    ASSERT_TRUE(plain && gzip);
    EXPECT_EQ(plain->content, text);
    EXPECT_EQ(gzip->encoding, http::Encoding::gzip);
    // The cached bytes must equal a direct compression at level 9, so a change of level in the
    // cache shows up here.
    EXPECT_EQ(gzip->content, http::compress(text, http::Encoding::gzip, 9));
    EXPECT_EQ(get(cache, path, http::Encoding::gzip), gzip);
    // One load for the plain entry and one for the gzip entry; the third get finds the latter.
    EXPECT_EQ(cache.loads(), 2u);
    EXPECT_EQ(cache.size(), 2u);
}

struct RewriteCase {
    std::string name, content;
    time_t sec;
    long nsec;
    bool reread;
};

class FileCacheRewrite : public FileCacheTest, public testing::WithParamInterface<RewriteCase> {};

// "version1" and "version2" are both 8 bytes long, so with the same time their stamps are equal
// and the old content is still served. A different size, second or single nanosecond is enough for
// a reread.
TEST_P(FileCacheRewrite, SeesChangesOfSizeOrTime) {
    statics::FileCache cache(10, 1000);
    const std::string path = write("f.txt", "version1", 1000000000, 500);
    ASSERT_EQ(get(cache, path)->content, "version1");

    const auto& c = GetParam();
    write("f.txt", c.content, c.sec, c.nsec);
    EXPECT_EQ(get(cache, path)->content, c.reread ? c.content : "version1");
    EXPECT_EQ(cache.loads(), c.reread ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    FileCacheRewrite,
    testing::Values(RewriteCase{"new_size", "v2", 1000000000, 500, true},
                    RewriteCase{"new_second", "version2", 1000000001, 500, true},
                    RewriteCase{"new_nanoseconds", "version2", 1000000000, 501, true},
                    RewriteCase{"same_size_and_time", "version2", 1000000000, 500, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileCacheTest, EvictsTheLeastRecentlyUsed) {
    statics::FileCache cache(2, 1000);
    const std::string a = write("a", "a", 1000000000);
    const std::string b = write("b", "b", 1000000000);
    const std::string c = write("c", "c", 1000000000);
    get(cache, a);
    get(cache, b);
    get(cache, a);  // b is now the oldest
    get(cache, c);
    // Three loads so far, for a, b and c; c took the place of b. The next two gets are hits, which
    // shows that a survived because it was used again, and only b has to be loaded anew.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.loads(), 3u);
    get(cache, a);
    get(cache, c);
    EXPECT_EQ(cache.loads(), 3u);
    get(cache, b);
    EXPECT_EQ(cache.loads(), 4u);
}

TEST_F(FileCacheTest, CountsHitsMissesEvictionsAndTheBytesItHolds) {
    // Declared before the cache, which is given its address, and so destroyed after it.
    metrics::Metrics metrics({}, {});
    statics::FileCache cache(2, 1000, &metrics);
    const std::string a = write("a", "aaa", 1000000000);
    const std::string b = write("b", "bbbbb", 1000000000);
    const std::string c = write("c", "ccccccc", 1000000000);
    auto counted = [&](const char* name) {
        return sampleValue(metrics.render(), std::string("kelvra_static_cache_") + name + "_total");
    };
    get(cache, a);
    get(cache, a);
    get(cache, b);
    // 3 bytes of a and 5 of b.
    EXPECT_EQ(cache.bytes(), 8u);
    get(cache, c);  // a goes
    // 5 bytes of b and 7 of c.
    EXPECT_EQ(cache.bytes(), 12u);
    write("b", "B", 1000000001);  // replaced in place
    get(cache, b);
    // The new b has 1 byte beside the 7 of c. The changed stamp makes this get a miss, the fourth
    // after a, b and c, but replacing an entry under its own key is no eviction, so that count
    // stays at 1.
    EXPECT_EQ(cache.bytes(), 8u);
    EXPECT_EQ(counted("hits"), 1);
    EXPECT_EQ(counted("misses"), 4);
    EXPECT_EQ(counted("evictions"), 1);
}

TEST_F(FileCacheTest, AtLeastOneEntry) {
    // A limit of zero entries still keeps one, so the second get is a hit.
    statics::FileCache cache(0, 1000);
    const std::string a = write("a", "a", 1000000000);
    get(cache, a);
    get(cache, a);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.loads(), 1u);
}

TEST_F(FileCacheTest, ContentOverTheLimitIsServedButNotStored) {
    // Incompressible bytes grow when gzipped, past a limit the file itself meets.
    std::string noise;
    uint32_t x = 12345;
    // The unsigned product wraps, which is well defined, and the fixed seed gives the same 64
    // bytes in each run. The top byte is taken because the low bits of such a generator repeat
    // after short periods.
    for (int i = 0; i < 64; ++i) noise.push_back(char((x = x * 1103515245 + 12345) >> 24));
    statics::FileCache cache(10, 64);
    const std::string path = write("noise.css", noise, 1000000000);
    auto entry = get(cache, path, http::Encoding::gzip);
    ASSERT_TRUE(entry);
    EXPECT_GT(entry->content.size(), 64u);
    get(cache, path, http::Encoding::gzip);
    // Both gets had to load, as the oversized result was handed out without being kept.
    EXPECT_EQ(cache.loads(), 2u);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST_F(FileCacheTest, UnreadableFileGivesAnErrorAndNoEntry) {
    statics::FileCache cache(10, 1000);
    std::error_code ec;
    const std::string missing = dir_.pathOf("missing");
    // Called directly with an empty stamp, because the helper would already fail at its own stat
    // of a missing file.
    EXPECT_FALSE(cache.get(http::Encoding::none, missing, {}, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    ec.clear();
    EXPECT_FALSE(cache.get(http::Encoding::none, dir_.path().string(), {}, ec));
    EXPECT_EQ(ec, std::errc::is_a_directory);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(FileCacheTest, ConcurrentFirstRequestsReadTheFileOnce) {
    metrics::Metrics metrics({}, {});
    statics::FileCache cache(10, 200000, &metrics);
    // Varied text, so that compressing it takes long enough for the threads to overlap.
    std::string text;
    uint32_t x = 7;
    for (int i = 0; i < 100000; ++i)
        text.push_back(char('a' + ((x = x * 1103515245 + 12345) >> 16) % 26));
    const std::string path = write("big.js", text, 1000000000);
    // Taken once, before the threads start, so that all of them ask with the same stamp.
    const statics::FileStamp seen = statOf(path);
    constexpr int kThreads = 16;
    // Holds each thread until the sixteenth has arrived, so that the requests come as close
    // together as possible.
    std::latch start(kThreads);
    std::vector<std::shared_ptr<const statics::FileCache::Entry>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop goes on changing it. Each thread writes only its own
        // slot of a vector that is already full size, so no lock is needed, and the slots are read
        // after the joins.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            std::error_code ec;
            got[size_t(t)] = cache.get(http::Encoding::gzip, path, seen, ec);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(cache.loads(), 1u);
    for (const auto& e : got) EXPECT_EQ(e, got[0]);
    const std::string page = metrics.render();
    EXPECT_EQ(sampleValue(page, "kelvra_static_cache_misses_total"), 1);
    // The 15 threads that did not load the file count as hits, even those that came while it was
    // being compressed.
    EXPECT_EQ(sampleValue(page, "kelvra_static_cache_hits_total"), kThreads - 1);
}

}  // namespace
