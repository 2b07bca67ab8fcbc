#include "net/tls_session_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using net::TlsSessionCache;
using Clock = TlsSessionCache::Clock;

// A session costing exactly `bytes` in the cache, with an id of four characters.
TlsSessionCache::Session costing(size_t bytes, const std::string& subject = "") {
    return {std::string(bytes - 4 - subject.size() - TlsSessionCache::kEntryOverhead, 's'),
            subject};
}

TEST(TlsSessionCache, KeepsTheNewestWithinItsBytes) {
    TlsSessionCache cache(1000, 3600s);
    const Clock::time_point now = Clock::now();
    cache.add("id-1", costing(400, "CN=one"), now);
    cache.add("id-2", costing(400), now);
    EXPECT_EQ(cache.bytes(), 800u);
    // The third does not fit beside both: the oldest goes.
    cache.add("id-3", costing(400), now);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_LE(cache.bytes(), 1000u);
    EXPECT_FALSE(cache.find("id-1", now));
    EXPECT_TRUE(cache.find("id-2", now));
    EXPECT_TRUE(cache.find("id-3", now));
    // One larger than the whole bound is not kept, and leaves the others be.
    cache.add("id-4", costing(1001), now);
    EXPECT_FALSE(cache.find("id-4", now));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(TlsSessionCache, GivesBackWhatItKeptUntilItsLifetimeEnds) {
    TlsSessionCache cache(10000, 3600s);
    const Clock::time_point now = Clock::now();
    cache.add("id-1", {"serialized", "O=Tests,CN=one"}, now);
    const auto found = cache.find("id-1", now + 3599s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serialized, "serialized");
    EXPECT_EQ(found->subject, "O=Tests,CN=one");
    EXPECT_FALSE(cache.find("id-1", now + 3600s));
    EXPECT_EQ(cache.size(), 0u) << "an expired session is dropped when met";
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST(TlsSessionCache, ExpiredSessionsMakeRoomFirst) {
    TlsSessionCache cache(1000, 60s);
    const Clock::time_point now = Clock::now();
    cache.add("id-1", costing(400), now);
    cache.add("id-2", costing(400), now + 30s);
    // At +61 s the first has expired: it goes, the second stays.
    cache.add("id-3", costing(200), now + 61s);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find("id-2", now + 61s));
}

TEST(TlsSessionCache, ASessionReplacedOrRemovedIsGone) {
    TlsSessionCache cache(10000, 3600s);
    const Clock::time_point now = Clock::now();
    cache.add("id-1", {"first", ""}, now);
    cache.add("id-1", {"second", ""}, now);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find("id-1", now)->serialized, "second");
    cache.remove("id-1");
    cache.remove("id-unknown");
    EXPECT_FALSE(cache.find("id-1", now));
    EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
