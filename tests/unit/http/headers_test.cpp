#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

const std::string kLong(5000, 'v');

// What a cleared list keeps for the next request: the storage of usual fields, not of long ones.
TEST(HeadersHeldBytes, CountsWhatAClearedListKeeps) {
    const std::string kept(900, 'k');
    http::Headers headers;
    const size_t empty = headers.heldBytes();
    headers.add("Host", "example.com");
    headers.add("Cookie", kept);
    headers.clear();
    const size_t usual = headers.heldBytes();
    EXPECT_GE(usual, empty + kept.size());

    headers.add("Cookie", kLong);
    headers.set("Cookie", "short");  // the value keeps its storage until the clear
    headers.clear();
    EXPECT_LT(headers.heldBytes(), kLong.size());
    EXPECT_GE(headers.heldBytes(), usual - kept.size());
}

// Fields that grew and were erased before the clear give their storage back too.
TEST(HeadersHeldBytes, ErasedLongFieldsAreTrimmedAtTheClear) {
    http::Headers headers;
    headers.add("X-A", kLong);
    headers.add("X-B", kLong);
    headers.add("X-C", "c");
    headers.erase("X-A");
    headers.erase("X-B");
    ASSERT_EQ(headers.fields().size(), 1u);
    headers.clear();
    EXPECT_LT(headers.heldBytes(), kLong.size());
}

TEST(HeadersHeldBytes, CopiesAndMovesCountTheirOwn) {
    http::Headers headers;
    headers.add("Cookie", kLong);
    const size_t held = headers.heldBytes();

    http::Headers copy(headers);
    EXPECT_GE(copy.heldBytes(), kLong.size());
    EXPECT_EQ(copy.get("Cookie"), kLong);

    http::Headers moved(std::move(headers));
    EXPECT_EQ(moved.heldBytes(), held);
    EXPECT_EQ(headers.heldBytes(), 0u);  // NOLINT(bugprone-use-after-move): left empty

    copy = std::move(moved);
    EXPECT_EQ(copy.heldBytes(), held);
    copy.clear();
    EXPECT_LT(copy.heldBytes(), kLong.size());
}

}  // namespace
